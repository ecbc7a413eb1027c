#include "block-compare.h"

#include <errno.h>
#include <string.h>

#include "full-io.h"

// The unit in which the files are compared.
static const size_t compare_block = 4096;

// Scratch space of every comparison; comparisons never overlap.  Most
// files compared are small: they are read a block a call into one page
// each.  What is longer than the first chunk goes on a chunk a call, in
// larger buffers whose pages are paid for only by such files.  Measured
// (install -C of an identical file, CPU against blocks alone): chunks of
// 16 KiB cost the same at 128 KiB, 0.88 at 1 MiB and 0.65 at 10 MiB;
// chunks of 64 KiB cost 1.08, 0.92 and 0.59, their pages outweighing the
// calls saved below a few MiB.
static const size_t chunk = 4 * compare_block;
static char source_block[compare_block], dest_block[compare_block];
static char source_chunk[chunk], dest_chunk[chunk];

// Reads up to COUNT bytes of FD into BUFFER as read_fully does, into
// *COUNT_READ.  False when a read failed: the bytes after the failure are
// unknown, so the files cannot be called the same, and the copy reads them
// again and reports what still fails.
static bool read_piece(int fd, char *buffer, size_t count, size_t *count_read) {
  *count_read = read_fully(fd, buffer, count);
  // Short of the count: the end of the file (errno 0) or a failure.
  return *count_read == count || errno == 0;
}

// Compares the next COUNT bytes (whole blocks) of the two files through
// the buffers given; *SOURCE_ENDED tells whether the source ended there.
// False when they differ or a read failed.
static bool same_piece(int source_fd, int dest_fd, char *source_buffer,
                       char *dest_buffer, size_t count, bool *source_ended) {
  size_t n;
  if (!read_piece(source_fd, source_buffer, count, &n))
    return false;
  *source_ended = n < count;
  if (n == 0)
    return true;
  // The destination's blocks that these blocks of the source meet, the
  // last one whole: a destination shorter or longer within it differs.
  size_t wanted = (n + compare_block - 1) / compare_block * compare_block;
  size_t dest_n;
  if (!read_piece(dest_fd, dest_buffer, wanted, &dest_n))
    return false;
  return dest_n == n && memcmp(source_buffer, dest_buffer, n) == 0;
}

bool rest_reads_same(int source_fd, int dest_fd) {
  bool ended = false;
  for (size_t at = 0; at < chunk && !ended; at += compare_block) {
    if (!same_piece(source_fd, dest_fd, source_block, dest_block, compare_block,
                    &ended))
      return false;
  }
  while (!ended) {
    if (!same_piece(source_fd, dest_fd, source_chunk, dest_chunk, chunk,
                    &ended))
      return false;
  }
  return true;
}
