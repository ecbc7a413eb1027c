// descriptor: owning an open descriptor, and opening descriptors above the
// standard streams, where nothing takes them for standard input or output.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <utility>

// Whether the statuses A and B are of one file: the same inode of the same
// device.
inline bool same_inode(const struct stat *a, const struct stat *b) {
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

// close(FD), keeping errno as it was: for descriptors closed on a path that
// already failed, whose close can add nothing to the report.
void close_keeping_errno(int fd);

// Owns one descriptor and closes it on scope exit, keeping errno; decides
// nothing.  A close whose result matters is made explicitly after release().
struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int owned) : fd(owned) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd >= 0)
      close_keeping_errno(fd);
  }
  int release() { return std::exchange(fd, -1); } // the caller closes it now
};

// Owns one directory stream and closes it on scope exit, keeping errno;
// decides nothing.  A close whose result matters is made explicitly after
// release().
struct DirStream {
  DIR *dir = nullptr;
  explicit DirStream(DIR *owned) : dir(owned) {}
  DirStream(const DirStream &) = delete;
  DirStream &operator=(const DirStream &) = delete;
  ~DirStream();
  DIR *release() { return std::exchange(dir, nullptr); } // the caller closes it
};

// open (MODE used only with O_CREAT), the result moved above 2; -1 with errno.
[[nodiscard]] int open_above_stdio(const char *name, int flags, mode_t mode);

// FD when it is not 0, 1 or 2 (also -1); else a duplicate of it at 3 or
// above, FD being closed, or -1 with the duplication's errno.
[[nodiscard]] int move_fd_above_stdio(int fd);

// A duplicate of FD at the lowest free number of at least 3, or -1 with errno.
[[nodiscard]] int dup_above_stdio(int fd);

// Room for the name of a descriptor's /proc/self/fd entry, NUL included.
inline constexpr int PROC_FD_NAME_SIZE = 32;

// Writes "/proc/self/fd/FD" (FD >= 0), the name that leads to what FD is
// open on, into NAME; returns NAME.  Without the C library's formatting,
// which would cost more than the call it names a file for.
const char *proc_fd_name(int fd, char (&name)[PROC_FD_NAME_SIZE]);

// opendir(NAME), with a descriptor that is never 0, 1 or 2; null with errno
// set on failure.
[[nodiscard]] DIR *open_dir_above_stdio(const char *name);
