#include "data-blocks.h"

#include <errno.h>
#include <error.h>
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

// True when the N bytes at BUFFER are all zero.  A non-zero sentinel stored
// just past the data ends the word loop without a length check; the buffer
// is word-aligned and has a spare word for it.
static bool block_is_all_zero(char *buffer, size_t n) {
  buffer[n] = 1;
  const char *p = buffer;
  for (;;) {
    uintptr_t word;
    memcpy(&word, p, sizeof word);
    if (word != 0)
      break;
    p += sizeof word;
  }
  while (*p == 0)
    p++;
  return p == buffer + n;
}

bool copy_data_blocks(int source_fd, int dest_fd, char *buffer,
                      size_t buffer_size, bool make_holes,
                      const char *source_name, const char *dest_name,
                      uint64_t max_read, uint64_t *total_read,
                      bool *last_was_hole) {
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
      error(0, errno, _("writing %s"), quote_name(dest_name));
      return false;
    }
    *last_was_hole = false;
  }
  return true;
}
