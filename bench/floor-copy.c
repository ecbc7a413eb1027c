/* floor-copy: the least a copy of one regular file can do, as the floor
 * that bench/copy measures the copy engine against.
 *
 *   floor-copy plain SOURCE DEST
 *       open the source, fstat both, create DEST exclusively with mode 0600,
 *       read and write through a buffer sized as the engine sizes its
 *       buffer when it makes no holes, close both.
 *   floor-copy clone SOURCE DEST
 *       the same, but the data is cloned with one FICLONE request.
 *   floor-copy kernel SOURCE DEST
 *       the same, but the kernel copies the data: copy_file_range until it
 *       reports the end.
 *   floor-copy rw-32k|rw-128k|rw-1m SOURCE DEST
 *       as plain, through a buffer of 32 KiB, 128 KiB or 1 MiB.
 *   floor-copy sendfile SOURCE DEST
 *       the same, but sendfile moves the data until it reports the end.
 *   floor-copy splice SOURCE DEST
 *       the same, but the data goes through a pipe of 1 MiB with splice.
 *   floor-copy seek-data SOURCE DEST
 *       the same, but only the data regions that SEEK_DATA and SEEK_HOLE
 *       find are read and written, and the length is set by ftruncate, so
 *       the holes stay holes.
 *   floor-copy make-sparse FILE SIZE LENGTH OFFSET...
 *       makes FILE SIZE bytes long with nothing allocated, then writes
 *       LENGTH bytes of non-zero data at each OFFSET.
 *
 * Exit status 0 on success, 1 after a message on standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what, const char *name) {
  fprintf(stderr, "floor-copy: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

/* Whether a call that returned N is to be made again: an interrupted one
 * is; any other failure (WHAT NAME) ends the program. */
static int interrupted(ssize_t n, const char *what, const char *name) {
  if (n >= 0)
    return 0;
  if (errno != EINTR)
    die(what, name);
  return 1;
}

/* The engine's block size of a file: st_blksize within [32 KiB, 512 MiB],
 * else 32 KiB. */
static size_t io_block_size(const struct stat *st) {
  if (st->st_blksize >= 32768 && st->st_blksize <= 536870912)
    return (size_t)st->st_blksize;
  return 32768;
}

