/*
 * Builds the whole message as one string, then passes it to error or error_at_line as a "%s"
 * argument, so a percent sign in the finished text is not read as a directive.
 */
#include "report-error.h"

#include <errno.h>
#include <error.h>
#include <stdlib.h>

#include "format.h"
#include "translate.h"

void report_error_with_args_at(int status, int errnum, const char *file,
                               unsigned int line, const char *format,
                               va_list args) {
  char *text;
  if (format_to_new_string(&text, format, args) < 0) {
    // Nothing of the message can be shown; going on would hide the error.
    error(0, errno, _("unable to display error message"));
    abort();
  }
  if (file)
    error_at_line(status, errnum, file, line, "%s", text);
  else
    error(status, errnum, "%s", text);
  // Reached only with status 0; otherwise the call above has exited.
  free(text);
}

void report_error_with_args(int status, int errnum, const char *format,
                            va_list args) {
  report_error_with_args_at(status, errnum, nullptr, 0, format, args);
}
