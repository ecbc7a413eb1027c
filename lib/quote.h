// quote: rendering names for diagnostics, so that blanks, quote marks,
// control bytes and invalid multibyte sequences show unambiguously.
#pragma once

#include <stddef.h>

enum QuotingStyle {
  literal_style,      // "literal": bytes unchanged, no quotes
  shell_style,        // "shell": shell-always only when needed
  shell_always_style, // "shell-always": apostrophes for a POSIX shell
  c_style,            // "c": a C string literal
  c_maybe_style,      // "c-maybe": c only when needed
  escape_style,       // "escape": backslash escapes, no quotes
  locale_style,       // "locale": translated marks, backslash escapes
  clocale_style,      // "clocale": locale, untranslated marks as '"'
  custom_style,       // caller's opening and closing texts
};

enum {
  QUOTE_DROP_NUL = 1,        // drop NUL bytes when the style does not escape
  QUOTE_OMIT_OUTER = 2,      // no outer texts when nothing needs quoting
  QUOTE_SPLIT_TRIGRAPHS = 4, // break C trigraphs in c_style
};

// The all-bits-set argument size: the argument ends at its first NUL.
inline constexpr size_t QUOTE_UNKNOWN_SIZE = static_cast<size_t>(-1);

struct QuotingOptions {
  QuotingStyle style;
  int flags;
  unsigned int quote_these_too[8]; // bit c % 32 of word c / 32: escape byte c
  const char *left_quote;          // custom_style only
  const char *right_quote;         // custom_style only
};

// Writes ARG quoted in STYLE into BUFFER (at most BUFFER_SIZE bytes, NUL
// added when it fits) and returns the full length of the quoted form,
// excluding the NUL, even when it did not fit.  ARG_SIZE may be
// QUOTE_UNKNOWN_SIZE.  QUOTE_THESE_TOO may be null.  REQUIRES: both
// LEFT_QUOTE and RIGHT_QUOTE for custom_style (it aborts otherwise); the
// other styles ignore them.
size_t quote_into_buffer(char *buffer, size_t buffer_size, const char *arg,
                         size_t arg_size, QuotingStyle style, int flags,
                         const unsigned int *quote_these_too,
                         const char *left_quote, const char *right_quote);

// Options with every field zero but STYLE; aborts for custom_style.
QuotingOptions options_for_style(QuotingStyle style);

// Quotes ARG into result slot N (N >= 0) and returns the slot's text, valid
// until the next quoting into that slot.  Keeps errno.
char *quote_into_slot(int n, const char *arg, size_t arg_size,
                      const QuotingOptions *options);

// ARG quoted in STYLE into slot N.  Keeps errno.
const char *quote_name_style_n(int n, QuotingStyle style, const char *arg);
// ARG quoted in locale_style into slot N.  Keeps errno.
const char *quote_name_n(int n, const char *arg);
// ARG quoted in locale_style into slot 0.  Keeps errno.
const char *quote_name(const char *arg);
// ARG as it stands before a colon in a "%s: %s" message (slot 0).
const char *quote_for_colon(const char *arg);
