#include "unplaced-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h> // renameat
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "work-dir.h"

// Makes something under a fresh private name starting with PREFIX in the
// run's work directory for DIR_FD: MAKE(work directory, name) creates it
// exclusively, returning a descriptor or 0, or -1 with errno set.  The name
// is left in NAME and the work directory in *WORK_FD.  MAKE's result, or -1
// with errno set.
template <typename Make>
static int make_in_work_dir(int dir_fd, const char *prefix,
                            char name[PRIVATE_NAME_SIZE], int *work_fd,
                            Make make) {
  *work_fd = work_dir_fd(dir_fd);
  if (*work_fd < 0)
    return -1;
  // The directory is the run's own, but what a strip program left there
  // may have any name.
  for (int attempt = 0; attempt < PRIVATE_NAME_ATTEMPTS; attempt++) {
    fresh_private_name(name, prefix);
    int result = make(*work_fd, name);
    if (result >= 0 || errno != EEXIST)
      return result;
  }
  return -1; // errno is EEXIST
}

// Records that F now has the name NAME, which fits, in the work directory
// NAME_FD; a LASTING one is removed on the signals that end a build.
static void take_name(UnplacedFile *f, int name_fd, const char *name,
                      bool lasting) {
  f->name_fd = name_fd;
  memcpy(f->name, name, strlen(name) + 1);
  f->named = true;
  work_dir_note_file(name, lasting);
}

// ---- the unnamed file ----

// Set once the kernel has shown that it cannot make unnamed files at all,
// or that they could not be given a name afterwards.
static bool unnamed_files_unusable;
static bool unnamed_files_checked;

// Whether a new unnamed file can later be linked into a directory: through
// its /proc/self/fd entry, looked for once per process.
static bool unnamed_files_usable() {
  if (!unnamed_files_checked) {
    unnamed_files_checked = true;
    // Without /proc only a privileged process could link the file, and
    // only sometimes: a named temporary serves everyone.
    struct stat st;
    if (stat("/proc/self/fd", &st) != 0)
      unnamed_files_unusable = true;
  }
  return !unnamed_files_unusable;
}

