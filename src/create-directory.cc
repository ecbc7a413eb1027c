#include "create-directory.h"

#include <errno.h>
#include <error.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "checked-alloc.h"
#include "copy-identity.h"
#include "copy-name.h"
#include "copy-options.h"
#include "copy-prompt.h"
#include "filename.h"
#include "quote.h"
#include "read-names.h"
#include "translate.h"

// Whether ANCESTORS holds the directory of status ST: a link leads back up.
static bool is_ancestor(const DirAncestor *ancestors, const struct stat *st) {
  for (const DirAncestor *a = ancestors; a != nullptr; a = a->next)
    if (a->inode == st->st_ino && a->device == st->st_dev)
      return true;
  return false;
}

// Copies the entries of directory SOURCE (status SRC_ST) into DESTINATION.
// False when one of them failed; the others are copied all the same.
static bool copy_directory_entries(const char *source, const char *destination,
                                   const struct stat *src_st, bool new_dst,
                                   const CopyOptions *co, CopyRun *run,
                                   const DirAncestor *self,
                                   bool *first_dir_noted,
                                   bool *copy_into_self) {
  CopyOptions child_options = *co;
  // Links given by the caller were followed; those inside are not.
  if (child_options.link_follow == FOLLOW_OPERANDS)
    child_options.link_follow = FOLLOW_NONE;

  char *names = read_directory_names(source);
  if (names == nullptr) {
    error(0, errno, _("cannot access %s"), quote_name(source));
    return false;
  }
  bool ok = true;
  bool noted = false;
  for (const char *name = names; *name != '\0'; name += strlen(name) + 1) {
    char *child_source = join_names_checked(source, name, nullptr);
    char *child_dest = join_names_checked(destination, name, nullptr);
    bool child_noted = *first_dir_noted;
    bool child_into_self = false;
    ok &= copy_one_name(child_source, child_dest, new_dst, src_st->st_dev, self,
                        &child_options, run, nullptr, false, &child_noted,
                        &child_into_self, nullptr);
    noted |= child_noted;
    *copy_into_self |= child_into_self;
    free(child_source);
    free(child_dest);
    // Going on would copy the copy again, without end.
    if (child_into_self)
      break;
  }
  *first_dir_noted = noted;
  free(names);
  return ok;
}

// Makes the new directory of C, open to its owner for filling, and notes it
// as the first directory of the top-level name when it is.  False after a
// diagnostic.
static bool make_new_directory(Creation *c) {
  const char *destination = c->destination;
  struct stat *dst_st = c->dst_st;
  if (mkdir(destination, c->dest_mode & ~c->omitted) != 0) {
    error(0, errno, _("cannot create directory %s"), quote_name(destination));
    return false;
  }
  if (lstat(destination, dst_st) != 0) {
    error(0, errno, _("cannot stat %s"), quote_name(destination));
    return false;
  }
  // The owner must be able to enter and fill it; its own mode comes back
  // afterwards.
  if ((dst_st->st_mode & S_IRWXU) != S_IRWXU) {
    if (chmod(destination, dst_st->st_mode | S_IRWXU) != 0) {
      error(0, errno, _("setting permissions for %s"), quote_name(destination));
      return false;
    }
    c->restore_mode = dst_st->st_mode;
    c->restore = true;
  }
  if (!*c->first_dir_noted) {
    (void)remember_copied(c->run->copied_inodes, destination, dst_st->st_ino,
                          dst_st->st_dev);
    *c->first_dir_noted = true;
  }
  if (c->co->verbose)
    print_copy_line(c->source, destination, nullptr);
  return true;
}

CreateOutcome create_directory_copy(Creation *c) {
  const struct stat *src_st = c->src_st;
  if (is_ancestor(c->ancestors, src_st)) {
    error(0, 0, _("cannot copy cyclic symbolic link %s"),
          quote_name(c->source));
    return CREATE_UNDO;
  }
  DirAncestor self = {c->ancestors, static_cast<uint64_t>(src_st->st_ino),
                      static_cast<uint64_t>(src_st->st_dev)};
  if (c->new_dst || !S_ISDIR(c->dst_st->st_mode)) {
    if (!make_new_directory(c))
      return CREATE_UNDO;
  } else {
    c->omitted = 0;
  }
  bool other_fs = c->co->same_fs_only && c->parent_device != 0 &&
                  src_st->st_dev != c->parent_device;
  if (!other_fs)
    c->entries_ok = copy_directory_entries(
        c->source, c->destination, src_st, c->new_dst, c->co, c->run, &self,
        c->first_dir_noted, c->copy_into_self);
  return CREATE_DONE;
}
