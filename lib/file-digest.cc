/*
 * Hashes a descriptor's bytes from offset 0 through one static 64 KiB buffer, so calls must not
 * overlap, or fails with ENOSYS where the library is not built in.
 */
#include "file-digest.h"

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "config.h"

#if HAVE_MD
#include <sha2.h>

bool file_digest_available() {
  return true;
}

// Reused by every digest of the run; digests never overlap.
static uint8_t block[64 * 1024];

int file_sha256_hex(int fd, char hex[SHA256_HEX_SIZE]) {
  SHA2_CTX context;
  SHA256Init(&context);
  off_t offset = 0;
  for (;;) {
    ssize_t count = pread(fd, block, sizeof block, offset);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (count == 0)
      break;
    SHA256Update(&context, block, static_cast<size_t>(count));
    // pread leaves the descriptor's offset alone, so the loop keeps its own; a short read just
    // moves it less.
    offset += count;
  }
  SHA256End(&context, hex);
  return 0;
}

#else // !HAVE_MD

bool file_digest_available() {
  return false;
}

int file_sha256_hex(int, char hex[SHA256_HEX_SIZE]) {
  hex[0] = '\0';
  errno = ENOSYS; // built without the message-digest library
  return -1;
}

#endif
