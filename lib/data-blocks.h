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

// Whether the kernel may be asked to move the data (copy_file_range).
enum KernelCopy {
  KERNEL_COPY_TRY,     // ask it; the buffer takes over where it cannot
  KERNEL_COPY_OFF,     // move everything through the buffer
  KERNEL_COPY_REFUSED, // set by copy_data_in_kernel, or by its caller for
                       // file systems that refused before: the kernel
                       // cannot copy between these two files (EXDEV,
                       // EOPNOTSUPP, ENOSYS); the buffer moves the rest
};

// Lets the kernel move up to MAX_READ bytes (UINT64_MAX: no limit) between
// the regular files SOURCE_FD and DEST_FD at their current offsets, adding
// what it moved to *TOTAL_READ.  True when the copy is complete: *TOTAL_READ
// has reached MAX_READ, or the kernel answers zero once it has reached
// TRUSTED_TOTAL (a file may report a size its contents do not have).  False
// when a copy through a buffer has to go on from where the kernel left both
// offsets, so that a failure is met and reported as a read or write: an
// early zero answer keeps *KERNEL; a failure sets it to KERNEL_COPY_OFF, or
// to KERNEL_COPY_REFUSED as described there.  Prints nothing.
// REQUIRES: *KERNEL == KERNEL_COPY_TRY.
[[nodiscard]] bool copy_data_in_kernel(int source_fd, int dest_fd,
                                       KernelCopy *kernel,
                                       uint64_t trusted_total,
                                       uint64_t max_read, uint64_t *total_read);
