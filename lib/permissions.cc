#include "permissions.h"

#include <errno.h>
#include <error.h>
#include <sys/stat.h>

#include "quote.h"
#include "translate.h"

#if HAVE_ACL
#include <acl/libacl.h>
#endif

int change_mode(const char *name, int fd, mode_t mode) {
  return fd < 0 ? chmod(name, mode) : fchmod(fd, mode);
}

int set_permissions(const char *name, int fd, mode_t mode) {
  int r = set_mode_with_acl(name, fd, mode);
  if (r != 0)
    error(0, errno, _("setting permissions for %s"), quote_name(name));
  return r;
}

#if HAVE_ACL

// The errno values with which a file system says that it cannot store an
// ACL at all (EINVAL and EBUSY come from some that reject ACL requests).
static bool acl_unsupported(int e) {
  return e == ENOTSUP || e == ENOSYS || e == EINVAL || e == EBUSY;
}

// Frees ACL, keeping errno.
static void free_acl(acl_t acl) {
  int saved_errno = errno;
  acl_free(acl);
  errno = saved_errno;
}

static int write_access_acl(const char *name, int fd, acl_t acl) {
  return fd < 0 ? acl_set_file(name, ACL_TYPE_ACCESS, acl)
                : acl_set_fd(fd, acl);
}

// The access ACL of permission bits MODE, kept for the next call: a run
// gives most of its files one mode, and building the list costs more than
// writing it.  Null with errno set when it cannot be built.
static acl_t acl_of_mode(mode_t mode) {
  static acl_t kept; // lives until exit
  static mode_t kept_mode;
  mode &= 0777;
  if (kept != nullptr && kept_mode == mode)
    return kept;
  acl_t acl = acl_from_mode(mode);
  if (!acl)
    return nullptr;
  if (kept != nullptr)
    free_acl(kept);
  kept = acl;
  kept_mode = mode;
  return acl;
}

int set_mode_with_acl(const char *name, int fd, mode_t mode) {
  acl_t acl = acl_of_mode(mode);
  if (!acl)
    return -1;
  if (write_access_acl(name, fd, acl) != 0) {
    int e = errno;
    if (acl_unsupported(e))
      return change_mode(name, fd, mode); // no ACLs here: the plain mode
    errno = e;
    return -1;
  }
  if (S_ISDIR(mode) && acl_delete_def_file(name) != 0)
    return -1;
  // An ACL carries no set-user-ID, set-group-ID or sticky bit, and writing
  // one leaves those the file had: only a mode change makes them exact.
  return change_mode(name, fd, mode);
}

int acl_is_nontrivial(acl_t acl) {
  acl_entry_t entry;
  int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry);
  for (; r > 0; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) < 0)
      return -1;
    if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER)
      return 1;
  }
  return r; // 0 at the end of the list, -1 when the walk failed
}

// Gives the directory DST_NAME the default ACL of SRC_NAME; 0, or -1 after
// one diagnostic.
static int copy_default_acl(const char *src_name, const char *dst_name) {
  // Default ACLs exist only by name.
  acl_t default_acl = acl_get_file(src_name, ACL_TYPE_DEFAULT);
  if (!default_acl) {
    error(0, errno, "%s", quote_name(src_name));
    return -1;
  }
  if (acl_set_file(dst_name, ACL_TYPE_DEFAULT, default_acl) != 0) {
    free_acl(default_acl);
    error(0, errno, _("preserving permissions for %s"), quote_name(dst_name));
    return -1;
  }
  acl_free(default_acl);
  return 0;
}

int copy_permissions(const char *src_name, int src_fd, const char *dst_name,
                     int dst_fd, mode_t mode) {
  acl_t acl =
      src_fd < 0 ? acl_get_file(src_name, ACL_TYPE_ACCESS) : acl_get_fd(src_fd);
  if (!acl) {
    if (!acl_unsupported(errno)) {
      error(0, errno, "%s", quote_name(src_name));
      return -1;
    }
    // The source has no ACL beyond its mode to give.
    if (set_mode_with_acl(dst_name, dst_fd, mode) == 0)
      return 0;
    error(0, errno, _("preserving permissions for %s"), quote_name(dst_name));
    return -1;
  }

  if (write_access_acl(dst_name, dst_fd, acl) != 0) {
    int e = errno;
    // A trivial ACL says no more than the mode, so the mode alone loses
    // nothing where the destination cannot store ACLs.
    if (acl_unsupported(e) && acl_is_nontrivial(acl) == 0) {
      acl_free(acl);
      if (change_mode(dst_name, dst_fd, mode) == 0)
        return 0;
    } else {
      acl_free(acl);
      // The mode at least, even though the entries are lost.
      (void)change_mode(dst_name, dst_fd, mode);
      errno = e;
    }
    error(0, errno, _("preserving permissions for %s"), quote_name(dst_name));
    return -1;
  }
  acl_free(acl);

  // Writing the ACL set the permission bits but kept whatever
  // set-user-ID, set-group-ID and sticky bits the destination had.
  if (change_mode(dst_name, dst_fd, mode) != 0) {
    error(0, errno, _("preserving permissions for %s"), quote_name(dst_name));
    return -1;
  }
  if (!S_ISDIR(mode))
    return 0;
  return copy_default_acl(src_name, dst_name);
}

#else // !HAVE_ACL

// Built without ACL support: everything behaves as on a file system that
// cannot store ACLs, where only the plain mode can be given.

int set_mode_with_acl(const char *name, int fd, mode_t mode) {
  return change_mode(name, fd, mode);
}

int copy_permissions(const char *, int, const char *dst_name, int dst_fd,
                     mode_t mode) {
  if (set_mode_with_acl(dst_name, dst_fd, mode) == 0)
    return 0;
  error(0, errno, _("preserving permissions for %s"), quote_name(dst_name));
  return -1;
}

#endif
