#include "full-io.h"

#include <errno.h>
#include <unistd.h>

// One call of TRANSFER (read or write), repeated on EINTR.
template <typename Buffer>
static ssize_t transfer_retrying(ssize_t (*transfer)(int, Buffer, size_t),
                                 int fd, Buffer buffer, size_t count) {
  for (;;) {
    ssize_t n = transfer(fd, buffer, count);
    if (n >= 0)
      return n;
    if (errno == EINTR)
      continue;
    // Some kernels refuse counts that do not fit in an int; the smaller
    // count is tried once, and its own EINVAL is a real failure.
    if (errno == EINVAL && count > LARGEST_IO_COUNT) {
      count = LARGEST_IO_COUNT;
      continue;
    }
    return -1;
  }
}

ssize_t read_retrying(int fd, void *buffer, size_t count) {
  return transfer_retrying(read, fd, buffer, count);
}

ssize_t write_retrying(int fd, const void *buffer, size_t count) {
  return transfer_retrying(write, fd, buffer, count);
}

size_t read_fully(int fd, void *buffer, size_t count) {
  char *p = static_cast<char *>(buffer);
  size_t total = 0;
  while (total < count) {
    ssize_t n = read_retrying(fd, p + total, count - total);
    if (n < 0)
      break;
    if (n == 0) {
      errno = 0; // end of file, not an error
      break;
    }
    total += n;
  }
  return total;
}

size_t write_fully(int fd, const void *buffer, size_t count) {
  const char *p = static_cast<const char *>(buffer);
  size_t total = 0;
  while (total < count) {
    ssize_t n = write_retrying(fd, p + total, count - total);
    if (n < 0)
      break;
    if (n == 0) {
      // Nothing written and no reason given: the device is taken as full.
      errno = ENOSPC;
      break;
    }
    total += n;
  }
  return total;
}
