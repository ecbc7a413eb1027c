#include "file-digest.h"

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "config.h"

#if HAVE_CRYPTO
// The digest functions of their own, not the library's generic interface:
// linked statically, that brings the library's whole provider machinery,
// whose start costs every run more than a whole install of one file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

// The processor's own SHA-256 instructions where it has them: the library
// asks the processor once, when the program starts.
struct DigestContext {
  SHA256_CTX c;
};

static void digest_init(DigestContext *d) {
  SHA256_Init(&d->c);
}

static void digest_update(DigestContext *d, const uint8_t *data, size_t size) {
  SHA256_Update(&d->c, data, size);
}

// Writes the digest of D as 64 lower-case hexadecimal digits and a null.
static void digest_end(DigestContext *d, char hex[SHA256_HEX_SIZE]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &d->c);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof digest; i++) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[2 * sizeof digest] = '\0';
}

#elif HAVE_MD
#include <sha2.h>

// Portable code, for systems without the library above.
struct DigestContext {
  SHA2_CTX c;
};

static void digest_init(DigestContext *d) {
  SHA256Init(&d->c);
}

static void digest_update(DigestContext *d, const uint8_t *data, size_t size) {
  SHA256Update(&d->c, data, size);
}

static void digest_end(DigestContext *d, char hex[SHA256_HEX_SIZE]) {
  SHA256End(&d->c, hex);
}
#endif

#if HAVE_CRYPTO || HAVE_MD

bool file_digest_available() {
  return true;
}

// Reused by every digest of the run; digests never overlap.
static uint8_t block[128 * 1024];

int file_sha256_hex(int fd, char hex[SHA256_HEX_SIZE]) {
  DigestContext context;
  digest_init(&context);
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
    digest_update(&context, block, static_cast<size_t>(count));
    offset += count;
  }
  digest_end(&context, hex);
  return 0;
}

#else // neither library

bool file_digest_available() {
  return false;
}

int file_sha256_hex(int, char hex[SHA256_HEX_SIZE]) {
  hex[0] = '\0';
  errno = ENOSYS; // built without the message-digest library
  return -1;
}

#endif
