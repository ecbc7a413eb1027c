// format: messages built from printf-style formats, into new memory or onto
// a stream, with results longer than the largest int refused (EOVERFLOW).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

// The COUNT strings joined, in new memory (an empty string for COUNT 0); null
// with errno EOVERFLOW when the result would exceed the largest int.
[[nodiscard]] char *concat_strings(size_t count, const char *const *strings);

// FORMAT applied to ARGS, in new memory; null with errno set when it cannot
// be formatted.  Running out of memory ends the program.  A FORMAT of only
// "%s" directives is a plain concatenation of the strings.
[[nodiscard, gnu::format(printf, 1, 0)]] char *
format_message(const char *format, va_list args);

// Stores FORMAT applied to ARGS, in new memory, in *RESULT_OUT and returns
// its length; -1 with errno set (EOVERFLOW beyond the largest int).
[[nodiscard, gnu::format(printf, 2, 0)]] int
format_to_new_string(char **result_out, const char *format, va_list args);

// Writes FORMAT applied to ARGS to STREAM; returns the number of bytes, or
// -1 with errno set.  A text that cannot be formatted also sets STREAM's
// error indicator.
[[gnu::format(printf, 2, 0)]] int
print_formatted(FILE *stream, const char *format, va_list args);

// Sets STREAM's error indicator, so that closing it reports the loss.
void mark_stream_error(FILE *stream);
