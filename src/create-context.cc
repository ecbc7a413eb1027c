/*
 * Switches the security context that new files receive. take_source_context reads the source's
 * context, installs it and releases the string; the setting outlasts the call, until
 * restore_default_create_context installs the null context. Whether a failure is printed and
 * whether it fails the copy are decided separately, by context_failure_shown and
 * fail_on_context_error.
 */
#include "create-context.h"

#include <errno.h>
#include <error.h>
#include <stdlib.h>

#include "config.h"
#include "copy-options.h"
#include "file-context.h"
#include "quote.h"
#include "translate.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

// Sets the security context of the files created from now on (null: the
// default); 0, or -1 with errno set.
static int set_create_context(char *context) {
#if HAVE_SELINUX
  return setfscreatecon(context);
#else
  (void)context;
  // Set by hand so that callers can report errno as they do after a real failure.
  errno = ENOTSUP;
  return -1;
#endif
}

static void release_context(char *context) {
#if HAVE_SELINUX
  freecon(context);
#else
  free(context);
#endif
}

void restore_default_create_context() {
#if HAVE_SELINUX
  if (set_create_context(nullptr) != 0)
    error(1, errno, _("failed to restore the default file creation context"));
#endif
}

bool context_failure_shown(const CopyOptions *co, int err) {
  if (!co->copy_contents || co->fail_on_context_error)
    return true;
  // ENOTSUP and ENODATA say that there is no context to carry over.
  if (!co->quiet_unsupported)
    return err != ENOTSUP && err != ENODATA;
  return false;
}

bool take_source_context(const char *source, const CopyOptions *co) {
  char *context = nullptr;
  if (get_link_context(source, &context) < 0) {
    if (context_failure_shown(co, errno))
      error(0, errno, _("failed to get security context of %s"),
            quote_name(source));
    // Nothing was installed yet, so a tolerated failure leaves the creation context as it was.
    return !co->fail_on_context_error;
  }
  if (set_create_context(context) != 0) {
    if (context_failure_shown(co, errno))
      error(0, errno, _("failed to set default file creation context to %s"),
            quote_name(context));
    if (co->fail_on_context_error) {
      release_context(context);
      return false;
    }
  }
  // Released only now because the message above still quotes the string.
  release_context(context);
  return true;
}
