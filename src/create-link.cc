/*
 * Creates destinations that are symbolic links, either pointing at the source name or repeating
 * the target held by a source link. Both entry points read the shared Creation record, call
 * symlink and report a failure before returning false. The first checks beforehand that a relative
 * name still resolves from the link's directory; the second then resets the create context and
 * sets the owner, as the options ask.
 */
#include "create-link.h"

#include <errno.h>
#include <error.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy-attributes.h"
#include "copy-options.h"
#include "create-context.h"
#include "filename.h"
#include "quote.h"
#include "read-names.h"
#include "translate.h"

// Whether a relative symbolic link made as DESTINATION would point where
// SOURCE names, i.e. the link lies in the current directory.
static bool link_in_current_directory(const char *destination) {
  char *parent = parent_name_checked(destination);
  bool here = true;
  // The parent may be the current directory under another name, so inode and device decide. If
  // either stat fails the answer stays true and the outcome is left to symlink.
  if (strcmp(parent, ".") != 0) {
    struct stat dot_st, parent_st;
    if (stat(".", &dot_st) == 0 && stat(parent, &parent_st) == 0 &&
        (dot_st.st_ino != parent_st.st_ino ||
         dot_st.st_dev != parent_st.st_dev))
      here = false;
  }
  free(parent);
  return here;
}

bool make_symbolic_link(const Creation *c) {
  const char *source = c->source;
  const char *destination = c->destination;
  if (source[0] != '/' && !link_in_current_directory(destination)) {
    error(0, 0,
          _("%s: can make relative symbolic links only in current "
            "directory"),
          quote_name(destination));
    return false;
  }
  if (symlink(source, destination) != 0) {
    error(0, errno, _("cannot create symbolic link %s to %s"),
          quote_name_n(0, destination), quote_name_n(1, source));
    return false;
  }
  return true;
}

bool copy_symbolic_link(const Creation *c) {
  const char *source = c->source;
  const char *destination = c->destination;
  const struct stat *src_st = c->src_st;
  const CopyOptions *co = c->co;
  char *target = read_link_target(source, src_st->st_size);
  if (target == nullptr) {
    error(0, errno, _("cannot read symbolic link %s"), quote_name(source));
    return false;
  }
  if (symlink(target, destination) != 0) {
    // Reading the existing link can change errno, and the diagnostic needs the one from symlink.
    int saved_errno = errno;
    // An identical link left in place is as good as a new one when only
    // newer files are copied.
    bool accepted = false;
    size_t length = strlen(target);
    // A link's st_size is its target's length, so a 7-byte link is ruled out for a 5-byte target
    // without being read.
    if (co->only_if_newer && !c->new_dst && S_ISLNK(c->dst_st->st_mode) &&
        static_cast<size_t>(c->dst_st->st_size) == length) {
      char *existing = read_link_target(destination, length);
      accepted = existing != nullptr && strcmp(existing, target) == 0;
      free(existing);
    }
    if (!accepted) {
      free(target);
      error(0, saved_errno, _("cannot create symbolic link %s"),
            quote_name(destination));
      return false;
    }
  }
  free(target);
  if (co->copy_context)
    restore_default_create_context();
  // lchown acts on the link itself, not its target; an accepted existing link gets the owner too.
  if (co->copy_owner &&
      lchown(destination, src_st->st_uid, src_st->st_gid) != 0 &&
      !chown_failure_tolerated(co)) {
    error(0, errno, _("failed to preserve ownership for %s"), destination);
    return false;
  }
  return true;
}
