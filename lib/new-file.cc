#include "new-file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h> // renameat
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <initializer_list>

#include "descriptor.h"
#include "dest-dir.h"
#include "lasting-names.h"

// Every name made in the destination directory is fresh, made exclusively
// (a name that exists is never taken over) and never followed.  Nothing
// found there is trusted by its name: a directory made there is used only
// once its descriptor shows it is the one just made, and nothing of another
// run or user is removed or entered.

// Set once the kernel has refused unnamed files (a file system's refusal is
// its directory's fact).
static bool kernel_refuses_unnamed;

// Whether an unnamed file can be given a name later: a privileged process
// links it from its descriptor; others through its /proc/self/fd entry,
// looked for once.
static bool unnamed_files_linkable() {
  static int linkable = -1;
  if (linkable < 0) {
    struct stat st;
    linkable = effective_uid() == 0 || stat("/proc/self/fd", &st) == 0;
  }
  return linkable;
}

int new_file_link(int fd, int to_fd, const char *name) {
  // From the descriptor itself where the process may reach files by
  // descriptor alone, which saves the kernel a walk through /proc.
  static bool by_descriptor = effective_uid() == 0;
  if (by_descriptor) {
    if (linkat(fd, "", to_fd, name, AT_EMPTY_PATH) == 0)
      return 0;
    // ENOENT and EPERM: not privileged enough after all; /proc serves.
    if (errno != ENOENT && errno != EPERM)
      return -1;
    by_descriptor = false;
  }
  char path[PROC_FD_NAME_SIZE];
  return linkat(AT_FDCWD, proc_fd_name(fd, path), to_fd, name,
                AT_SYMLINK_FOLLOW);
}

// Records the file F has just made in D with MODE and LINKS links.  The
// first file of a directory is asked for its status (fstat), and tells what
// every file made there shares: its device, block size and group.  Every
// later one has its status from that without asking; its permission bits
// are only what was asked for where nothing else can have a say (no default
// access list, no set-ID bit the kernel may withhold).  0, or -1 with errno.
static int made(NewFile *f, DestDir *d, mode_t mode, nlink_t links) {
  f->state = NewFileState::open;
  f->identified = false;
  f->partial = false;
  struct stat *st = &f->status;
  if (!d->learnt) {
    if (new_file_identify(f) != 0)
      return -1;
    d->learnt = true;
    d->device = st->st_dev;
    d->block_size = st->st_blksize;
    d->new_group = st->st_gid;
    return 0;
  }
  // The times stay unknown until identified.
  st->st_dev = d->device;
  st->st_ino = 0;
  st->st_mode = S_IFREG | (mode & 07777);
  st->st_nlink = links;
  st->st_uid = effective_uid();
  st->st_gid = d->new_group;
  st->st_rdev = 0;
  st->st_size = 0;
  st->st_blksize = d->block_size;
  st->st_blocks = 0;
  f->partial =
      (mode & (S_ISUID | S_ISGID)) != 0 ||
      (f->where != NewFileName::private_dir && dest_dir_has_default_acl(d));
  return 0;
}

// Whether the directory FD is one this process may take for its own: a
// directory of this user with no entries.  Another could have been renamed
// over the name since the making; only this user can have made one of its
// own, and one that holds nothing holds nothing of anyone else.  The link
// count proves nothing (some file systems report 1 for every directory).
static bool is_own_empty_dir(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != effective_uid())
    return false;
  // One read holds "." and ".." and at least one more entry of any length.
  alignas(8) char buffer[1024];
  ssize_t n = getdents64(fd, buffer, sizeof buffer);
  for (ssize_t at = 0; n > 0 && at < n;) {
    auto *e = reinterpret_cast<struct dirent64 *>(buffer + at);
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      return false;
    at += e->d_reclen;
  }
  return n > 0;
}

// Makes the directory FD, this user's and empty, private: a default access
// list of D may have given it entries for others, or withheld bits from its
// owner; it loses both lists and is given mode 0700.  0, or -1 with errno.
static int make_private(int fd, DestDir *d) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  if ((st.st_mode & 07777) == 0700 && !dest_dir_has_default_acl(d))
    return 0;
  // ENODATA: no such list; ENOTSUP: a file system without them.
  for (const char *list :
       {"system.posix_acl_access", "system.posix_acl_default"})
    if (fremovexattr(fd, list) != 0 && errno != ENODATA && errno != ENOTSUP)
      return -1;
  return fchmod(fd, 0700);
}

