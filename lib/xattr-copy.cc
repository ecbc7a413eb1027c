#include "xattr-copy.h"

#include <errno.h>

#include "config.h"

#if HAVE_ATTR
#include <stdarg.h>
#include <stdlib.h>

#include <attr/error_context.h>
#include <attr/libattr.h>

#include "checked-alloc.h"
#include "quote.h"
#include "report-error.h"

// The library calls this right after the failing call, with errno its
// reason.
[[gnu::format(printf, 2, 3)]] static void
report_xattr_error(struct error_context *, const char *format, ...) {
  int errnum = errno;
  va_list args;
  va_start(args, format);
  report_error_with_args(0, errnum, format, args);
  va_end(args);
}

// As report_xattr_error, but a file system without extended attributes
// (ENOTSUP) or an attribute gone between listing and reading (ENODATA) is
// not worth a message.
[[gnu::format(printf, 2, 3)]] static void
report_xattr_error_unless_unsupported(struct error_context *,
                                      const char *format, ...) {
  int errnum = errno;
  if (errnum == ENOTSUP || errnum == ENODATA)
    return;
  va_list args;
  va_start(args, format);
  report_error_with_args(0, errnum, format, args);
  va_end(args);
}

// The library quotes both the attribute's name and the file's name before
// it formats one message, so each quoted form needs memory of its own: a
// quoting slot would hold only the later of the two.
static const char *quote_for_xattr_report(struct error_context *,
                                          const char *name) {
  return checked_strdup(quote_name(name));
}

static void release_xattr_quote(struct error_context *, const char *quoted) {
  free(const_cast<char *>(quoted));
}

bool copy_extended_attributes(const char *src_name, int src_fd,
                              const char *dst_name, int dst_fd,
                              XattrReporting reporting) {
  struct error_context report_all = {report_xattr_error, quote_for_xattr_report,
                                     release_xattr_quote};
  struct error_context report_some = {report_xattr_error_unless_unsupported,
                                      quote_for_xattr_report,
                                      release_xattr_quote};
  struct error_context *context;
  if (!reporting.copy_contents || reporting.fail_on_xattr_error)
    context = &report_all;
  else if (reporting.quiet_unsupported)
    context = nullptr; // the library then reports nothing
  else
    context = &report_some;

  // No filter: the library's own choice of attributes applies.
  int r =
      src_fd < 0 || dst_fd < 0
          ? attr_copy_file(src_name, dst_name, nullptr, context)
          : attr_copy_fd(src_name, src_fd, dst_name, dst_fd, nullptr, context);
  return r == 0;
}

#else // !HAVE_ATTR

#include <error.h>

#include "quote.h"
#include "translate.h"

// Built without extended-attribute support: as a destination on a file
// system that stores none, whose failure (ENOTSUP) is reported only where
// every failure is.
bool copy_extended_attributes(const char *, int, const char *dst_name, int,
                              XattrReporting reporting) {
  if (!reporting.copy_contents || reporting.fail_on_xattr_error)
    error(0, ENOTSUP, _("setting attributes for %s"), quote_name(dst_name));
  errno = ENOTSUP;
  return false;
}

#endif
