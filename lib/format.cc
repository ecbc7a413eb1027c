#include "format.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "checked-alloc.h"

char *concat_strings(size_t count, const char *const *strings) {
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    size_t length = strlen(strings[i]);
    // Checked one string at a time, so the sum cannot wrap around.
    if (length > INT_MAX - total) {
      errno = EOVERFLOW;
      return nullptr;
    }
    total += length;
  }
  char *result = static_cast<char *>(checked_alloc(total + 1));
  char *p = result;
  for (size_t i = 0; i < count; i++) {
    size_t length = strlen(strings[i]);
    memcpy(p, strings[i], length);
    p += length;
  }
  *p = '\0';
  return result;
}

// The number of "%s" directives when FORMAT holds nothing else, or -1.
static ptrdiff_t count_plain_string_directives(const char *format) {
  ptrdiff_t count = 0;
  for (; *format; format += 2, count++)
    if (format[0] != '%' || format[1] != 's')
      return -1;
  return count;
}

char *format_message(const char *format, va_list args) {
  ptrdiff_t count = count_plain_string_directives(format);
  if (count >= 0) {
    // Messages put together from ready texts ("%s", "%s%s") need no
    // formatting pass: joining the strings gives the same bytes, faster.
    const char *few[8] = {};
    const char **strings = count <= 8
                               ? few
                               : static_cast<const char **>(
                                     checked_alloc(count * sizeof *strings));
    for (ptrdiff_t i = 0; i < count; i++)
      strings[i] = va_arg(args, const char *);
    char *result = concat_strings(count, strings);
    if (strings != few) {
      int saved_errno = errno;
      free(strings);
      errno = saved_errno;
    }
    return result;
  }

  char *result;
  if (format_to_new_string(&result, format, args) < 0) {
    if (errno == ENOMEM)
      report_memory_exhausted();
    return nullptr; // a bad conversion (EILSEQ) or EOVERFLOW: the caller's call
  }
  return result;
}

int format_to_new_string(char **result_out, const char *format, va_list args) {
  char *result;
  // The C library's formatter counts in an int and itself fails with
  // EOVERFLOW for a longer text, so every length it returns fits.
  int length = vasprintf(&result, format, args);
  if (length < 0)
    return -1;
  *result_out = result;
  return length;
}

int print_formatted(FILE *stream, const char *format, va_list args) {
  // Most texts fit the local buffer; only longer ones need new memory.
  char buffer[2000];
  char *text = buffer;
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  if (length >= 0 && static_cast<size_t>(length) >= sizeof buffer)
    length = vasprintf(&text, format, again);
  va_end(again);
  if (length < 0) {
    mark_stream_error(stream);
    return -1;
  }

  size_t written = fwrite(text, 1, length, stream);
  if (text != buffer) {
    int saved_errno = errno; // fwrite's reason, if it fell short
    free(text);
    errno = saved_errno;
  }
  if (written < static_cast<size_t>(length))
    return -1;
  return length;
}

void mark_stream_error(FILE *stream) {
  // The indicator that ferror reports and that closing the stream checks.
  stream->_flags |= _IO_ERR_SEEN;
}