// Empties the private directory FD of what a program left there.
static void clear_strip_dir(int fd) {
  DirStream dir(fdopendir(dup_above_stdio(fd)));
  if (dir.dir == nullptr)
    return;
  rewinddir(dir.dir);
  while (struct dirent *e = readdir(dir.dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      (void)unlinkat(fd, e->d_name, 0);
}

// Takes the private directory of F away from D, with what is left in it.
static void remove_strip_dir(NewFile *f, DestDir *d, const char *base) {
  if (f->strip_fd < 0)
    return;
  (void)unlinkat(f->strip_fd, base, 0);
  if (unlinkat(d->fd, f->strip_dir, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
    clear_strip_dir(f->strip_fd);
    (void)unlinkat(d->fd, f->strip_dir, AT_REMOVEDIR);
  }
  lasting_forget(f->strip_slot);
  f->strip_slot = -1;
  f->strip_dir[0] = '\0';
  close(f->strip_fd);
  f->strip_fd = -1;
}

// Makes the private directory of F in D under a fresh name, registered to go
// with the process, and checks it through its descriptor: mkdirat, openat,
// fstat, getdents64.  0, or -1 with errno set.
static int make_strip_dir(NewFile *f, DestDir *d, const char *base) {
  int dir_fd = d->fd;
  char name[DOT_NAME_SIZE];
  if (make_fresh_by(
          name, [&](const char *n) { return mkdirat(dir_fd, n, 0700); }) != 0)
    return -1;
  UniqueFd fd{move_fd_above_stdio(
      openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (fd.fd < 0 || !is_own_empty_dir(fd.fd)) {
    // Not the one made: that one is elsewhere now, and this is not ours.
    if (fd.fd >= 0)
      errno = EEXIST;
    return -1;
  }
  f->strip_slot =
      lasting_add(dir_fd, name, LastingAction::remove_directory, fd.fd, base);
  memcpy(f->strip_dir, name, DOT_NAME_SIZE);
  f->strip_fd = fd.release();
  if (make_private(f->strip_fd, d) != 0) {
    int saved_errno = errno;
    remove_strip_dir(f, d, base);
    errno = saved_errno;
    return -1;
  }
  return 0;
}

// The new file is made unnamed in the destination directory: nobody can
// open, rename or replace it while it is written, and a run killed then
// leaves nothing (one openat).  Only where that is refused does it get a
// name, the one name another user could rename: mode 0600, made
// exclusively, used through its descriptor alone, removed at exit and on
// the signals that end a build.
int new_file_create(NewFile *f, DestDir *d, mode_t mode,
                    const char *strip_base) {
  int dir_fd = d->fd;
  if (dir_fd == -1) {
    errno = d->open_errno;
    return -1;
  }
  if (!kernel_refuses_unnamed && d->unnamed != UnnamedFiles::refused &&
      unnamed_files_linkable()) {
    int fd = move_fd_above_stdio(
        openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd >= 0) {
      d->unnamed = UnnamedFiles::kept;
      f->fd = fd;
      f->where = NewFileName::unnamed;
      return made(f, d, mode, 0);
    }
    // EISDIR and EINVAL: a kernel that does not know the flag; EOPNOTSUPP:
    // a file system that cannot keep unnamed files.  Anything else is the
    // real answer.
    if (errno == EISDIR || errno == EINVAL)
      kernel_refuses_unnamed = true;
    else if (errno == EOPNOTSUPP)
      d->unnamed = UnnamedFiles::refused;
    else
      return -1;
  }
  mode &= 0600; // nobody else may read it while it is written
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (strip_base != nullptr) {
    int fd = -1;
    if (make_strip_dir(f, d, strip_base) == 0)
      fd = move_fd_above_stdio(openat(f->strip_fd, strip_base, flags, mode));
    if (fd < 0) {
      // The state stays NONE; the discard keeps errno.
      new_file_discard(f, d, strip_base);
      return -1;
    }
    f->fd = fd;
    f->where = NewFileName::private_dir;
    return made(f, d, mode, 1);
  }
  char name[DOT_NAME_SIZE];
  int fd = make_fresh_by(name, [&](const char *n) {
    return move_fd_above_stdio(openat(dir_fd, n, flags, mode));
  });
  if (fd < 0)
    return -1;
  f->fd = fd;
  f->where = NewFileName::temporary;
  memcpy(f->temp, name, DOT_NAME_SIZE);
  f->temp_slot = lasting_add(dir_fd, name, LastingAction::remove_file, fd);
  return made(f, d, mode, 1);
}

int new_file_identify(NewFile *f) {
  if (f->identified)
    return 0;
  if (fstat(f->fd, &f->status) != 0)
    return -1;
  f->identified = true;
  f->partial = false;
  return 0;
}

// The temporary of F is no longer F's to take away: it moved, it holds the
// file placed, or it is to stay.
static void forget_temporary(NewFile *f) {
  lasting_forget(f->temp_slot);
  f->temp_slot = -1;
  f->temp[0] = '\0';
}

// Moves the temporary of F into the private directory as BASE: one name
// always, since a rename moves it.  The name may have been given to another
// file since it was made; what was moved must be the open file, or it goes
// back.  0, or -1 with errno set.
static int move_temporary(NewFile *f, DestDir *d, const char *base) {
  if (renameat2(d->fd, f->temp, f->strip_fd, base, RENAME_NOREPLACE) != 0)
    return -1;
  struct stat mine, moved;
  if (fstat(f->fd, &mine) != 0 ||
      fstatat(f->strip_fd, base, &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(&mine, &moved)) {
    (void)renameat(f->strip_fd, base, d->fd, f->temp);
    errno = EEXIST;
    return -1;
  }
  forget_temporary(f);
  return 0;
}

// The strip program needs a name for the file, and may write, replace or
// remove what has it: in the destination directory itself another user
// could put anything under that name.  A private directory made for this
// run, checked through its descriptor before use, is the one place where
// the name is this user's alone (mkdirat, openat, fstat, getdents64,
// linkat, close; afterwards openat, fstat, renameat, unlinkat, rmdir,
// close): made only for -s.
int new_file_strip_begin(NewFile *f, DestDir *d, const char *base,
                         bool *close_failed) {
  *close_failed = false;
  if (f->where != NewFileName::private_dir) {
    if (make_strip_dir(f, d, base) != 0)
      return -1;
    // Linked from the descriptor, never moved by its name, where it has
    // none; a temporary is moved so that only one name lives in D.
    if ((f->where == NewFileName::unnamed
             ? new_file_link(f->fd, f->strip_fd, base)
             : move_temporary(f, d, base)) != 0)
      return -1;
    f->where = NewFileName::private_dir;
  }
  f->state = NewFileState::stripping;
  int written_fd = f->fd;
  f->fd = -1;
  if (close(written_fd) != 0) {
    *close_failed = true;
    return -1;
  }
  return 0;
}

int new_file_strip_end(NewFile *f, const char *base) {
  UniqueFd fd{move_fd_above_stdio(openat(
      f->strip_fd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))};
  if (fd.fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd.fd, &st) != 0)
    return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != effective_uid()) {
    errno = EPERM; // not a file the program made for this user
    return -1;
  }
  f->status = st;
  f->identified = true;
  f->partial = false;
  f->fd = fd.release();
  f->state = NewFileState::open;
  return 0;
}

int new_file_name(NewFile *f, DestDir *d, const char *base, int *at_fd,
                  const char **name) {
  switch (f->where) {
  case NewFileName::temporary:
    *at_fd = d->fd;
    *name = f->temp;
    return 0;
  case NewFileName::private_dir:
    *at_fd = f->strip_fd;
    *name = base;
    return 0;
  case NewFileName::unnamed:
    break;
  }
  int dir_fd = d->fd;
  char dot[DOT_NAME_SIZE];
  if (make_fresh_by(dot, [&](const char *n) {
        return new_file_link(f->fd, dir_fd, n);
      }) != 0)
    return -1;
  memcpy(f->temp, dot, DOT_NAME_SIZE);
  // Registered even where it lives only between the adjacent calls that
  // place the file: a signal may end the run between them.
  f->temp_slot = lasting_add(dir_fd, dot, LastingAction::remove_file, f->fd);
  f->where = NewFileName::temporary;
  *at_fd = dir_fd;
  *name = f->temp;
  return 0;
}

int new_file_close(NewFile *f) {
  int fd = f->fd;
  f->fd = -1;
  // Closed, the name lives between adjacent calls: any file under it is
  // this run's.
  if (f->temp_slot >= 0)
    lasting_change(f->temp_slot, LastingAction::remove_file, -1, nullptr);
  return close(fd);
}

void new_file_give_up_name(NewFile *f) {
  forget_temporary(f);
  if (f->strip_fd >= 0) {
    lasting_forget(f->strip_slot);
    f->strip_slot = -1;
    f->strip_dir[0] = '\0';
    close(f->strip_fd);
    f->strip_fd = -1;
  }
}

void new_file_placed(NewFile *f, DestDir *d) {
  int saved_errno = errno;
  forget_temporary(f);
  // Nothing is left under the base name there once placed: what a program
  // left beside it goes.
  if (f->strip_fd >= 0)
    remove_strip_dir(f, d, "");
  f->state = NewFileState::placed;
  errno = saved_errno;
}

void new_file_discard(NewFile *f, DestDir *d, const char *base) {
  int saved_errno = errno;
  // The temporary goes as its entry says at exit: only while it still is
  // the file made (whatever took the name since is not this run's), or,
  // once closed, whatever holds it between the adjacent calls.
  lasting_settle(f->temp_slot);
  f->temp_slot = -1;
  f->temp[0] = '\0';
  if (f->fd >= 0)
    close(f->fd);
  f->fd = -1;
  remove_strip_dir(f, d, base);
  if (f->state != NewFileState::none)
    f->state = NewFileState::discarded;
  errno = saved_errno;
}
