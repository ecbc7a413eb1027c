#include "unplaced-file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h> // renameat
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "savewd.h"

// ---- names that exist only while this process works on them ----

// A name this process must take away when it ends before it could: by an
// exit through a fatal diagnostic, or by a signal that ends it.  At most
// one file and the directory holding it are pending at a time.
struct PendingName {
  int dir_fd;
  char name[FILE_NAME_SIZE];
};
static PendingName pending_file = {-1, {}};
static PendingName pending_dir = {-1, {}};
// Whether this process made the pending names: a child forked since (the
// strip program before its exec) must not take them away.
static volatile sig_atomic_t pending_owned;

void unplaced_forget_names() {
  pending_owned = 0;
}

// Removes the pending names.  Safe in a signal handler.
static void remove_pending_names() {
  if (!pending_owned)
    return;
  int saved_errno = errno;
  if (pending_file.name[0] != '\0')
    (void)unlinkat(pending_file.dir_fd, pending_file.name, 0);
  if (pending_dir.name[0] != '\0')
    (void)unlinkat(pending_dir.dir_fd, pending_dir.name, AT_REMOVEDIR);
  pending_file.name[0] = '\0';
  pending_dir.name[0] = '\0';
  errno = saved_errno;
}

static void remove_pending_and_die(int signal_number) {
  remove_pending_names();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Arranges once per process that pending names go at exit and on the
// signals that usually end a build: each not ignored by the invoker.
static void watch_pending_names() {
  static bool watching;
  if (watching)
    return;
  watching = true;
  atexit(remove_pending_names);
  struct sigaction action = {};
  action.sa_handler = remove_pending_and_die;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old_action;
    // A signal the invoker ignores stays ignored.
    if (sigaction(signal_number, &action, &old_action) == 0 &&
        old_action.sa_handler == SIG_IGN)
      (void)sigaction(signal_number, &old_action, nullptr);
  }
}

// Copies NAME into TO, which holds SIZE bytes: false, with errno
// ENAMETOOLONG, when it does not fit.
static bool copy_name(char *to, size_t size, const char *name) {
  size_t length = strlen(name);
  if (length >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(to, name, length + 1);
  return true;
}

// Records NAME in DIR_FD as pending in P.  A LASTING name, one that stays
// while data is written or a program runs, is watched for exits and
// signals; the others live between two adjacent system calls.
static void set_pending(PendingName *p, int dir_fd, const char *name,
                        bool lasting) {
  if (lasting)
    watch_pending_names();
  pending_owned = 1;
  p->name[0] = '\0';
  p->dir_fd = dir_fd;
  // The first byte goes last: a signal in between sees no name rather than
  // half of one.  Every name given here fits: it has been made in a
  // directory already.
  size_t length = strlen(name);
  if (length == 0 || length >= sizeof p->name)
    return;
  memcpy(p->name + 1, name + 1, length);
  p->name[0] = name[0];
}

static void clear_pending(PendingName *p) {
  p->name[0] = '\0';
}

// The next 64 bits of the names' generator.
static uint64_t fresh_state() {
  static uint64_t state;
  if (state == 0) {
    // The clock and where the stack lies differ from one process to the
    // next; neither costs a system call.
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    state = (static_cast<uint64_t>(t.tv_nsec) << 20) ^
            static_cast<uint64_t>(t.tv_sec) ^
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&t)) ^
            0x9E3779B97F4A7C15u;
  }
  // xorshift64: the names need to differ, not to be secret; exclusive
  // creation is what makes them safe.
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Writes a fresh private name starting with PREFIX into NAME.  Which names
// other processes may have made cannot be known, so the callers create
// each one exclusively and ask again when it exists.
template <size_t N>
static void fresh_name(char name[PRIVATE_NAME_SIZE], const char (&prefix)[N]) {
  static_assert(N - 1 + 10 < PRIVATE_NAME_SIZE);
  // Sixty-four letters: six bits of a fresh state choose one.
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  const size_t length = N - 1;
  memcpy(name, prefix, length);
  uint64_t bits = fresh_state();
  for (int i = 0; i < 10; i++, bits >>= 6)
    name[length + i] = letters[bits & 63];
  name[length + 10] = '\0';
}

