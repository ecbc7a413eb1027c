#include "descriptor.h"

#include <errno.h>
#include <fcntl.h>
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
    if (result == nullptr)
      close(new_fd);
  }
  closedir(dir);
  errno = saved_errno;
  return result;
}
