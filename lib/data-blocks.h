// data-blocks: moving file data block by block, turning all-zero blocks into
// holes on request, or letting the kernel move it in place; and writing runs
// of zero bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes COUNT zero bytes at FD's current offset from one shared zero block.
// Returns true when all were written; false with errno set.  Prints nothing.
[[nodiscard]] bool fill_with_zeros(int fd, uint64_t count);

// Copies from SOURCE_FD to DEST_FD, at their current offsets, until end of
// file or until MAX_READ bytes have been read (UINT64_MAX: no limit), one
// read of up to BUFFER_SIZE bytes at a time.  With MAKE_HOLES an all-zero
// block is skipped by seeking DEST_FD forward instead of being written.
// Sets *TOTAL_READ to the bytes read and *LAST_WAS_HOLE to whether the last
// block was skipped; the caller then sets the destination's size.  Returns
// true on success; false after one diagnostic naming SOURCE_NAME (reading)
// or DEST_NAME (writing, seeking).  With OUT_OF_ROOM, a write refused for
// lack of space (ENOSPC, EDQUOT) is left to the caller instead: false with
// errno kept, *OUT_OF_ROOM set, nothing printed.
// REQUIRES: BUFFER_SIZE > 0.
[[nodiscard]] bool copy_data_blocks(int source_fd, int dest_fd, char *buffer,
                                    size_t buffer_size, bool make_holes,
                                    const char *source_name,
                                    const char *dest_name, uint64_t max_read,
                                    uint64_t *total_read, bool *last_was_hole,
                                    bool *out_of_room = nullptr);

// Whether copy_data may ask the kernel to move the data (copy_file_range).
enum KernelCopy {
  KERNEL_COPY_TRY,     // ask it; the buffer takes over where it cannot
  KERNEL_COPY_OFF,     // move everything through the buffer
  KERNEL_COPY_REFUSED, // set by copy_data: the kernel cannot copy between
                       // these two files (EXDEV, EOPNOTSUPP, ENOSYS); the
                       // buffer moved the rest
};

// As copy_data_blocks, but without MAKE_HOLES and with *KERNEL set to
// KERNEL_COPY_TRY the kernel moves the data between the two regular files
// first.  A zero answer of the kernel is taken as the end of the file only
// once TRUSTED_TOTAL bytes have moved (a file may report a size its contents
// do not have); before that, and wherever the kernel fails, the rest goes
// through BUFFER, so that a failure is met and reported as a read or write.
// *KERNEL becomes KERNEL_COPY_OFF after a failure of the kernel's copy, or
// KERNEL_COPY_REFUSED as described there.
// REQUIRES: as copy_data_blocks.
[[nodiscard]] bool copy_data(int source_fd, int dest_fd, char *buffer,
                             size_t buffer_size, bool make_holes,
                             KernelCopy *kernel, uint64_t trusted_total,
                             const char *source_name, const char *dest_name,
                             uint64_t max_read, uint64_t *total_read,
                             bool *last_was_hole, bool *out_of_room = nullptr);
