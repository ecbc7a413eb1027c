#include "copy-attributes.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy-options.h"
#include "dest-dir.h"
#include "permissions.h"
#include "quote.h"
#include "translate.h"

bool process_is_super_user() {
  return effective_uid() == 0;
}

bool chown_failure_tolerated(const CopyOptions *options) {
  return (errno == EPERM || errno == EINVAL) && !options->privileged_chown;
}

static bool umask_known;
static mode_t known_umask;

mode_t cached_umask() {
  if (!umask_known) {
    // The mask can only be read by setting it; it is put back at once.
    known_umask = umask(0);
    umask(known_umask);
    umask_known = true;
  }
  return known_umask;
}

void forget_cached_umask() {
  umask_known = false;
}

OwnerOutcome apply_source_owner(const CopyOptions *options, const char *name,
                                int fd, const struct stat *source_status,
                                bool new_dst, const struct stat *dest_status) {
  if (!new_dst && (options->copy_perms || options->rename_mode ||
                   options->use_forced_mode)) {
    // Group and others lose their access before the file changes hands, so
    // that nobody reaches the new owner's data through the old mode.
    mode_t wanted = options->copy_perms || options->rename_mode
                        ? source_status->st_mode
                        : options->forced_mode;
    mode_t owner_only = wanted & dest_status->st_mode & S_IRWXU;
    if (set_mode_with_acl(name, fd, owner_only) != 0) {
      // EPERM and EINVAL are what an unprivileged process meets here.
      if (!((errno == EPERM || errno == EINVAL) && !options->privileged_chmod))
        error(0, errno, _("clearing permissions for %s"), quote_name(name));
      return options->fail_on_preserve_error ? OWNER_FAILED : OWNER_KEPT;
    }
  }
  uid_t owner = source_status->st_uid;
  gid_t group = source_status->st_gid;
  int r = fd >= 0 ? fchown(fd, owner, group) : lchown(name, owner, group);
  if (r == 0)
    return OWNER_GIVEN;
  if (errno == EPERM || errno == EINVAL) {
    // A process that may not give the file away may still be allowed to
    // pass it to one of its own groups; the first error is the one told.
    int saved_errno = errno;
    (void)!(fd >= 0 ? fchown(fd, -1, group) : lchown(name, -1, group));
    errno = saved_errno;
  }
  if (chown_failure_tolerated(options))
    return OWNER_KEPT;
  error(0, errno, _("failed to preserve ownership for %s"), quote_name(name));
  return options->fail_on_preserve_error ? OWNER_FAILED : OWNER_KEPT;
}
