#include "dest-dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h> // renameat, renameat2
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "capability.h"
#include "checked-alloc.h"
#include "contract.h"
#include "descriptor.h"
#include "filename.h"
#include "free-space.h"

// Every name made in the destination directory begins with ".fenwood-", is
// made exclusively (a name that exists is never taken over) and is never
// followed.  Nothing found there is trusted by its name: a directory made
// there is used only once its descriptor shows it is the one just made, and
// nothing of another run or user is removed or entered.

void dest_dir_open(DestDir *d, const char *name) {
  d->refuses = -1;
  d->default_acl = -1;
  d->learnt = false;
  d->close_may_fail = -1;
  d->open_errno = 0;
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

void dest_dir_close(DestDir *d) {
  if (d->fd >= 0)
    close(d->fd);
  if (d->sync_fd >= 0)
    close(d->sync_fd);
  d->fd = -1;
  d->sync_fd = -1;
}

// A new file takes its access list from its directory's default list, and
// has none beyond its mode where the directory has none: asked once per
// directory (one getxattr), this spares every file without one the writing
// of its mode as an access list.  The directory's descriptor serves only for
// lookups, so the list is read through its /proc entry, which leads to the
// directory opened and to no other.
bool dest_dir_has_default_acl(DestDir *d) {
  if (d->default_acl < 0) {
    char path[PROC_FD_NAME_SIZE];
    const char *name = d->fd != AT_FDCWD ? proc_fd_name(d->fd, path) : ".";
    // ENODATA: no default list; ENOTSUP: a file system without access
    // lists.  Any other failure (no /proc) leaves the question open, and
    // every file's mode is written as its access list.
    d->default_acl =
        getxattr(name, "system.posix_acl_default", nullptr, 0) < 0 &&
                (errno == ENODATA || errno == ENOTSUP)
            ? 0
            : 1;
  }
  return d->default_acl != 0;
}

int dest_dir_sync(DestDir *d) {
  // The descriptor of the directory's lookups cannot be synced.
  if (d->sync_fd < 0)
    d->sync_fd = move_fd_above_stdio(
        openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d->sync_fd < 0 ? -1 : fsync(d->sync_fd);
}

// No user has the ID -1: it stands for "not asked yet".
static uid_t known_euid = static_cast<uid_t>(-1);

uid_t effective_uid() {
  if (known_euid == static_cast<uid_t>(-1))
    known_euid = geteuid();
  return known_euid;
}

void forget_effective_uid() {
  known_euid = static_cast<uid_t>(-1);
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

// Whether a close of a file in D may report a delayed write error: asked
// of the directory once (fstatfs); true where that cannot be told.
static bool close_may_fail(DestDir *d) {
  if (d->close_may_fail < 0) {
    struct statfs fs;
    d->close_may_fail =
        (d->fd == AT_FDCWD ? statfs(".", &fs) : fstatfs(d->fd, &fs)) != 0 ||
        !close_never_fails(&fs);
  }
  return d->close_may_fail != 0;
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

// Writes ".fenwood-" and ten fresh letters into NAME.
static void fresh_name(char name[DOT_NAME_SIZE]) {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  memcpy(name, ".fenwood-", 9);
  uint64_t bits = fresh_state();
  // Unrolled: every name made over an old file pays for this loop.
#pragma GCC unroll 10
  for (int i = 0; i < 10; i++, bits >>= 6)
    name[9 + i] = letters[bits & 63];
  name[19] = '\0';
}

// Attempts at a fresh name: each fails only when another file has it.
static constexpr int fresh_attempts = 100;

// Makes something under a fresh name: MAKE(name) creates it exclusively and
// returns a descriptor or 0, or -1 with errno.  The name is left in NAME.
template <typename Make>
static int make_fresh(char name[DOT_NAME_SIZE], Make make) {
  for (int attempt = 0; attempt < fresh_attempts; attempt++) {
    fresh_name(name);
    int result = make(name);
    if (result >= 0 || errno != EEXIST)
      return result;
  }
  return -1; // errno is EEXIST
}

// ---- the names that last: removed at exit and on the build's signals ----

// The pending file whose lasting names (its temporary, its strip
// directory) are to go when the process ends before it could remove them.
static PendingFile *volatile watched;
// Whether this process made them: a child forked since (the strip program
// before its exec) leaves them to the parent.
static volatile sig_atomic_t names_owned;

// Sets the name TO to NAME so that a signal in between sees no name rather
// than half of one.
static void set_name(char to[DOT_NAME_SIZE], const char *name) {
  to[0] = '\0';
  memcpy(to + 1, name + 1, strlen(name));
  to[0] = name[0];
}

static bool same_file(const struct stat *a, const struct stat *b) {
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

// Removes NAME in DIR_FD when it still is the file FD (any file when FD is
// -1, the name then having lived between two adjacent calls).  Safe in a
// signal handler.
static void remove_own(int dir_fd, const char *name, int fd) {
  struct stat mine, there;
  if (fd >= 0 && (fstat(fd, &mine) != 0 ||
                  fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                  !same_file(&mine, &there)))
    return;
  (void)unlinkat(dir_fd, name, 0);
}

// Removes the watched file's lasting names; what a strip program left in
// its directory stays.  Safe in a signal handler.
static void remove_lasting_names() {
  PendingFile *p = watched;
  if (!names_owned || p == nullptr)
    return;
  int saved_errno = errno;
  if (p->temp[0] != '\0')
    remove_own(p->dir->fd, p->temp, p->fd);
  // The older backup comes back, unless the new file is placed already.
  if (p->prior[0] != '\0' && p->backup != nullptr)
    (void)renameat(p->dir->fd, p->prior, p->dir->fd, p->backup);
  else if (p->prior[0] != '\0')
    (void)unlinkat(p->dir->fd, p->prior, 0);
  if (p->strip_dir[0] != '\0') {
    if (p->strip_fd >= 0)
      (void)unlinkat(p->strip_fd, p->base, 0);
    (void)unlinkat(p->dir->fd, p->strip_dir, AT_REMOVEDIR);
  }
  errno = saved_errno;
}

static void remove_lasting_and_die(int signal_number) {
  remove_lasting_names();
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Makes P's lasting names go at exit and on the signals that usually end a
// build, each unless the invoker ignores it; arranged once per process.
static void watch(PendingFile *p) {
  watched = p;
  names_owned = 1;
  static bool watching;
  if (watching)
    return;
  watching = true;
  atexit(remove_lasting_names);
  struct sigaction action = {};
  action.sa_handler = remove_lasting_and_die;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old_action;
    if (sigaction(signal_number, &action, &old_action) == 0 &&
        old_action.sa_handler == SIG_IGN)
      (void)sigaction(signal_number, &old_action, nullptr);
  }
}

void pending_forget_names() {
  names_owned = 0;
}

// ---- the record ----

// Field by field: the two statuses are read only once written, and are
// most of the record's bytes.
void pending_init(PendingFile *p, DestDir *dir, const char *base) {
  p->dir = dir;
  p->base = base;
  p->fd = -1;
  p->temp[0] = '\0';
  p->identified = false;
  p->replacing = false;
  p->may_free_old = false;
  p->backup = nullptr;
  p->backup_renamed = false;
  p->prior[0] = '\0';
  p->strip_fd = -1;
  p->strip_dir[0] = '\0';
}

int pending_lookup(const PendingFile *p, struct stat *st) {
  if (p->dir->fd == -1) {
    errno = p->dir->open_errno;
    return -1;
  }
  return fstatat(p->dir->fd, p->base, st, AT_SYMLINK_NOFOLLOW);
}

int pending_open_old(const PendingFile *p, int flags) {
  if (p->dir->fd == -1) {
    errno = p->dir->open_errno;
    return -1;
  }
  return move_fd_above_stdio(
      openat(p->dir->fd, p->base, flags | O_NOFOLLOW | O_CLOEXEC));
}

// ---- the unnamed file ----

// Set once the kernel or the file system has refused unnamed files.
static bool unnamed_files_refused;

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

// Links the open file FD as NAME in TO_FD.  0, or -1 with errno set.
static int link_open_file(int fd, int to_fd, const char *name) {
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

// Records the file P has just made with MODE and LINKS links.  The first
// file of a directory is asked for its status (fstat), and tells what every
// file made there shares: its device, block size and group.  Every later
// one has its status from that without asking.  0, or -1 with errno set.
static int made(PendingFile *p, mode_t mode, nlink_t links) {
  DestDir *d = p->dir;
  p->identified = false;
  struct stat *st = &p->status;
  if (!d->learnt) {
    if (pending_identify(p) != 0)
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
  return 0;
}

// The new file is made unnamed in the destination directory: nobody can
// open, rename or replace it while it is written, and a run killed then
// leaves nothing (one openat).  Only where that is refused does it get a
// name there, the one name another user could rename: mode 0600, made
// exclusively, used through its descriptor alone, removed at exit and on
// the signals that end a build (the handlers cost four calls once a run).
int pending_create(PendingFile *p, mode_t mode) {
  int dir_fd = p->dir->fd;
  if (dir_fd == -1) {
    errno = p->dir->open_errno;
    return -1;
  }
  if (!unnamed_files_refused && unnamed_files_linkable()) {
    p->fd = move_fd_above_stdio(
        openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (p->fd >= 0)
      return made(p, mode, 0);
    // EISDIR and EINVAL: a kernel that does not know the flag; EOPNOTSUPP:
    // a file system that cannot keep unnamed files.  Anything else is the
    // real answer.
    if (errno == EISDIR || errno == EINVAL)
      unnamed_files_refused = true;
    else if (errno != EOPNOTSUPP)
      return -1;
  }
  // A named temporary, which nobody else may read while it is written.
  watch(p);
  char name[DOT_NAME_SIZE];
  int fd = make_fresh(name, [&](const char *n) {
    return move_fd_above_stdio(
        openat(dir_fd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               mode & 0600));
  });
  if (fd < 0)
    return -1;
  p->fd = fd;
  set_name(p->temp, name);
  return made(p, mode & 0600, 1);
}

int pending_identify(PendingFile *p) {
  if (p->identified)
    return 0;
  if (fstat(p->fd, &p->status) != 0)
    return -1;
  p->identified = true;
  return 0;
}

// Whether D refuses to let this process replace OLD there: an append-only
// directory takes no removal or rename at all, and a sticky one none of
// another user's file unless the directory is ours or we own all files.
// Found before the new file is made, so that nothing is left there for
// good; asked of the directory once.
static bool replacing_refused(DestDir *d, const struct stat *old) {
  if (d->refuses < 0) {
    struct statx st;
    d->refuses = REFUSES_NOTHING;
    if (statx(d->fd, d->fd == AT_FDCWD ? "." : "", AT_EMPTY_PATH,
              STATX_MODE | STATX_UID, &st) == 0) {
      if (st.stx_attributes & STATX_ATTR_APPEND)
        d->refuses = REFUSES_ALL;
      else if ((st.stx_mode & S_ISVTX) != 0 && st.stx_uid != effective_uid())
        d->refuses = REFUSES_OTHERS;
    }
  }
  if (d->refuses == REFUSES_OTHERS && old != nullptr &&
      old->st_uid != effective_uid() && !has_capability(CAP_FOWNER))
    return true;
  return d->refuses == REFUSES_ALL;
}

int pending_replaces(PendingFile *p, const struct stat *old, bool may_free) {
  p->replacing = true;
  p->may_free_old = may_free;
  p->old_status = *old;
  if (replacing_refused(p->dir, old)) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

void pending_discard(PendingFile *p) {
  int saved_errno = errno;
  if (p->temp[0] != '\0') {
    remove_own(p->dir->fd, p->temp, p->fd);
    p->temp[0] = '\0';
  }
  if (p->fd >= 0)
    close(p->fd);
  p->fd = -1;
  errno = saved_errno;
}

// ---- room ----

// The bytes the copy of a regular source of status S takes.
static uint64_t room_needed(const struct stat *s) {
  uint64_t needed = static_cast<uint64_t>(s->st_blocks) * 512;
  if (needed < static_cast<uint64_t>(s->st_size) && s->st_blocks == 0)
    needed = static_cast<uint64_t>(s->st_size); // data kept in the inode
  return needed;
}

// The bytes that removing the old file of status D gives back: only the
// last link of a regular file gives its blocks back.
static uint64_t room_freed(const struct stat *d) {
  return S_ISREG(d->st_mode) && d->st_nlink == 1
             ? static_cast<uint64_t>(d->st_blocks) * 512
             : 0;
}

// Removing the old file to make room is a removal by name in a directory
// others may write, and the old data is gone when the second copy fails
// too: it is done only when the room is known to be missing beside the old
// file and known to be there in its place.
int pending_make_room(PendingFile *p, const struct stat *s) {
  int saved_errno = errno;
  bool may = p->replacing && p->may_free_old && S_ISREG(s->st_mode);
  p->may_free_old = false;
  FreeSpace room;
  struct stat now;
  // The blocks kept back for privileged processes are not counted even for
  // them: some file systems count blocks there that no file may take.
  if (may && free_space_of(p->dir->fd, false, effective_uid(), getegid(),
                           &room) == 0) {
    const struct stat *old = &p->old_status;
    uint64_t needed = room_needed(s);
    if (needed > free_space_after(&room, old, 0) &&
        needed <= free_space_after(&room, old, room_freed(old))) {
      // ENOENT: gone since it was examined, which is as good as removed.
      if (pending_lookup(p, &now) != 0 && errno == ENOENT) {
        p->replacing = false;
        return 0;
      }
      if (same_file(&now, old) && unlinkat(p->dir->fd, p->base, 0) == 0) {
        p->replacing = false;
        return 0;
      }
    }
  }
  errno = saved_errno;
  return -1;
}

// ---- backups ----

// Links the old file as NAME, which exists: by a fresh dot-name exchanged
// with it, so that NAME never stops holding a file and the older backup it
// held is kept under the dot-name until the new file is placed (a failed
// run puts it back).  Where NAME already holds the old file, nothing is
// made and *MADE is false.
static int link_over(PendingFile *p, const char *name, bool *made) {
  int dir_fd = p->dir->fd;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(&st, &p->old_status)) {
    *made = false;
    return 0;
  }
  char dot[DOT_NAME_SIZE];
  if (make_fresh(dot, [&](const char *n) {
        return linkat(dir_fd, p->base, dir_fd, n, 0);
      }) != 0)
    return -1;
  watch(p);
  if (renameat2(dir_fd, dot, dir_fd, name, RENAME_EXCHANGE) == 0) {
    set_name(p->prior, dot);
    return 0;
  }
  // EINVAL: a file system that cannot exchange; the older backup goes.
  if (errno == EINVAL && renameat(dir_fd, dot, dir_fd, name) == 0)
    return 0;
  int saved_errno = errno;
  remove_own(dir_fd, dot, -1);
  errno = saved_errno;
  return -1;
}

int pending_back_up(PendingFile *p, const struct stat *old,
                    const char *destination, const char *backup) {
  // The backup name begins with DESTINATION's directory part: the rest is
  // its whole name relative to the directory, slashes and all.
  size_t prefix = strlen(destination) - strlen(p->base);
  REQUIRE(strncmp(destination, backup, prefix) == 0,
          "strncmp(destination, backup, prefix) == 0");
  const char *name = backup + prefix;
  int dir_fd = p->dir->fd;
  if (dir_fd == -1) {
    errno = p->dir->open_errno;
    return -1;
  }
  if (strcmp(name, p->base) == 0) {
    errno = EEXIST; // the file itself: no second copy of the old data
    return -1;
  }
  if (replacing_refused(p->dir, nullptr)) {
    errno = EPERM; // the backup could never be taken away again
    return -1;
  }
  p->old_status = *old;
  bool made = true;
  if (linkat(dir_fd, p->base, dir_fd, name, 0) == 0 ||
      (errno == EEXIST && link_over(p, name, &made) == 0)) {
    p->replacing = true;
  } else if (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) {
    // No (further) hard link can be made here.
    if (renameat(dir_fd, p->base, dir_fd, name) != 0)
      return -1;
    p->backup_renamed = true;
  } else {
    return -1;
  }
  if (made)
    p->backup = checked_strdup(name);
  return 0;
}

int pending_undo_backup(PendingFile *p) {
  if (p->backup == nullptr)
    return 0;
  int dir_fd = p->dir->fd;
  int result = 0;
  if (p->backup_renamed) {
    // Whatever took the name meanwhile is not removed for it.
    result = renameat2(dir_fd, p->backup, dir_fd, p->base, RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) // a file system without the flag
      result = renameat(dir_fd, p->backup, dir_fd, p->base);
  } else if (p->prior[0] != '\0') {
    // The older backup comes back over the link made of the old file.
    result = renameat(dir_fd, p->prior, dir_fd, p->backup);
    if (result == 0)
      p->prior[0] = '\0';
  } else {
    struct stat st;
    if (fstatat(dir_fd, p->backup, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(&st, &p->old_status))
      result = unlinkat(dir_fd, p->backup, 0);
  }
  if (result == 0) {
    free(p->backup);
    p->backup = nullptr;
  }
  return result;
}

// ---- the strip directory ----

// Whether the directory FD is the one just made: this user's, mode 0700 and
// empty.  Another could have been renamed over the name since the making.
static bool is_fresh_private_dir(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != effective_uid() || (st.st_mode & 07777) != 0700 ||
      st.st_nlink != 2)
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

// The strip program needs a name for the file, and may write, replace or
// remove what has it: in the destination directory itself another user
// could put anything under that name.  A private directory made for this
// run, checked through its descriptor before use, is the one place where
// the name is this user's alone (mkdirat, openat, fstat, getdents64,
// linkat, close; afterwards openat, fstat, renameat, unlinkat, rmdir,
// close): made only for -s.
int pending_strip_begin(PendingFile *p, bool *close_failed) {
  *close_failed = false;
  int dir_fd = p->dir->fd;
  watch(p);
  char name[DOT_NAME_SIZE];
  if (make_fresh(name,
                 [&](const char *n) { return mkdirat(dir_fd, n, 0700); }) != 0)
    return -1;
  set_name(p->strip_dir, name);
  UniqueFd fd{move_fd_above_stdio(
      openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (fd.fd < 0 || !is_fresh_private_dir(fd.fd)) {
    // Not the one made: that one is elsewhere now, and this is not ours.
    p->strip_dir[0] = '\0';
    if (fd.fd >= 0)
      errno = EEXIST;
    return -1;
  }
  p->strip_fd = fd.release();
  // Linked from the descriptor, never moved by its name: the temporary's
  // name may hold another file by now.
  if (link_open_file(p->fd, p->strip_fd, p->base) != 0)
    return -1;
  if (p->temp[0] != '\0') {
    remove_own(dir_fd, p->temp, p->fd);
    p->temp[0] = '\0';
  }
  int written_fd = p->fd;
  p->fd = -1;
  if (close(written_fd) != 0) {
    *close_failed = true;
    return -1;
  }
  return 0;
}

int pending_strip_end(PendingFile *p) {
  UniqueFd fd{move_fd_above_stdio(openat(
      p->strip_fd, p->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))};
  if (fd.fd < 0)
    return -1;
  struct stat st;
  if (fstat(fd.fd, &st) != 0)
    return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != effective_uid()) {
    errno = EPERM; // not a file the program made for this user
    return -1;
  }
  p->status = st;
  p->identified = true;
  p->fd = fd.release();
  return 0;
}

// Empties the strip directory FD of what the program left there.
static void clear_strip_dir(int fd) {
  DirStream dir(fdopendir(dup_above_stdio(fd)));
  if (dir.dir == nullptr)
    return;
  rewinddir(dir.dir);
  while (struct dirent *e = readdir(dir.dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      (void)unlinkat(fd, e->d_name, 0);
}

// ---- placing ----

// Links the open unnamed file of P as a fresh dot-name, closes it, and
// renames the dot-name over BASE: the name holds the old file or the new
// one, never a partial one, since a link cannot replace a name and a rename
// needs a name to move (one call more than a new name: the renameat).
static int place_over(PendingFile *p, PlaceFailure *failed) {
  int dir_fd = p->dir->fd;
  char dot[DOT_NAME_SIZE];
  *failed = PLACE_NAMING;
  if (make_fresh(dot, [&](const char *n) {
        return link_open_file(p->fd, dir_fd, n);
      }) != 0)
    return -1;
  int fd = p->fd;
  p->fd = -1;
  *failed = PLACE_CLOSING;
  if (close(fd) == 0) {
    *failed = PLACE_REPLACING;
    if (renameat(dir_fd, dot, dir_fd, p->base) == 0)
      return 0;
  }
  int saved_errno = errno;
  remove_own(dir_fd, dot, -1); // it lived between adjacent calls
  errno = saved_errno;
  return -1;
}

// Closes the new file of P, which has a name: its temporary, or BASE in the
// strip directory; then renames that into place.
static int place_named(PendingFile *p, PlaceFailure *failed) {
  int fd = p->fd;
  p->fd = -1;
  if (close(fd) != 0) {
    *failed = PLACE_CLOSING;
    return -1;
  }
  *failed = PLACE_REPLACING;
  bool stripped = p->strip_fd >= 0;
  if (renameat(stripped ? p->strip_fd : p->dir->fd,
               stripped ? p->base : p->temp, p->dir->fd, p->base) != 0)
    return -1;
  p->temp[0] = '\0';
  return 0;
}

// pending_place: the new file goes where BASE is by the first means that
// applies.
static int place(PendingFile *p, PlaceFailure *failed) {
  if (p->strip_fd >= 0 || p->temp[0] != '\0')
    return place_named(p, failed);
  if (p->replacing)
    return place_over(p, failed);
  int dir_fd = p->dir->fd;
  *failed = PLACE_NAMING;
  // Where the close may still report a write error, the file placed then
  // has to be told from whatever took its name since.
  if ((!p->identified && close_may_fail(p->dir) && pending_identify(p) != 0) ||
      link_open_file(p->fd, dir_fd, p->base) != 0)
    // EEXIST: a file came by that name meanwhile, and is replaced as an
    // old one would be.
    return errno == EEXIST ? place_over(p, failed) : -1;
  int fd = p->fd;
  p->fd = -1;
  if (close(fd) == 0)
    return 0;
  // A delayed write error: what the name now holds may not be what was
  // written, and there was nothing there before.
  int saved_errno = errno;
  *failed = PLACE_CLOSING;
  struct stat placed;
  if (fstatat(dir_fd, p->base, &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(&placed, &p->status))
    (void)unlinkat(dir_fd, p->base, 0);
  errno = saved_errno;
  return -1;
}

int pending_place(PendingFile *p, PlaceFailure *failed) {
  if (place(p, failed) != 0)
    return -1;
  // Once the new file has the name, the backup may hold the only link of
  // the old data: nothing undoes it any more.
  free(p->backup);
  p->backup = nullptr;
  return 0;
}

// pending_end where something is left to take away.  Apart, so that the
// usual end, a file placed, pays for a few tests and not for this frame.
[[gnu::noinline]] static void take_away(PendingFile *p) {
  int saved_errno = errno;
  pending_discard(p);
  if (p->strip_fd >= 0) {
    // Nothing is left under BASE once placed; what the program left goes.
    (void)unlinkat(p->strip_fd, p->base, 0);
    if (unlinkat(p->dir->fd, p->strip_dir, AT_REMOVEDIR) != 0 &&
        errno == ENOTEMPTY) {
      clear_strip_dir(p->strip_fd);
      (void)unlinkat(p->dir->fd, p->strip_dir, AT_REMOVEDIR);
    }
    p->strip_dir[0] = '\0';
    close(p->strip_fd);
    p->strip_fd = -1;
  }
  if (p->prior[0] != '\0') {
    // The new file is placed, or given up with the backup kept: the older
    // backup is replaced for good.
    (void)unlinkat(p->dir->fd, p->prior, 0);
    p->prior[0] = '\0';
  }
  free(p->backup);
  p->backup = nullptr;
  if (watched == p)
    watched = nullptr;
  errno = saved_errno;
}

void pending_end(PendingFile *p) {
  if (p->fd < 0 && p->temp[0] == '\0' && p->strip_fd < 0 &&
      p->prior[0] == '\0' && p->backup == nullptr) {
    if (watched == p)
      watched = nullptr;
    return;
  }
  take_away(p);
}
