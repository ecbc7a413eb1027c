#include "file-context.h"

#include <errno.h>
#include <string.h>

#include "config.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>

// Turns the two results that carry no usable context into failures.  The
// length counts the terminating NUL, as the context attribute stores it.
static int usable_context(int length, char **context_out) {
  if (length == 0) {
    freecon(*context_out); // whatever was handed out for the empty value
    *context_out = nullptr;
    errno = ENOTSUP;
    return -1;
  }
  if (length == 10 && strcmp(*context_out, "unlabeled") == 0) {
    freecon(*context_out);
    *context_out = nullptr;
    errno = ENODATA;
    return -1;
  }
  return length; // a context, or -1 with the reader's errno
}

int get_file_context(const char *name, char **context_out) {
  *context_out = nullptr; // nothing to release should the reader set none
  return usable_context(getfilecon(name, context_out), context_out);
}

int get_link_context(const char *name, char **context_out) {
  *context_out = nullptr;
  return usable_context(lgetfilecon(name, context_out), context_out);
}

#else // !HAVE_SELINUX

// Built without SELinux support: as on a file system that stores no
// security contexts.
static int no_context(char **context_out) {
  *context_out = nullptr;
  errno = ENOTSUP;
  return -1;
}

int get_file_context(const char *, char **context_out) {
  return no_context(context_out);
}

int get_link_context(const char *, char **context_out) {
  return no_context(context_out);
}

#endif
