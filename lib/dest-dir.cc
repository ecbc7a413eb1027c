#include "dest-dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "capability.h"
#include "checked-alloc.h"
#include "descriptor.h"
#include "filename.h"

void dest_dir_open(DestDir *d, const char *name) {
  *d = DestDir{};
  if (name == nullptr) {
    d->fd = AT_FDCWD;
    return;
  }
  d->fd = open_above_stdio(name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (d->fd < 0)
    d->open_errno = errno;
}

void dest_dir_open_parent(DestDir *d, const char *dest) {
  if (parent_length(dest) == 0) {
    dest_dir_open(d, nullptr); // held by the process already
    return;
  }
  char *parent = parent_name_checked(dest);
  dest_dir_open(d, parent);
  free(parent);
}

void dest_dir_adopt(DestDir *d, int fd, int errnum) {
  *d = DestDir{};
  d->fd = fd;
  d->open_errno = fd < 0 ? errnum : 0;
}

void dest_dir_close(DestDir *d) {
  if (d->fd >= 0)
    close(d->fd);
  if (d->sync_fd >= 0)
    close(d->sync_fd);
  d->fd = -1;
  d->sync_fd = -1;
}

int dest_dir_lookup(const DestDir *d, const char *name, struct stat *st) {
  if (d->fd == -1) {
    errno = d->open_errno;
    return -1;
  }
  return fstatat(d->fd, name, st, AT_SYMLINK_NOFOLLOW);
}

int dest_dir_open_file(const DestDir *d, const char *name, int flags,
                       const struct stat *expected) {
  if (d->fd == -1) {
    errno = d->open_errno;
    return -1;
  }
  UniqueFd fd{move_fd_above_stdio(openat(
      d->fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))};
  if (fd.fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd.fd, &st) != 0)
    return -1;
  // Whatever took the name since it was examined is not the file meant.
  if (!S_ISREG(st.st_mode) ||
      (expected != nullptr && !same_inode(&st, expected))) {
    errno = EEXIST;
    return -1;
  }
  return fd.release();
}

// A new file takes its access list from its directory's default list, and
// has none beyond its mode where the directory has none: asked once per
// directory (one getxattr), this spares every file without one the writing
// of its mode as an access list.  The directory's descriptor serves only for
// lookups, so the list is read through its /proc entry, which leads to the
// directory opened and to no other.
bool dest_dir_has_default_acl(DestDir *d) {
  if (d->default_acl == DefaultAcl::unknown) {
    char path[PROC_FD_NAME_SIZE];
    const char *name = d->fd != AT_FDCWD ? proc_fd_name(d->fd, path) : ".";
    // ENODATA: no default list; ENOTSUP: a file system without access
    // lists.  Any other failure (no /proc) leaves the question open, and
    // every file's mode is written as its access list.
    d->default_acl =
        getxattr(name, "system.posix_acl_default", nullptr, 0) < 0 &&
                (errno == ENODATA || errno == ENOTSUP)
            ? DefaultAcl::absent
            : DefaultAcl::present;
  }
  return d->default_acl == DefaultAcl::present;
}

// The file systems that report no write error at a close: they have no
// flush step, so that a close of a regular file always succeeds.
static bool close_never_fails(const struct statfs *fs) {
  switch (fs->f_type) {
  case EXT4_SUPER_MAGIC: // also ext2 and ext3
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
  case TMPFS_MAGIC:
    return true;
  default:
    return false;
  }
}

bool dest_dir_close_may_fail(DestDir *d) {
  if (d->close_errors == CloseErrors::unknown) {
    struct statfs fs;
    bool asked =
        (d->fd == AT_FDCWD ? statfs(".", &fs) : fstatfs(d->fd, &fs)) == 0;
    d->close_errors = asked && close_never_fails(&fs) ? CloseErrors::never
                                                      : CloseErrors::possible;
  }
  return d->close_errors == CloseErrors::possible;
}

// An append-only directory takes no removal or rename at all, and a sticky
// one none of another user's file unless the directory is ours or we own
// all files.  Found before the new file is made, so that nothing is left
// there for good.
bool dest_dir_refuses(DestDir *d, const struct stat *old) {
  if (d->refuses == DirRefusal::unknown) {
    struct statx st;
    d->refuses = DirRefusal::nothing;
    if (statx(d->fd, d->fd == AT_FDCWD ? "." : "", AT_EMPTY_PATH,
              STATX_MODE | STATX_UID, &st) == 0) {
      if (st.stx_attributes & STATX_ATTR_APPEND)
        d->refuses = DirRefusal::everything;
      else if ((st.stx_mode & S_ISVTX) != 0 && st.stx_uid != effective_uid())
        d->refuses = DirRefusal::others_files;
    }
  }
  switch (d->refuses) {
  case DirRefusal::everything:
    return true;
  case DirRefusal::others_files:
    return old != nullptr && old->st_uid != effective_uid() &&
           !has_capability(CAP_FOWNER);
  default:
    return false;
  }
}

int dest_dir_sync(DestDir *d) {
  // The descriptor of the directory's lookups cannot be synced.
  if (d->sync_fd < 0)
    d->sync_fd = move_fd_above_stdio(
        openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d->sync_fd < 0 ? -1 : fsync(d->sync_fd);
}

// The cached ID; a child forked since (which may change its IDs before it
// asks) asks again.
static uid_t cached_euid;
static bool euid_known;

static void forget_euid() {
  euid_known = false;
}

uid_t effective_uid() {
  if (!euid_known) {
    static bool registered;
    if (!registered) {
      registered = true;
      (void)pthread_atfork(nullptr, nullptr, forget_euid);
    }
    cached_euid = geteuid();
    euid_known = true;
  }
  return cached_euid;
}
