#include "work-dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "contract.h"
#include "descriptor.h"

// Each user's work directories are kept together in one directory of the
// destination directory, named after the user: a later run finds what a
// killed one left with one lookup, without listing the destination.  In
// it, each run has a directory of its own, on which it holds a lock for as
// long as it works there; the kernel drops the lock when the run ends,
// however it ends, and a directory whose lock can be had belongs to nobody.

// The directory entered, and where this run's work directory lies in it.
// The signal handler reads these: every field is set before the name that
// makes it matter, and a name's first byte goes last.
struct WorkState {
  bool entered = false;
  int dir_fd = -1;    // the entered directory
  int user_fd = -1;   // this user's directory of work directories, or -1
  int parent_fd = -1; // where the run's own lies: user_fd, or dir_fd
  int run_fd = -1;    // the run's own, or -1 when not made
  char run_name[PRIVATE_NAME_SIZE];
  char file[FILE_NAME_SIZE]; // the noted file in it, or empty
};
static WorkState work;
// Whether this process made the names above: a child forked since (the
// strip program before its exec) must not take them away.
static volatile sig_atomic_t names_owned;

// The effective user ID, which a run keeps: asked for once.
static uid_t run_euid() {
  static uid_t euid = geteuid();
  return euid;
}

// ".fenwood-work-" and the effective user ID.
static char user_dir_name[32];

const char *work_dir_name() {
  if (user_dir_name[0] == '\0') {
    static const char prefix[] = ".fenwood-work-";
    char digits[12];
    int n = 0;
    for (unsigned value = run_euid(); n == 0 || value != 0; value /= 10)
      digits[n++] = static_cast<char>('0' + value % 10);
    memcpy(user_dir_name, prefix, sizeof prefix - 1);
    for (int i = 0; i < n; i++)
      user_dir_name[sizeof prefix - 1 + i] = digits[n - 1 - i];
    user_dir_name[sizeof prefix - 1 + n] = '\0';
  }
  return user_dir_name;
}

void work_dir_forget_names() {
  names_owned = 0;
}

// Sets the name TO to NAME so that a signal in between sees no name rather
// than half of one.  Every name given here fits.
static void set_name(char *to, size_t size, const char *name) {
  to[0] = '\0';
  size_t length = strlen(name);
  if (length == 0 || length >= size)
    return;
  memcpy(to + 1, name + 1, length);
  to[0] = name[0];
}

// Removes the noted file and the run's work directory, when empty.  Safe in
// a signal handler; what a program left in the directory stays, for a later
// run to clear once this one has ended.
static void remove_pending_names() {
  if (!names_owned)
    return;
  int saved_errno = errno;
  if (work.file[0] != '\0')
    (void)unlinkat(work.run_fd, work.file, 0);
  work.file[0] = '\0';
  if (work.run_name[0] != '\0') {
    (void)unlinkat(work.parent_fd, work.run_name, AT_REMOVEDIR);
    if (work.user_fd >= 0)
      (void)unlinkat(work.dir_fd, user_dir_name, AT_REMOVEDIR);
  }
  work.run_name[0] = '\0';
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

void work_dir_note_file(const char *name, bool lasting) {
  if (lasting)
    watch_pending_names();
  names_owned = 1;
  set_name(work.file, sizeof work.file, name);
}

void work_dir_forget_file() {
  work.file[0] = '\0';
}

// ---- fresh names ----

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

void fresh_private_name(char name[PRIVATE_NAME_SIZE], const char *prefix) {
  size_t length = strlen(prefix);
  REQUIRE(length <= 20, "length <= 20");
  // Sixty-four letters: six bits of a fresh state choose one.
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  memcpy(name, prefix, length);
  uint64_t bits = fresh_state();
  for (int i = 0; i < 10; i++, bits >>= 6)
    name[length + i] = letters[bits & 63];
  name[length + 10] = '\0';
}

// ---- clearing ----

// Removes every file in the directory FD; what cannot be removed stays.
// A listing of the directory FD, which stays open; null when it cannot be
// read.
static DIR *open_listing(int fd) {
  int list_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0)
    return nullptr;
  DIR *dir = fdopendir(list_fd);
  if (dir == nullptr)
    close(list_fd);
  return dir;
}

