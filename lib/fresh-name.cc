#include "fresh-name.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

// Random bytes, 64 names' worth, asked for at once: a run that makes one
// name pays one getrandom, and a run of thousands one per 64 names.
static unsigned char pool[512];
static unsigned pool_used = sizeof pool;

// Fills the pool from the kernel.  Where it has no random source to give
// (no getrandom), the clock and the stack's place stand in: the names then
// differ from one process to the next, and exclusive creation is still what
// keeps them safe, but another user may guess them.
static void refill_pool() {
  ssize_t n;
  do
    n = getrandom(pool, sizeof pool, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof pool)) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    uint64_t state = (static_cast<uint64_t>(t.tv_nsec) << 20) ^
                     static_cast<uint64_t>(t.tv_sec) ^
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&t)) ^
                     0x9E3779B97F4A7C15u;
    for (unsigned i = n > 0 ? static_cast<unsigned>(n) : 0; i < sizeof pool;
         i++) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      pool[i] = static_cast<unsigned char>(state);
    }
  }
  pool_used = 0;
}

void fresh_name(char name[DOT_NAME_SIZE]) {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  if (pool_used + 8 > sizeof pool)
    refill_pool();
  uint64_t bits;
  memcpy(&bits, pool + pool_used, sizeof bits);
  // Each byte serves once: names seen give nothing of the next.
  memset(pool + pool_used, 0, sizeof bits);
  pool_used += sizeof bits;
  memcpy(name, ".fenwood-", 9);
  for (int i = 0; i < 10; i++, bits >>= 6)
    name[9 + i] = letters[bits & 63];
  name[19] = '\0';
}

// Attempts at a fresh name.  With 60 random bits a name, another user can
// neither guess the next name nor take enough of them to use these up.
static constexpr int fresh_attempts = 100;

int make_fresh(char name[DOT_NAME_SIZE], MakeFresh make, void *data) {
  for (int attempt = 0; attempt < fresh_attempts; attempt++) {
    fresh_name(name);
    int result = make(name, data);
    if (result >= 0 || errno != EEXIST)
      return result;
  }
  return -1; // errno is EEXIST
}
