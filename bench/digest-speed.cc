// digest-speed: a benchmark-only program that reads FILE's SHA-256 through
// install's digest unit COUNT times and prints the throughput in MB/s (10^6
// bytes a second of this process's CPU time, user and system).
//
//   digest-speed FILE COUNT     exit status 0, or 1 after a message

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "file-digest.h"

int main(int argc, char **argv) {
  if (argc != 3 || !file_digest_available()) {
    fprintf(stderr, "usage: digest-speed FILE COUNT (a build with digests)\n");
    return 1;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  long count = atol(argv[2]);
  char hex[SHA256_HEX_SIZE];
  struct timespec start, end;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  for (long i = 0; i < count; i++)
    if (file_sha256_hex(fd, hex) != 0) {
      perror(argv[1]);
      return 1;
    }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                   static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.1f\n", static_cast<double>(st.st_size) *
                       static_cast<double>(count) / seconds / 1e6);
  return 0;
}
