#include "keyword.h"

#include <error.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame.h"
#include "quote.h"
#include "translate.h"

// The short usage message of a command-line error, as every program's usage
// routine writes it for a non-zero status.
[[noreturn]] static void try_help_and_exit() {
  fprintf(stderr, _("Try `%s --help' for more information.\n"), invoked_name);
  exit(EXIT_FAILURE);
}

void (*keyword_failure_hook)() = try_help_and_exit;

// Whether keywords I and J have the same value; without values every keyword
// stands alone.
static bool same_value(const void *values, size_t value_size, ptrdiff_t i,
                       ptrdiff_t j) {
  if (!values)
    return i == j;
  const char *bytes = static_cast<const char *>(values);
  return memcmp(bytes + i * value_size, bytes + j * value_size, value_size) ==
         0;
}

ptrdiff_t match_keyword(const char *arg, const char *const *keywords,
                        const void *values, size_t value_size) {
  size_t length = strlen(arg);
  ptrdiff_t found = -1;
  bool ambiguous = false;
  for (ptrdiff_t i = 0; keywords[i]; i++) {
    if (strncmp(keywords[i], arg, length) != 0)
      continue;
    if (keywords[i][length] == '\0')
      return i; // "t" selects t even though it also begins "tea"
    if (found < 0)
      found = i;
    else if (!same_value(values, value_size, found, i))
      ambiguous = true;
  }
  return ambiguous ? -2 : found;
}

void report_bad_keyword(const char *context, const char *arg,
                        ptrdiff_t problem) {
  const char *quoted_arg = quote_name_style_n(0, locale_style, arg);
  const char *quoted_context = quote_name_n(1, context);
  if (problem == -1)
    error(0, 0, _("invalid argument %s for %s"), quoted_arg, quoted_context);
  else
    error(0, 0, _("ambiguous argument %s for %s"), quoted_arg, quoted_context);
}

void list_valid_keywords(const char *const *keywords, const void *values,
                         size_t value_size) {
  fputs(_("Valid arguments are:"), stderr);
  // Fixed marks and untranslated formats: the list shows each keyword as it
  // must be typed, whatever the locale.
  ptrdiff_t line_start = 0;
  for (ptrdiff_t i = 0; keywords[i]; i++) {
    if (i == 0 || !same_value(values, value_size, line_start, i)) {
      fprintf(stderr, "\n  - `%s'", keywords[i]);
      line_start = i;
    } else {
      fprintf(stderr, ", `%s'", keywords[i]);
    }
  }
  putc('\n', stderr);
}

ptrdiff_t match_keyword_or_die(const char *context, const char *arg,
                               const char *const *keywords, const void *values,
                               size_t value_size, void (*failure_action)()) {
  ptrdiff_t found = match_keyword(arg, keywords, values, value_size);
  if (found >= 0)
    return found;
  report_bad_keyword(context, arg, found);
  list_valid_keywords(keywords, values, value_size);
  failure_action();
  return -1;
}
