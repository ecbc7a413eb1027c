// block-compare: whether the rest of one open file reads the same as the
// rest of another, compared block by block.
#pragma once

// Whether the rest of SOURCE_FD reads the same as the rest of DEST_FD, in
// blocks of 4096 bytes, up to the source's end: each block of the source
// must meet a block of DEST_FD of the same length and bytes, so that a
// destination longer by whole blocks than a source ending on a block's end
// still reads the same.  A read that fails on either makes them differ.
// The first 16 KiB are read a block a call; a longer file then 16 KiB a
// call.  Stops at the first piece that differs; asks neither file for its
// end twice.  Prints nothing.
[[nodiscard]] bool rest_reads_same(int source_fd, int dest_fd);