// The next entry of DIR other than "." and "..", or null at the end.
static struct dirent *next_entry(DIR *dir) {
  while (struct dirent *e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      return e;
  return nullptr;
}

static void remove_contents(int fd) {
  DIR *dir = open_listing(fd);
  if (dir == nullptr)
    return;
  while (struct dirent *e = next_entry(dir))
    (void)unlinkat(fd, e->d_name, 0);
  closedir(dir);
}

// Opens the directory NAME of DIR_FD, never through a link; -1 with errno.
static int open_dir(int dir_fd, const char *name) {
  return move_fd_above_stdio(
      openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether the directory FD belongs to this user; when it does, it is made
// reachable by this user alone (a mask at its making may have given it
// other permissions).  Sets errno to EPERM when it belongs to another.
static bool is_own_private(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != run_euid()) {
    errno = EPERM;
    return false;
  }
  return (st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0;
}

// Clears away, in this user's directory USER_FD, every run directory whose
// lock can be had: its run has ended.
static void reclaim_dead_runs(int user_fd) {
  DIR *dir = open_listing(user_fd);
  if (dir == nullptr)
    return;
  while (struct dirent *e = next_entry(dir)) {
    int fd = open_dir(user_fd, e->d_name);
    if (fd < 0)
      continue;
    // A lock that cannot be had, for whatever reason, leaves the directory
    // to its run.  One just made, not yet locked, may be taken: its run
    // sees that and makes another.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      remove_contents(fd);
      (void)unlinkat(user_fd, e->d_name, AT_REMOVEDIR);
    }
    close(fd);
  }
  closedir(dir);
}

void work_dir_enter(int dir_fd) {
  work_dir_leave();
  if (dir_fd < 0 && dir_fd != AT_FDCWD)
    return;
  work.dir_fd = dir_fd;
  work.entered = true;
  // Nearly always absent: one failed lookup.
  int user_fd = open_dir(dir_fd, work_dir_name());
  if (user_fd < 0)
    return;
  bool own = is_own_private(user_fd);
  if (own)
    reclaim_dead_runs(user_fd);
  close(user_fd);
  // Gone when nothing else is left in it; another user's stays.
  if (own)
    (void)unlinkat(dir_fd, work_dir_name(), AT_REMOVEDIR);
}

// Opens, making it where needed, this user's directory of work directories
// in the entered one, as work.user_fd; where another user's file holds its
// name, the run's own is made in the entered directory itself instead (it
// is then not found by later runs).  0, or -1 with errno set.
static int open_user_dir() {
  bool made = mkdirat(work.dir_fd, work_dir_name(), 0700) == 0;
  if (!made && errno != EEXIST)
    return -1;
  int fd = open_dir(work.dir_fd, work_dir_name());
  if (fd >= 0 && is_own_private(fd)) {
    work.user_fd = fd;
    work.parent_fd = fd;
    return 0;
  }
  int saved_errno = errno;
  if (fd >= 0)
    close(fd);
  if (made) // and empty: nothing was made in it
    (void)unlinkat(work.dir_fd, work_dir_name(), AT_REMOVEDIR);
  errno = saved_errno;
  // ENOENT: removed meanwhile by a run that found it empty; the caller
  // tries again.  ELOOP, ENOTDIR, EPERM, EACCES: not this user's, or not
  // usable.
  if (errno != ELOOP && errno != ENOTDIR && errno != EPERM && errno != EACCES)
    return -1;
  work.user_fd = -1;
  work.parent_fd = work.dir_fd;
  return 0;
}

int work_dir_fd(int dir_fd) {
  if (dir_fd < 0 && dir_fd != AT_FDCWD) {
    errno = EBADF;
    return -1;
  }
  REQUIRE(work.entered && dir_fd == work.dir_fd, "dir_fd == work.dir_fd");
  if (work.run_fd >= 0)
    return work.run_fd;
  names_owned = 1;
  for (int attempt = 0; attempt < PRIVATE_NAME_ATTEMPTS; attempt++) {
    if (work.parent_fd < 0 && open_user_dir() != 0) {
      if (errno == ENOENT)
        continue;
      return -1;
    }
    char name[PRIVATE_NAME_SIZE];
    fresh_private_name(name, work.user_fd >= 0 ? "run-" : ".fenwood-run-");
    if (mkdirat(work.parent_fd, name, 0700) != 0) {
      if (errno == EEXIST)
        continue;
      int saved_errno = errno;
      if (errno == ENOENT && work.user_fd >= 0) {
        // The user's directory was removed as empty under this run.
        close(work.user_fd);
        work.user_fd = -1;
        work.parent_fd = -1;
        continue;
      }
      errno = saved_errno;
      return -1;
    }
    set_name(work.run_name, sizeof work.run_name, name);
    int fd = open_dir(work.parent_fd, name);
    if (fd < 0) {
      int saved_errno = errno;
      work.run_name[0] = '\0';
      if (saved_errno == ENOENT)
        continue; // taken for a dead run's before this one could hold it
      (void)unlinkat(work.parent_fd, name, AT_REMOVEDIR);
      errno = saved_errno;
      return -1;
    }
    // Where the file system keeps no locks, a later run cannot tell this
    // directory from a live run's and leaves it alone.
    int locked;
    do
      locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    struct stat st;
    bool removed = false;
    if (fstat(fd, &st) != 0 || (removed = st.st_nlink == 0) ||
        ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
      // Removed between its making and the lock, as a dead run's, it is
      // made again; anything else ends the attempt.
      int saved_errno = errno;
      close(fd);
      work.run_name[0] = '\0';
      if (removed)
        continue;
      (void)unlinkat(work.parent_fd, name, AT_REMOVEDIR);
      errno = saved_errno;
      return -1;
    }
    work.run_fd = fd;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

void work_dir_clear() {
  if (work.run_fd < 0)
    return;
  int saved_errno = errno;
  remove_contents(work.run_fd);
  work.file[0] = '\0';
  errno = saved_errno;
}

void work_dir_leave() {
  int saved_errno = errno;
  if (work.run_fd >= 0) {
    if (unlinkat(work.parent_fd, work.run_name, AT_REMOVEDIR) != 0 &&
        errno == ENOTEMPTY) {
      remove_contents(work.run_fd);
      (void)unlinkat(work.parent_fd, work.run_name, AT_REMOVEDIR);
    }
    work.run_name[0] = '\0';
    work.file[0] = '\0';
    close(work.run_fd);
    work.run_fd = -1;
  }
  if (work.user_fd >= 0) {
    // Other runs' directories keep it.
    (void)unlinkat(work.dir_fd, work_dir_name(), AT_REMOVEDIR);
    close(work.user_fd);
    work.user_fd = -1;
  }
  work.parent_fd = -1;
  work.entered = false;
  work.dir_fd = -1;
  errno = saved_errno;
}
