/* floor-install: the least a safe install into a directory that others may
 * write can do, as the floor that bench/per-file measures install against.
 * It runs the programs' start-up frame (libselinux's check first, as install
 * does), opens the destination's directory once, and for each file:
 *
 *   fstatat the destination (without following it), open the source, make
 *   an unnamed file in the directory (O_TMPFILE, mode 0600), copy_file_range
 *   until the end, fchmod 0644 (and, when SELinux is on, the default
 *   context), then linkat it under its name when there was none, or linkat
 *   it to a fresh dot-name and renameat that over the old file; close both.
 *
 *   floor-install SOURCE DEST           one file to DEST
 *   floor-install -t DIR SOURCE...      each SOURCE under its last component
 *
 * One file to DEST may take, before SOURCE, the options of the patterns of
 * a build's install step that bench/make-install measures:
 *
 *   -k  the checks install makes around the sequence: the destination's
 *       name examined first (is it a directory?), the source opened with
 *       O_NONBLOCK | O_NOCTTY and examined through its descriptor, and the
 *       directory's default access list asked for (getxattr through its
 *       /proc/self/fd entry);
 *   -C  when DEST is a regular file of the source's size, mode 0644, owner
 *       and group, both are opened (with -k, DEST's descriptor examined as
 *       the file looked up) and compared in reads of 4 KiB; when they are
 *       the same, DEST only gets fchmod 0644 and nothing is copied;
 *   -D  the missing leading directories of DEST made and opened through
 *       descriptors, one mkdirat and one openat (O_PATH) each;
 *   -b  an old DEST is backed up as install's "existing" rule asks: the
 *       directory is listed (getdents64) for numbered backups of its name,
 *       and the old file is linked to the next number, or to DEST~ when
 *       there are none, before the new file is renamed over it.
 *
 * Built with FLOOR_WITHOUT_CONTEXT (floor-install-bare), it never gives a
 * context and links only libselinux's check.
 *
 * Built with FLOOR_WITH_MANIFEST (floor-install-manifest, with libcrypto), the
 * first operand is a manifest, opened once for appending, and each file
 * placed gets its line there as install --manifest writes it: the placed
 * file opened again by its name in the directory (O_NOFOLLOW) and fstat'd,
 * its SHA-256 read with pread in 128 KiB blocks through libcrypto, and the
 * line appended in one write under flock, after an fstat of the manifest.
 *
 *   floor-install-manifest MANIFEST -t DIR SOURCE...
 *
 * Exit status 0 on success, 1 after a message on standard error. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "config.h"

#ifndef FLOOR_WITHOUT_CONTEXT
#define FLOOR_WITHOUT_CONTEXT 0
#endif

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

#ifndef FLOOR_WITH_MANIFEST
#define FLOOR_WITH_MANIFEST 0
#endif

#if FLOOR_WITH_MANIFEST
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/file.h>

static int manifest_fd = -1;

/* The line of the file just placed as BASE in DIR_FD (named DIR). */
static int add_line(int dir_fd, const char *dir, const char *base) {
  static unsigned char block[128 * 1024];
  int fd = openat(dir_fd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return -1;
  SHA256_CTX c;
  SHA256_Init(&c);
  off_t offset = 0;
  ssize_t n;
  while ((n = pread(fd, block, sizeof block, offset)) > 0) {
    SHA256_Update(&c, block, (size_t)n);
    offset += n;
  }
  close(fd);
  if (n < 0)
    return -1;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &c);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (size_t i = 0; i < sizeof digest; i++) {
    hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
  }
  hex[sizeof hex - 1] = '\0';
  char line[PATH_MAX + 256];
  int length =
      snprintf(line, sizeof line,
               "%s/%s type=file mode=%04o size=%lld time=%lld.%09ld "
               "sha256digest=%s\n",
               dir, base, (unsigned)(st.st_mode & 07777), (long long)st.st_size,
               (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, hex);
  struct stat manifest;
  if (flock(manifest_fd, LOCK_EX) != 0 || fstat(manifest_fd, &manifest) != 0 ||
      write(manifest_fd, line, (size_t)length) != length)
    return -1;
  return flock(manifest_fd, LOCK_UN);
}
#endif

static const char *program = "floor-install";
static int privileged;
static int checks, compare_first, leading_dirs, backup;

static int fail(const char *what, const char *name) {
  fprintf(stderr, "%s: %s %s: %s\n", program, what, name, strerror(errno));
  return 1;
}

/* The frame's closer: the standard streams closed, a loss a failure. */
static void close_streams(void) {
  if (fclose(stdin) != 0 && errno != EBADF)
    _exit(1);
  if (fclose(stdout) != 0 && errno != EBADF)
    _exit(1);
  if (fclose(stderr) != 0 && errno != EBADF)
    _exit(1);
}

/* Digits of VALUE in hex at P, backwards from the end; the start. */
static char *hex(char *end, unsigned long value) {
  *--end = '\0';
  do
    *--end = "0123456789abcdef"[value & 15];
  while ((value >>= 4) != 0);
  return end;
}

static void fd_path(char path[40], int fd);

/* Links the unnamed file FD as NAME in DIR_FD. */
static int link_unnamed(int fd, int dir_fd, const char *name) {
  if (privileged)
    return linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
  /* Without the capability, through the descriptor's entry in /proc. */
  char path[40];
  fd_path(path, fd);
  return linkat(AT_FDCWD, path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

#if HAVE_SELINUX
static int selinux_on;
#endif

/* The file's default security context, given as install gives it when
 * SELinux is on: so the floor is linked with the same pieces of libselinux
 * as install, whose relocations every start pays for. */
static void give_default_context(int fd, const char *dir, const char *base) {
#if HAVE_SELINUX && !FLOOR_WITHOUT_CONTEXT
  if (!selinux_on)
    return;
  char name[PATH_MAX], *context = NULL;
  if ((size_t)snprintf(name, sizeof name, "%s/%s", dir, base) >= sizeof name)
    return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (matchpathcon(name, S_IFREG | 0644, &context) == 0 && context != NULL &&
      strcmp(context, "<<none>>") != 0)
    (void)fsetfilecon(fd, context);
#pragma GCC diagnostic pop
  if (context != NULL)
    freecon(context);
#else
  (void)fd;
  (void)dir;
  (void)base;
#endif
}

/* The name of descriptor FD in /proc/self/fd, in PATH. */
static void fd_path(char path[40], int fd) {
  char digits[24];
  char *end = digits + sizeof digits, *p = end;
  *--p = '\0';
  unsigned value = (unsigned)fd;
  do
    *--p = (char)('0' + value % 10);
  while ((value /= 10) != 0);
  memcpy(path, "/proc/self/fd/", 14);
  memcpy(path + 14, p, (size_t)(end - p));
}

/* -C: whether BASE in DIR_FD, of status *ST, is already SOURCE with mode
 * 0644 and this process's owner and group; then it gets its mode through
 * its descriptor. */
static int same_installed(int dir_fd, const char *source, const char *base,
                          const struct stat *st) {
  struct stat source_st;
  if (stat(source, &source_st) != 0 || !S_ISREG(source_st.st_mode) ||
      !S_ISREG(st->st_mode) || source_st.st_size != st->st_size ||
      (st->st_mode & 07777) != 0644 || st->st_uid != geteuid() ||
      st->st_gid != getegid())
    return 0;
  int in = open(source, O_RDONLY);
  if (in < 0)
    return 0;
  int old = openat(dir_fd, base, O_RDONLY | O_NOFOLLOW);
  struct stat opened;
  /* -k: what is compared is the file examined. */
  if (old < 0 ||
      (checks && (fstat(old, &opened) != 0 || opened.st_ino != st->st_ino ||
                  opened.st_dev != st->st_dev))) {
    if (old >= 0)
      close(old);
    close(in);
    return 0;
  }
  static char a[4096], b[4096];
  int same = 1;
  for (;;) {
    ssize_t n = read(in, a, sizeof a);
    if (n <= 0) {
      same = n == 0;
      break;
    }
    if (read(old, b, (size_t)n) != n || memcmp(a, b, (size_t)n) != 0) {
      same = 0;
      break;
    }
  }
  close(in);
  if (same && fchmod(old, 0644) != 0)
    same = 0;
  close(old);
  return same;
}

/* -b: the backup of the old file BASE in DIR_FD under the existing rule. */
static int back_up(int dir_fd, const char *base) {
  size_t length = strlen(base);
  unsigned long highest = 0;
  int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  if (list_fd < 0)
    return fail("cannot list the directory of", base);
  static char buffer[32768];
  for (;;) {
    long n = getdents64(list_fd, buffer, sizeof buffer);
    if (n < 0)
      return fail("cannot list the directory of", base);
    if (n == 0)
      break;
    for (long at = 0; at < n;) {
      struct dirent64 *e = (struct dirent64 *)(buffer + at);
      at += e->d_reclen;
      const char *name = e->d_name;
      if (strncmp(name, base, length) != 0 || name[length] != '.' ||
          name[length + 1] != '~')
        continue;
      char *end;
      unsigned long number = strtoul(name + length + 2, &end, 10);
      if (end[0] == '~' && end[1] == '\0' && number > highest)
        highest = number;
    }
  }
  close(list_fd);
  char name[PATH_MAX];
  if (highest == 0)
    snprintf(name, sizeof name, "%s~", base);
  else
    snprintf(name, sizeof name, "%s.~%lu~", base, highest + 1);
  if (linkat(dir_fd, base, dir_fd, name, 0) != 0) {
    if (errno != EEXIST || unlinkat(dir_fd, name, 0) != 0 ||
        linkat(dir_fd, base, dir_fd, name, 0) != 0)
      return fail("cannot back up", base);
  }
  return 0;
}

static int install_one(int dir_fd, const char *dir, const char *source,
                       const char *base) {
  static unsigned long counter;
  struct stat st;
  int exists = fstatat(dir_fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    return fail("cannot examine", base);
  if (exists && compare_first && same_installed(dir_fd, source, base, &st))
    return 0;
  int in = checks ? open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY)
                  : open(source, O_RDONLY);
  if (in < 0)
    return fail("cannot open", source);
  struct stat source_st;
  if (checks && fstat(in, &source_st) != 0)
    return fail("cannot examine", source);
  if (exists && backup && back_up(dir_fd, base) != 0)
    return 1;
  int out = openat(dir_fd, ".", O_TMPFILE | O_WRONLY, 0600);
  if (out < 0)
    return fail("cannot create in the directory of", base);
  ssize_t n;
  while ((n = copy_file_range(in, NULL, out, NULL, SSIZE_MAX & ~4095L, 0)) > 0)
    continue;
  if (n < 0)
    return fail("cannot copy", source);
  if (checks && dir_fd != AT_FDCWD) {
    char path[40];
    fd_path(path, dir_fd);
    if (getxattr(path, "system.posix_acl_default", NULL, 0) >= 0)
      return fail("a default access list in the directory of", base);
  }
  if (fchmod(out, 0644) != 0)
    return fail("cannot set the mode of", base);
  give_default_context(out, dir, base);
  if (!exists) {
    if (link_unnamed(out, dir_fd, base) != 0)
      return fail("cannot link", base);
    close(out);
  } else {
    /* A fresh dot-name beside the old file, renamed over it. */
    char digits[24], name[48] = ".floor-";
    for (;;) {
      strcpy(name + 7, hex(digits + sizeof digits, ++counter));
      if (link_unnamed(out, dir_fd, name) == 0)
        break;
      if (errno != EEXIST)
        return fail("cannot link", name);
    }
    close(out);
    if (renameat(dir_fd, name, dir_fd, base) != 0)
      return fail("cannot rename over", base);
  }
  close(in);
#if FLOOR_WITH_MANIFEST
  if (add_line(dir_fd, dir, base) != 0)
    return fail("cannot write the line of", base);
#endif
  return 0;
}

static const char *last_component(const char *name) {
  const char *slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

int main(int argc, char **argv) {
#if HAVE_SELINUX
  selinux_on = is_selinux_enabled() > 0;
#endif
  program_invocation_name = argv[0];
  setlocale(LC_ALL, "");
  bindtextdomain(PACKAGE_DOMAIN, LOCALEDIR);
  textdomain(PACKAGE_DOMAIN);
  atexit(close_streams);
  umask(0);
  privileged = geteuid() == 0;
#if FLOOR_WITH_MANIFEST
  if (argc < 2)
    return 2;
  manifest_fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (manifest_fd < 0)
    return fail("cannot open", argv[1]);
  argv++;
  argc--;
#endif
  if (argc > 3 && strcmp(argv[1], "-t") == 0) {
    int dir_fd = open(argv[2], O_PATH | O_DIRECTORY);
    if (dir_fd < 0)
      return fail("cannot open", argv[2]);
    int status = 0;
    for (int i = 3; i < argc; i++)
      status |= install_one(dir_fd, argv[2], argv[i], last_component(argv[i]));
    return status;
  }
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0' &&
         argv[first][2] == '\0';
       first++) {
    switch (argv[first][1]) {
    case 'k':
      checks = 1;
      break;
    case 'C':
      compare_first = 1;
      break;
    case 'D':
      leading_dirs = 1;
      break;
    case 'b':
      backup = 1;
      break;
    default:
      return 2;
    }
  }
  if (argc - first != 2)
    return 2;
  const char *source = argv[first], *dest = argv[first + 1];
  struct stat st;
  if (checks && stat(dest, &st) == 0 && S_ISDIR(st.st_mode))
    return 2; /* a directory target is not this floor's case */
  const char *base = last_component(dest);
  int dir_fd = AT_FDCWD;
  char dir[PATH_MAX] = ".";
  if (base != dest) {
    size_t length = (size_t)(base - dest);
    if (length >= sizeof dir)
      return 2;
    memcpy(dir, dest, length);
    dir[length] = '\0';
    if (leading_dirs) {
      /* Each leading component made and opened from the one before. */
      char *component = dir;
      for (char *slash; (slash = strchr(component, '/')) != NULL;
           component = slash + 1) {
        if (slash == component) {
          if (component == dir) {
            dir_fd = open("/", O_PATH | O_DIRECTORY);
            if (dir_fd < 0)
              return fail("cannot open", "/");
          }
          continue;
        }
        *slash = '\0';
        int made = mkdirat(dir_fd, component, 0755) == 0;
        if (!made && errno != EEXIST)
          return fail("cannot make", dir);
        int next = openat(dir_fd, component,
                          O_PATH | O_DIRECTORY | (made ? O_NOFOLLOW : 0));
        if (next < 0)
          return fail("cannot open", dir);
        if (dir_fd != AT_FDCWD)
          close(dir_fd);
        dir_fd = next;
        *slash = '/';
      }
    } else {
      dir_fd = open(dir, O_PATH | O_DIRECTORY);
      if (dir_fd < 0)
        return fail("cannot open", dir);
    }
  }
  return install_one(dir_fd, dir, source, base);
}