int unplaced_create(UnplacedFile *f, int dir_fd, mode_t mode) {
  f->dir_fd = dir_fd;
  f->fd = -1;
  f->name_fd = -1;
  f->named = false;
  if (unnamed_files_usable()) {
    int fd =
        move_fd_above_stdio(openat(dir_fd, ".", O_TMPFILE | O_WRONLY, mode));
    if (fd >= 0) {
      f->fd = fd;
      return 0;
    }
    // EISDIR and EINVAL: a kernel that does not know the flag (and takes
    // it for a directory opened for writing); EOPNOTSUPP: a file system
    // that cannot keep unnamed files.  Anything else is the real answer.
    if (errno == EISDIR || errno == EINVAL)
      unnamed_files_unusable = true;
    else if (errno != EOPNOTSUPP)
      return -1;
  }
  // Else the file has its name in this run's work directory from the
  // start.  No link is ever followed, and only a name nobody had is taken.
  char name[PRIVATE_NAME_SIZE];
  int work_fd;
  int fd = make_in_work_dir(
      dir_fd, ".fenwood-new-", name, &work_fd, [mode](int in, const char *n) {
        return move_fd_above_stdio(
            openat(in, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
      });
  if (fd < 0)
    return -1;
  f->fd = fd;
  take_name(f, work_fd, name, true);
  return 0;
}

// Links the unnamed file FD as NAME in TO_FD.  0, or -1 with errno set.
// Whether a link made from the descriptor itself works here: it needs the
// privilege to reach files by descriptor alone, which the super-user of
// the first user namespace has, and saves the kernel a walk through /proc.
// 1 yes, 0 no, -1 not known yet.
static int links_from_descriptor = -1;

static int link_unnamed(int fd, int to_fd, const char *name) {
  if (links_from_descriptor < 0)
    links_from_descriptor = geteuid() == 0;
  if (links_from_descriptor) {
    if (linkat(fd, "", to_fd, name, AT_EMPTY_PATH) == 0)
      return 0;
    // ENOENT and EPERM: not privileged enough after all; /proc serves.
    if (errno != ENOENT && errno != EPERM)
      return -1;
    links_from_descriptor = 0;
  }
  // "/proc/self/fd/" and the number, written out by hand: this is done
  // for every file.
  static const char prefix[] = "/proc/self/fd/";
  char path[sizeof prefix + 12];
  char digits[12];
  int n = 0;
  for (unsigned value = static_cast<unsigned>(fd); n == 0 || value != 0;
       value /= 10)
    digits[n++] = static_cast<char>('0' + value % 10);
  memcpy(path, prefix, sizeof prefix - 1);
  for (int i = 0; i < n; i++)
    path[sizeof prefix - 1 + i] = digits[n - 1 - i];
  path[sizeof prefix - 1 + n] = '\0';
  if (linkat(AT_FDCWD, path, to_fd, name, AT_SYMLINK_FOLLOW) == 0)
    return 0;
  int saved_errno = errno;
  // ENOENT: /proc went away; a privileged process can still link it.
  if (saved_errno == ENOENT && linkat(fd, "", to_fd, name, AT_EMPTY_PATH) == 0)
    return 0;
  errno = saved_errno;
  return -1;
}

// Gives the unnamed file F a fresh private name in this run's work
// directory.
static int name_unnamed(UnplacedFile *f) {
  char name[PRIVATE_NAME_SIZE];
  int work_fd;
  if (make_in_work_dir(f->dir_fd, ".fenwood-new-", name, &work_fd,
                       [f](int in, const char *n) {
                         return link_unnamed(f->fd, in, n);
                       }) != 0)
    return -1;
  take_name(f, work_fd, name, false);
  return 0;
}

int unplaced_move_to(UnplacedFile *f, int to_fd, const char *name) {
  if (strlen(name) >= sizeof f->name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (unplaced_is_named(f)) {
    if (renameat(f->name_fd, f->name, to_fd, name) != 0)
      return -1;
  } else if (link_unnamed(f->fd, to_fd, name) != 0) {
    return -1;
  }
  take_name(f, to_fd, name, true);
  int fd = f->fd;
  f->fd = -1;
  // A delayed write error shows here, once the file has its new name.
  return close(fd);
}

int unplaced_reopen(UnplacedFile *f) {
  int fd = move_fd_above_stdio(
      openat(f->name_fd, f->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (fd < 0)
    return -1;
  f->fd = fd;
  return 0;
}

int unplaced_place_new(UnplacedFile *f, const char *name, const struct stat *st,
                       bool *close_failed) {
  *close_failed = false;
  if (link_unnamed(f->fd, f->dir_fd, name) != 0)
    return -1;
  int fd = f->fd;
  f->fd = -1;
  if (close(fd) == 0)
    return 0;
  // A delayed write error: what the name now holds may not be what was
  // written, and there was nothing there before.
  int saved_errno = errno;
  *close_failed = true;
  struct stat placed;
  if (fstatat(f->dir_fd, name, &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
      placed.st_ino == st->st_ino && placed.st_dev == st->st_dev)
    (void)unlinkat(f->dir_fd, name, 0);
  errno = saved_errno;
  return -1;
}

int unplaced_close(UnplacedFile *f, bool *naming_failed) {
  *naming_failed = false;
  if (!unplaced_is_named(f) && name_unnamed(f) != 0) {
    *naming_failed = true;
    return -1;
  }
  int fd = f->fd;
  f->fd = -1;
  // A delayed write error shows here; the file is then not placed.
  return close(fd);
}

int unplaced_place(UnplacedFile *f, const char *name) {
  if (renameat(f->name_fd, f->name, f->dir_fd, name) != 0)
    return -1;
  f->named = false;
  work_dir_forget_file();
  return 0;
}

void unplaced_discard(UnplacedFile *f) {
  int saved_errno = errno;
  if (unplaced_is_named(f)) {
    (void)unlinkat(f->name_fd, f->name, 0);
    f->named = false;
    work_dir_forget_file();
  }
  if (f->fd >= 0)
    close(f->fd);
  f->fd = -1;
  errno = saved_errno;
}

int link_replacing(int dir_fd, const char *old_name, const char *new_name) {
  if (linkat(dir_fd, old_name, dir_fd, new_name, 0) == 0)
    return 0;
  if (errno != EEXIST)
    return -1;
  char name[PRIVATE_NAME_SIZE];
  int work_fd;
  if (make_in_work_dir(dir_fd, ".fenwood-link-", name, &work_fd,
                       [&](int in, const char *n) {
                         return linkat(dir_fd, old_name, in, n, 0);
                       }) != 0)
    return -1;
  work_dir_note_file(name, false);
  int result = renameat(work_fd, name, dir_fd, new_name);
  if (result != 0) {
    int saved_errno = errno;
    (void)unlinkat(work_fd, name, 0);
    errno = saved_errno;
  }
  work_dir_forget_file();
  return result;
}
