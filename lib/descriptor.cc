/*
 * Opens files and directories so that the descriptor handed back lies above 2, and closes things
 * without disturbing errno. The opening functions accept whatever number the kernel picks,
 * duplicate a low one upward, and only then close the original, so the low number cannot be picked
 * again.
 */
#include "descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

void close_keeping_errno(int fd) {
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
}

DirStream::~DirStream() {
  if (dir != nullptr) {
    int saved_errno = errno;
    closedir(dir);
    errno = saved_errno;
  }
}

const char *proc_fd_name(int fd, char (&name)[PROC_FD_NAME_SIZE]) {
  static const char prefix[] = "/proc/self/fd/";
  memcpy(name, prefix, sizeof prefix - 1);
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  // Digits come out last first and are copied back in reverse: 123 is stored as 3, 2, 1. Testing
  // at the end gives 0 its one digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char *out = name + sizeof prefix - 1;
  while (count > 0)
    *out++ = digits[--count];
  *out = '\0';
  return name;
}

int open_above_stdio(const char *name, int flags, mode_t mode) {
  int fd = (flags & O_CREAT) ? open(name, flags, mode) : open(name, flags);
  return move_fd_above_stdio(fd);
}

int move_fd_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  // A low descriptor would be taken for a standard stream by whatever later
  // writes to it or runs with it.
  int moved = dup_above_stdio(fd);
  close_keeping_errno(fd);
  return moved;
}

int dup_above_stdio(int fd) {
  return fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
}

DIR *open_dir_above_stdio(const char *name) {
  DIR *dir = opendir(name);
  if (dir == nullptr)
    return nullptr;
  int fd = dirfd(dir);
  if (fd < 0 || fd > STDERR_FILENO)
    return dir;
  DIR *result = nullptr;
  int new_fd = dup_above_stdio(fd);
  int saved_errno = errno;
  if (new_fd >= 0) {
    result = fdopendir(new_fd);
    saved_errno = errno;
    // fdopendir takes new_fd over only when it succeeds; after a failure it is still ours to
    // close.
    if (result == nullptr)
      close(new_fd);
  }
  closedir(dir);
  errno = saved_errno;
  return result;
}