static uint32_t gcd32(uint32_t a, uint32_t b) {
  while (b != 0) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

/* The engine's buffer size when no holes are made: the least common
 * multiple of both block sizes, raised from the destination's block size
 * (or a small source's size + 1) to a multiple of it. */
static size_t plain_buffer_size(const struct stat *src, const struct stat *dst,
                                size_t alignment) {
  size_t limit = 2147483644 - alignment;
  size_t a = io_block_size(src), b = io_block_size(dst);
  uint32_t g = gcd32((uint32_t)a, (uint32_t)b);
  uint32_t lcm = (uint32_t)(a / g) * (uint32_t)b;
  size_t l = lcm <= limit && lcm / b == a / g ? lcm : (a < limit ? a : limit);
  uint32_t n = (uint32_t)b;
  if (S_ISREG(src->st_mode) && src->st_size < (off_t)n)
    n = (uint32_t)src->st_size + 1;
  uint32_t rounded = n + ((uint32_t)l - n % (uint32_t)l) % (uint32_t)l;
  if (rounded == 0 || rounded > limit)
    return l;
  return rounded;
}

/* A buffer of SIZE bytes aligned to ALIGNMENT, allocated as the engine
 * allocates its own. */
static char *aligned_buffer(size_t size, size_t alignment) {
  char *raw = malloc(size + alignment + 3);
  if (raw == NULL) {
    fprintf(stderr, "floor-copy: memory exhausted\n");
    exit(1);
  }
  uintptr_t address = (uintptr_t)raw;
  return raw + (alignment - address % alignment) % alignment;
}

static void write_all(int fd, const char *buffer, size_t count,
                      const char *name) {
  while (count > 0) {
    ssize_t n = write(fd, buffer, count);
    if (interrupted(n, "writing", name))
      continue;
    buffer += n;
    count -= (size_t)n;
  }
}

/* Copies COUNT bytes at OFFSET of SOURCE_FD to the same offset of DEST_FD. */
static void copy_range(int source_fd, int dest_fd, char *buffer,
                       size_t buffer_size, off_t offset, off_t count,
                       const char *source, const char *dest) {
  while (count > 0) {
    size_t want = count < (off_t)buffer_size ? (size_t)count : buffer_size;
    ssize_t n = pread(source_fd, buffer, want, offset);
    if (interrupted(n, "reading", source))
      continue;
    if (n == 0)
      return; /* the file shrank under us */
    for (size_t done = 0; done < (size_t)n;) {
      ssize_t w = pwrite(dest_fd, buffer + done, (size_t)n - done,
                         offset + (off_t)done);
      if (interrupted(w, "writing", dest))
        continue;
      done += (size_t)w;
    }
    offset += n;
    count -= n;
  }
}

enum {
  COPY_PLAIN,
  COPY_SEEK_DATA,
  COPY_CLONE,
  COPY_KERNEL,
  COPY_SENDFILE,
  COPY_SPLICE,
  /* read and write through a buffer of COPY_RW + its size in bytes */
  COPY_RW
};

/* Reads and writes through a buffer of SIZE bytes until the end. */
static void copy_through(int source_fd, int dest_fd, size_t size,
                         size_t alignment, const char *source,
                         const char *dest) {
  char *buffer = aligned_buffer(size, alignment);
  for (;;) {
    ssize_t n = read(source_fd, buffer, size);
    if (interrupted(n, "reading", source))
      continue;
    if (n == 0)
      break;
    write_all(dest_fd, buffer, (size_t)n, dest);
  }
}

/* Moves everything through a pipe with splice. */
static void copy_spliced(int source_fd, int dest_fd, const char *source,
                         const char *dest) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    die("making a pipe for", dest);
  int size = fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  if (size < 0)
    size = 65536;
  for (;;) {
    ssize_t n =
        splice(source_fd, NULL, pipe_fds[1], NULL, (size_t)size, SPLICE_F_MOVE);
    if (interrupted(n, "reading", source))
      continue;
    if (n == 0)
      break;
    while (n > 0) {
      ssize_t w =
          splice(pipe_fds[0], NULL, dest_fd, NULL, (size_t)n, SPLICE_F_MOVE);
      if (interrupted(w, "writing", dest))
        continue;
      n -= w;
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

static int copy_file(const char *source, const char *dest, int how) {
  int source_fd = open(source, O_RDONLY);
  if (source_fd < 0)
    die("opening", source);
  struct stat source_st, dest_st;
  if (fstat(source_fd, &source_st) != 0)
    die("examining", source);
  int dest_fd = open(dest, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (dest_fd < 0)
    die("creating", dest);
  if (fstat(dest_fd, &dest_st) != 0)
    die("examining", dest);

  size_t alignment = (size_t)getpagesize();
  if (how == COPY_CLONE) {
    if (ioctl(dest_fd, FICLONE, source_fd) != 0)
      die("cloning", dest);
  } else if (how == COPY_KERNEL) {
    for (;;) {
      ssize_t n =
          copy_file_range(source_fd, NULL, dest_fd, NULL, 0x7ffff000, 0);
      if (interrupted(n, "copying to", dest))
        continue;
      if (n == 0)
        break;
    }
  } else if (how == COPY_SENDFILE) {
    for (;;) {
      ssize_t n = sendfile(dest_fd, source_fd, NULL, 0x7ffff000);
      if (interrupted(n, "copying to", dest))
        continue;
      if (n == 0)
        break;
    }
  } else if (how == COPY_SPLICE) {
    copy_spliced(source_fd, dest_fd, source, dest);
  } else if (how == COPY_PLAIN) {
    copy_through(source_fd, dest_fd,
                 plain_buffer_size(&source_st, &dest_st, alignment), alignment,
                 source, dest);
  } else if (how > COPY_RW) {
    copy_through(source_fd, dest_fd, (size_t)(how - COPY_RW), alignment, source,
                 dest);
  } else {
    /* The engine reads a sparse source in blocks of the destination. */
    size_t size = io_block_size(&dest_st);
    char *buffer = aligned_buffer(size, alignment);
    off_t position = 0;
    for (;;) {
      off_t data = lseek(source_fd, position, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO)
          break; /* no data after position */
        die("seeking in", source);
      }
      off_t hole = lseek(source_fd, data, SEEK_HOLE);
      if (hole < 0)
        die("seeking in", source);
      copy_range(source_fd, dest_fd, buffer, size, data, hole - data, source,
                 dest);
      position = hole;
    }
    if (ftruncate(dest_fd, source_st.st_size) != 0)
      die("extending", dest);
  }
  if (close(dest_fd) != 0)
    die("closing", dest);
  if (close(source_fd) != 0)
    die("closing", source);
  return 0;
}

static off_t parse_size(const char *text) {
  char *end;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value > INT64_MAX) {
    fprintf(stderr, "floor-copy: bad number %s\n", text);
    exit(1);
  }
  return (off_t)value;
}

static int make_sparse(const char *name, off_t size, off_t length,
                       char *const *offsets, int count) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    die("creating", name);
  if (ftruncate(fd, size) != 0)
    die("sizing", name);
  char *data = malloc((size_t)length);
  if (data == NULL) {
    fprintf(stderr, "floor-copy: memory exhausted\n");
    return 1;
  }
  uint32_t state = 2463534242u;
  for (off_t i = 0; i < length; i++) {
    /* Non-zero bytes, so no part of a region could pass for a hole. */
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data[i] = (char)((state % 255) + 1);
  }
  for (int i = 0; i < count; i++) {
    off_t offset = parse_size(offsets[i]);
    if (pwrite(fd, data, (size_t)length, offset) != (ssize_t)length)
      die("writing", name);
  }
  if (close(fd) != 0)
    die("closing", name);
  free(data);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "plain") == 0)
    return copy_file(argv[2], argv[3], COPY_PLAIN);
  if (argc == 4 && strcmp(argv[1], "seek-data") == 0)
    return copy_file(argv[2], argv[3], COPY_SEEK_DATA);
  if (argc == 4 && strcmp(argv[1], "clone") == 0)
    return copy_file(argv[2], argv[3], COPY_CLONE);
  if (argc == 4 && strcmp(argv[1], "kernel") == 0)
    return copy_file(argv[2], argv[3], COPY_KERNEL);
  if (argc == 4 && strcmp(argv[1], "sendfile") == 0)
    return copy_file(argv[2], argv[3], COPY_SENDFILE);
  if (argc == 4 && strcmp(argv[1], "splice") == 0)
    return copy_file(argv[2], argv[3], COPY_SPLICE);
  if (argc == 4 && strcmp(argv[1], "rw-32k") == 0)
    return copy_file(argv[2], argv[3], COPY_RW + 32768);
  if (argc == 4 && strcmp(argv[1], "rw-128k") == 0)
    return copy_file(argv[2], argv[3], COPY_RW + 131072);
  if (argc == 4 && strcmp(argv[1], "rw-1m") == 0)
    return copy_file(argv[2], argv[3], COPY_RW + 1048576);
  if (argc >= 6 && strcmp(argv[1], "make-sparse") == 0)
    return make_sparse(argv[2], parse_size(argv[3]), parse_size(argv[4]),
                       argv + 5, argc - 5);
  fprintf(stderr,
          "usage: floor-copy plain|seek-data|clone|kernel|sendfile|splice"
          "|rw-32k|rw-128k|rw-1m SOURCE DEST\n"
          "       floor-copy make-sparse FILE SIZE LENGTH OFFSET...\n");
  return 1;
}
