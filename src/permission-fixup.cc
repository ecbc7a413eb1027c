/*
 * Settles a destination's mode by path, with the first rule that applies deciding alone. A failed
 * copy of the source's mode, or a failed final chmod, turns into false only under
 * co->fail_on_preserve_error, while a failed forced mode or lstat is false under any options.
 */
#include "permission-fixup.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>

#include "copy-attributes.h"
#include "copy-options.h"
#include "permissions.h"
#include "quote.h"
#include "translate.h"

bool apply_permissions(const char *source, const char *destination,
                       mode_t src_mode, const struct stat *dst_st, bool new_dst,
                       mode_t omitted, bool restore, mode_t restore_mode,
                       const CopyOptions *co) {
  if (co->copy_perms || co->rename_mode)
    return copy_permissions(source, -1, destination, -1, src_mode) == 0 ||
           !co->fail_on_preserve_error;
  if (co->use_forced_mode)
    return set_permissions(destination, -1, co->forced_mode) == 0;

  // Bits withheld during creation are given now, as far as the umask lets
  // a new file have them.
  mode_t given = omitted != 0 ? omitted & ~cached_umask() : 0;
  mode_t new_mode;
  if (given == 0) {
    if (!restore)
      return true;
    new_mode = restore_mode;
  } else {
    mode_t base;
    if (restore) {
      base = restore_mode;
    } else if (new_dst) {
      struct stat st;
      // The mode a new file really got is known only from the file system, since dst_st describes
      // an existing destination.
      if (lstat(destination, &st) != 0) {
        error(0, errno, _("cannot stat %s"), quote_name(destination));
        return false;
      }
      base = st.st_mode;
    } else {
      base = dst_st->st_mode;
    }
    if (!restore && (given & ~base) == 0)
      return true;
    // With omitted 077 and umask 022, given is 055, so a base of 0700 becomes 0755.
    new_mode = base | given;
  }
  if (chmod(destination, new_mode) != 0) {
    error(0, errno, _("preserving permissions for %s"),
          quote_name(destination));
    return !co->fail_on_preserve_error;
  }
  return true;
}