// Attempts at a fresh name before giving up: each attempt fails only when
// another file took that very name.
static const int name_attempts = 100;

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
  for (int attempt = 0; attempt < name_attempts; attempt++) {
    char name[PRIVATE_NAME_SIZE];
    fresh_name(name, ".fenwood-new-");
    // No link is ever followed, and only a name nobody had is taken.
    int fd = move_fd_above_stdio(
        openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (fd >= 0) {
      f->fd = fd;
      f->name_fd = dir_fd;
      memcpy(f->name, name, sizeof name);
      f->named = true;
      set_pending(&pending_file, dir_fd, name, true);
      return 0;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1; // errno is EEXIST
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

// Gives the unnamed file F a fresh private name in TO_FD.
static int name_unnamed(UnplacedFile *f, int to_fd) {
  for (int attempt = 0; attempt < name_attempts; attempt++) {
    char name[PRIVATE_NAME_SIZE];
    fresh_name(name, ".fenwood-new-");
    if (link_unnamed(f->fd, to_fd, name) == 0) {
      f->name_fd = to_fd;
      memcpy(f->name, name, sizeof name);
      f->named = true;
      set_pending(&pending_file, to_fd, name, false);
      return 0;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

int unplaced_move_to(UnplacedFile *f, int to_fd, const char *name) {
  char moved[FILE_NAME_SIZE];
  if (!copy_name(moved, sizeof moved, name))
    return -1;
  if (unplaced_is_named(f)) {
    if (renameat(f->name_fd, f->name, to_fd, name) != 0)
      return -1;
  } else if (link_unnamed(f->fd, to_fd, name) != 0) {
    return -1;
  }
  f->name_fd = to_fd;
  memcpy(f->name, moved, sizeof moved);
  f->named = true;
  set_pending(&pending_file, to_fd, name, true);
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
  if (!unplaced_is_named(f) && name_unnamed(f, f->dir_fd) != 0) {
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
  clear_pending(&pending_file);
  return 0;
}

void unplaced_discard(UnplacedFile *f) {
  int saved_errno = errno;
  if (unplaced_is_named(f)) {
    (void)unlinkat(f->name_fd, f->name, 0);
    f->named = false;
    clear_pending(&pending_file);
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
  for (int attempt = 0; attempt < name_attempts; attempt++) {
    char name[PRIVATE_NAME_SIZE];
    fresh_name(name, ".fenwood-link-");
    if (linkat(dir_fd, old_name, dir_fd, name, 0) == 0) {
      set_pending(&pending_file, dir_fd, name, false);
      int result = renameat(dir_fd, name, dir_fd, new_name);
      if (result != 0) {
        int saved_errno = errno;
        (void)unlinkat(dir_fd, name, 0);
        errno = saved_errno;
      }
      clear_pending(&pending_file);
      return result;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

int make_private_dir(int dir_fd, char name[PRIVATE_NAME_SIZE]) {
  for (int attempt = 0; attempt < name_attempts; attempt++) {
    fresh_name(name, ".fenwood-work-");
    if (mkdirat(dir_fd, name, 0700) == 0) {
      set_pending(&pending_dir, dir_fd, name, true);
      int fd = move_fd_above_stdio(
          openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW));
      if (fd < 0) {
        int saved_errno = errno;
        (void)unlinkat(dir_fd, name, AT_REMOVEDIR);
        clear_pending(&pending_dir);
        errno = saved_errno;
      }
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

void remove_private_dir(int dir_fd, const char *name, int private_fd) {
  int saved_errno = errno;
  // Whatever the strip program left beside the file goes too: the
  // directory was this process's alone.
  int list_fd = openat(private_fd, ".", O_RDONLY | O_DIRECTORY);
  if (list_fd >= 0) {
    if (DIR *dir = fdopendir(list_fd)) {
      while (struct dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          (void)unlinkat(private_fd, e->d_name, 0);
      closedir(dir);
    } else {
      close(list_fd);
    }
  }
  (void)unlinkat(dir_fd, name, AT_REMOVEDIR);
  clear_pending(&pending_dir);
  clear_pending(&pending_file);
  close(private_fd);
  errno = saved_errno;
}
