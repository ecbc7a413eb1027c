// report-error: one diagnostic from a format and an argument list, for
// callers (library callbacks) that receive their message in that form.
#pragma once

#include <stdarg.h>

// Prints FORMAT applied to ARGS as `error_at_line` does (or as `error`
// when FILE is null, LINE ignored), ERRNUM's text appended when not 0, and
// exits with STATUS when it is not 0.  A message that cannot be formatted
// is reported as "unable to display error message", then the program
// aborts.
[[gnu::format(printf, 5, 0)]] void
report_error_with_args_at(int status, int errnum, const char *file,
                          unsigned int line, const char *format, va_list args);

// report_error_with_args_at with no source position.
[[gnu::format(printf, 3, 0)]] void report_error_with_args(int status,
                                                          int errnum,
                                                          const char *format,
                                                          va_list args);
