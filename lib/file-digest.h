// file-digest: the SHA-256 digest of a file's contents, computed by the
// message-digest library when the build has it.
#pragma once

#include <stddef.h>

// The size of a digest written out: 64 hexadecimal digits and a null.
inline constexpr size_t SHA256_HEX_SIZE = 65;

// Whether this build can compute digests at all.
[[nodiscard]] bool file_digest_available();

// Writes to HEX the SHA-256 digest, in lower-case hexadecimal, of the
// contents of FD read from its start (its offset is not used or moved).
// Prints nothing; 0, or -1 with errno set (ENOSYS without the library).
[[nodiscard]] int file_sha256_hex(int fd, char hex[SHA256_HEX_SIZE]);
