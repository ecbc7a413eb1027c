#include "data-blocks.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "full-io.h"
#include "quote.h"
#include "translate.h"

// The source of fill_with_zeros, made on first use and kept until exit.
static const char *zero_block;
static size_t zero_block_size;

static void make_zero_block() {
  zero_block_size = 32768;
  zero_block = static_cast<const char *>(calloc(zero_block_size, 1));
  if (!zero_block) {
    // Without memory for the usual block, a small static one still works;
    // it only costs more writes.
    static const char small_zero_block[1024] = {};
    zero_block = small_zero_block;
    zero_block_size = sizeof small_zero_block;
  }
}

bool fill_with_zeros(int fd, uint64_t count) {
  if (!zero_block)
    make_zero_block();
  while (count > 0) {
    size_t n = std::min<uint64_t>(count, zero_block_size);
    if (write_fully(fd, zero_block, n) != n)
      return false;
    count -= n;
  }
  return true;
}

// True when the N bytes at BUFFER are all zero: the first byte is zero and
// every byte equals the one after it, which the C library compares many
// bytes at a time.
static bool block_is_all_zero(const char *buffer, size_t n) {
  return buffer[0] == 0 && memcmp(buffer, buffer + 1, n - 1) == 0;
}

bool copy_data_blocks(int source_fd, int dest_fd, char *buffer,
                      size_t buffer_size, bool make_holes,
                      const char *source_name, const char *dest_name,
                      uint64_t max_read, uint64_t *total_read,
                      bool *last_was_hole, bool *out_of_room) {
  *last_was_hole = false;
  *total_read = 0;
  while (max_read > 0) {
    ssize_t n =
        read(source_fd, buffer, std::min<uint64_t>(buffer_size, max_read));
    if (n < 0) {
      if (errno == EINTR)
        continue; // interrupted before any data moved
      error(0, errno, _("reading %s"), quote_name(source_name));
      return false;
    }
    if (n == 0)
      return true;
    *total_read += n;
    max_read -= n;

    if (make_holes && block_is_all_zero(buffer, n)) {
      // The hole does not change the size of the file; the caller sets it
      // once the last block was skipped.
      if (lseek(dest_fd, n, SEEK_CUR) < 0) {
        error(0, errno, _("cannot lseek %s"), quote_name(dest_name));
        return false;
      }
      *last_was_hole = true;
      continue;
    }
    if (write_fully(dest_fd, buffer, n) != static_cast<size_t>(n)) {
      if (out_of_room && (errno == ENOSPC || errno == EDQUOT)) {
        *out_of_room = true;
        return false;
      }
      error(0, errno, _("writing %s"), quote_name(dest_name));
      return false;
    }
    *last_was_hole = false;
  }
  return true;
}

// Set once the kernel has said that it has no copy_file_range at all.
static bool kernel_copy_missing;

// The most one copy_file_range call is asked to move: the kernel's own limit
// for one transfer, so that no call is cut short for its size alone.
static const size_t kernel_copy_chunk = 0x7ffff000;

bool copy_data_in_kernel(int source_fd, int dest_fd, KernelCopy *kernel,
                         uint64_t trusted_total, uint64_t max_read,
                         uint64_t *total_read) {
  if (kernel_copy_missing) {
    *kernel = KERNEL_COPY_REFUSED;
    return false;
  }
  while (*total_read < max_read) {
    size_t want = std::min<uint64_t>(max_read - *total_read, kernel_copy_chunk);
    ssize_t n = copy_file_range(source_fd, nullptr, dest_fd, nullptr, want, 0);
    if (n > 0) {
      *total_read += n;
      continue;
    }
    if (n == 0) {
      // Files of /proc and /sys report sizes their contents do not have, and
      // some kernels end the copy at the reported size; a read confirms an
      // end that comes early.
      return *total_read >= trusted_total;
    }
    switch (errno) {
    case EINTR:
      continue; // nothing moved in the interrupted call
    case ENOSYS:
      kernel_copy_missing = true;
      *kernel = KERNEL_COPY_REFUSED;
      return false;
    case EXDEV:      // the two file systems cannot copy between them
    case EOPNOTSUPP: // this file system cannot copy in place
      *kernel = KERNEL_COPY_REFUSED;
      return false;
    default:
      // EINVAL (these files cannot be copied so) and real failures alike:
      // the buffer meets a real failure again, and reports it as a read or
      // a write.
      *kernel = KERNEL_COPY_OFF;
      return false;
    }
  }
  return true;
}
