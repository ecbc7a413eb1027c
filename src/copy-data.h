// copy-data: moving a regular file's data from one open descriptor to
// another: by cloning, by the kernel's in-place copy, extent by extent or
// block by block, holes kept as the sparse mode says; and the buffer rules.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

struct CopyOptions;

// Fills the new or emptied file DEST_FD (status *DEST_ST) with the data of
// SOURCE_FD (status *SOURCE_ST, taken when it was opened), both at offset
// 0.  Cloning is tried first unless the options forbid it, or, with
// REFLINK_AUTO and a file without holes, after the kernel's copy (which
// clones by itself where the file system shares extents) moved nothing;
// data regions are moved by the kernel where it can, else through a
// buffer.  True when
// the destination holds the data; false after one diagnostic naming
// SOURCE_NAME or DEST_NAME.  With OUT_OF_ROOM, a write of the data refused
// for lack of space (ENOSPC, EDQUOT) is left to the caller: false with errno
// kept, *OUT_OF_ROOM set and nothing printed.  Both descriptors stay open.
[[nodiscard]] bool
copy_file_data(int source_fd, int dest_fd, const char *source_name,
               const char *dest_name, const CopyOptions *options,
               const struct stat *source_st, const struct stat *dest_st,
               bool *out_of_room = nullptr);

// The block size of the file with status ST as the copy uses it: st_blksize
// when between 32 KiB and 512 MiB, else 32 KiB.
size_t io_block_size(const struct stat *st);

// The least common multiple of the block sizes A and B when it fits LIMIT
// (a 0 counts as absent, 8192 when both are); else the smaller of A and
// LIMIT.
size_t buffer_size_lcm(size_t a, size_t b, size_t limit);

// The size of the copy buffer when no holes are made, from the statuses of
// SOURCE and DEST and the buffer's ALIGNMENT: a multiple of both block
// sizes, just above a small regular source's size.
size_t plain_copy_buffer_size(const struct stat *source,
                              const struct stat *dest, size_t alignment);
