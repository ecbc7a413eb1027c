/*
 * Links one name to an existing file, and on a collision removes the name in the way and tries
 * once more if allowed.
 */
#include "hard-link.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <unistd.h>

#include "copy-prompt.h"
#include "quote.h"
#include "translate.h"

bool make_hard_link(const char *existing, const char *new_name, bool replace,
                    bool verbose) {
  // No flags: a symbolic link named by EXISTING is linked, not its target.
  if (linkat(AT_FDCWD, existing, AT_FDCWD, new_name, 0) == 0)
    return true;
  if (errno == EEXIST && replace) {
    if (unlink(new_name) != 0) {
      error(0, errno, _("cannot remove %s"), quote_name(new_name));
      return false;
    }
    if (verbose)
      print_removed(new_name);
    if (linkat(AT_FDCWD, existing, AT_FDCWD, new_name, 0) == 0)
      return true;
  }
  // errno comes from the last linkat: the first when nothing was removed, else the retry.
  error(0, errno, _("cannot create hard link %s to %s"),
        quote_name_n(0, new_name), quote_name_n(1, existing));
  return false;
}
