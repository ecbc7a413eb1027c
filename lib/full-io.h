// full-io: reads and writes that survive interruption and oversized
// requests, and the loops over them that move a whole count.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The largest count passed to the kernel once it has refused a bigger one:
// INT_MAX rounded down to a multiple of 8192.
inline constexpr size_t LARGEST_IO_COUNT = 2147475456;

// One read of up to COUNT bytes into BUFFER, repeated on EINTR and, after an
// EINVAL for a count above LARGEST_IO_COUNT, once with that count.  Returns
// the bytes read (0 at end of file), or -1 with errno set.
[[nodiscard]] ssize_t read_retrying(int fd, void *buffer, size_t count);
// As read_retrying, for one write of up to COUNT bytes from BUFFER.
[[nodiscard]] ssize_t write_retrying(int fd, const void *buffer, size_t count);

// Reads until COUNT bytes are in BUFFER.  Returns the bytes read; less than
// COUNT means end of file (errno 0) or an error (errno from the read).
[[nodiscard]] size_t read_fully(int fd, void *buffer, size_t count);
// Writes the COUNT bytes of BUFFER.  Returns the bytes written; less than
// COUNT means an error (errno from the write, or ENOSPC for a write of 0).
[[nodiscard]] size_t write_fully(int fd, const void *buffer, size_t count);
