/* fault-inject: a test-only preload library that makes chosen calls fail and
   answers extent-map queries with crafted lists.  It is never linked into
   the programs; tests load it with LD_PRELOAD (tests/fault-child.h shows
   how, also in the sanitizer build).  Each wrapper finds the real function
   with dlsym(RTLD_NEXT).  Single-threaded use only.

   The variables below are read again at every intercepted call; when one
   changes, its state starts afresh (every count from 0, replies from the
   first), so a test may set them with setenv just before the call it tests.

   FENWOOD_FAULTS   rules separated by ';', each CALL:WHICH:ACTION[:FILTER]...
     CALL    a name of the table below, e.g. read, write, lseek, ioctl,
             fchmod, utimensat, opendir, readdir, acl_set_file, fgetxattr,
             getfilecon, pathconf (whatever limit it is asked for).  The
             large-file names (lseek64, open64, ftruncate64, readdir64,
             stat64, lstat64, fstat64, fstatat64) count as the plain ones,
             and getdents64, the system call under readdir, as readdir.
     WHICH   N    the Nth call that passes the rule's filters, from 1
             N+   the Nth and every later one
     ACTION  ENAME or a number: the call is not made; it fails with that
                  errno (-1, or a null pointer for opendir, fdopendir and
                  readdir)
             ret=N   the call is not made and returns N (for opendir,
                     fdopendir and readdir: a null pointer, errno kept)
             max=N   read, write and copy_file_range: the call is made
                     with a count of at most N (a short transfer)
             hold    the program is held just before the call, which is
                     then made as asked (see FENWOOD_HOLD_SOCKET)
             hold-after  the call is made, and the program is held just
                     after it, before it sees the result
     FILTER  fd=N      the call's descriptor argument is N
             path=TEXT the call's name argument ends with TEXT; for a call on
                       a descriptor, the name /proc/self/fd/N leads to
             request=N ioctl: the request number is N (0x... allowed)
             contains=TEXT  the name (as for path=) contains TEXT
             flags=N   open, openat: every bit of N is among the call's
                       flags (0x410000 picks the unnamed-file kind,
                       O_TMPFILE)
     linkat, renameat and renameat2 are seen with the new name as their
     path, unlinkat, mkdirat and fstatat with their name; fstatvfs and fstatfs
   with their descriptor. A rule beginning with '#' is ignored: a marker that
   makes a text new, so that its counts restart. Every rule counts the calls
   that match its call and filters; of the rules whose turn it is, the first
   decides.

   FENWOOD_HOLD_SOCKET  the abstract name of a Unix stream socket that the
                        test listens on, for the hold rules: at a held call
                        the program connects, writes one line
                          held CALL [path=TEXT] before
                          held CALL [path=TEXT] after -> RESULT
                        (RESULT as in the log below) and waits until the
                        test closes the connection; then it goes on.  So
                        the test learns the name the call works on and acts
                        while the program stands still.  A hold with nobody
                        listening aborts the program.

   FENWOOD_FAULT_LOG    a file; a line is appended for every traced call:
                          CALL [fd=N] [path=TEXT] [count=N] ... -> RESULT
                        RESULT is the number returned (0 or 1 for a pointer:
                        null or not) or "-1 ENAME", then " injected" when a
                        rule decided it.  FIEMAP queries add their fields.
   FENWOOD_FAULT_TRACE  the calls to trace, separated by ','; "all" for all.

   FENWOOD_FIEMAP       a file of crafted answers to FS_IOC_FIEMAP, in lines
                        (blank lines and '#' comments ignored):
       map                the extents that follow are the file's whole map;
                          every query is answered from it as a kernel would:
                          the extents that meet [fm_start, fm_start +
                          fm_length), at most fm_extent_count of them
       reply [ENAME] [mapped=N]
                          one query's answer: the extents that follow, as
                          they stand; replies are used in turn, and a query
                          after the last one fails with EIO.  ENAME makes
                          the query fail with that errno; mapped=N reports N
                          mapped extents whatever follows (a broken kernel)
       LOGICAL LENGTH FLAGS   one extent, in numbers (0x... allowed)
   FENWOOD_FIEMAP_PATH  answer only for descriptors whose name ends with
                        this; other queries reach the kernel.

   FENWOOD_FILE_CONTEXT a crafted answer of getfilecon: "LENGTH TEXT"; the
                        call returns LENGTH and hands out a copy of TEXT
                        (which may be empty), to be released with freecon.
   FENWOOD_LINK_CONTEXT the same for lgetfilecon.  Without them the calls
                        reach the security library, or fail with ENOTSUP
                        when none is loaded.
   FENWOOD_CREATE_CONTEXT the file-creation context that getfscreatecon
                        reports: a copy of this text, to be released with
                        freecon; an empty text means that none is set (a
                        null context).  Without it the call reaches the
                        security library, or fails with ENOTSUP.
                        fsetfilecon is seen too; its log lines add
                        " context=TEXT".  With the variable set (even
                        empty), setfscreatecon returns 0 without reaching
                        the kernel and getfscreatecon reports the context it
                        was given from then on (its log line adds
                        " context=TEXT", or "(null)"); without it
                        setfscreatecon reaches the security library, or
                        fails with ENOTSUP.
   FENWOOD_SELINUX_ENABLED  N: is_selinux_enabled returns N.  Without it the
                        call reaches the security library, or returns 0.
   FENWOOD_PATH_CONTEXT a crafted file-context rule set: matchpathcon
                        returns 0 and hands out a copy of this text for every
                        name, to be released with freecon (its log line adds
                        " mode=OCTAL"); matchpathcon_init_prefix returns 0
                        (logged with path=PREFIX); lsetfilecon and
                        fsetfilecon return 0 without touching the file
                        (their log lines add " context=TEXT").  Without it
                        the calls reach the security library, or fail with
                        ENOTSUP when none is loaded.  Rules apply to them
                        either way.

   File systems with coarser time stamps, for names that end with
   FENWOOD_TIME_PATH (every name when it is unset or empty):
   FENWOOD_TIME_RESOLUTION   N: the file system keeps times to N ns only (a
                        power of ten up to 1000000000, or 2000000000 for
                        even seconds): times set through utimensat,
                        futimens, futimesat and utimes are truncated before
                        they reach the kernel, and those reported by stat,
                        lstat and fstat are truncated as well.
   FENWOOD_CTIME_RESOLUTION  N: stat, lstat and fstat report the status-change
                        time truncated to N ns (a clock coarser than the
                        stored times).
   FENWOOD_USEC_ROUND_UP     1: futimesat and utimes store microseconds of
                        500000 and more as the next whole second, 0 ns, as
                        some kernels did.
   FENWOOD_QUOTA        "USED LIMIT [SOFT END]": a user quota, the figures
                        in KiB, that syscall(SYS_quotactl_fd) reports as
                        enforced for every file system: Q_XGETQSTATV says
                        user quotas are enforced, Q_GETQUOTA of USRQUOTA for
                        the calling user gives the hard limit LIMIT, the
                        usage USED and the soft limit SOFT whose grace time
                        ends at END (seconds since the epoch; 0: not
                        running), any other query fails with ESRCH (no
                        quotas of that kind).  An ENAME instead makes every
                        call fail with it, descriptor -1 included.  Only the
                        report is simulated: writes are not limited (rules
                        do that).

   futimesat and utimes are seen both as the C library's functions and as
   syscall(SYS_futimesat) and syscall(SYS_utimes); their log lines carry
   the values given, " times=S.USEC,S.USEC" or " times=none".
*/
#define _GNU_SOURCE 1

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

/* To add a call: a line here and a wrapper below.  One call a line: the
   formatter cannot settle on a layout for several a line. */
#define FAULT_CALLS(X)                                                         \
  X(read)                                                                      \
  X(copy_file_range)                                                           \
  X(write)                                                                     \
  X(lseek)                                                                     \
  X(ftruncate)                                                                 \
  X(ioctl)                                                                     \
  X(open)                                                                      \
  X(openat)                                                                    \
  X(close)                                                                     \
  X(fchmod)                                                                    \
  X(chmod)                                                                     \
  X(fchown)                                                                    \
  X(chown)                                                                     \
  X(lchown)                                                                    \
  X(utimensat)                                                                 \
  X(futimens)                                                                  \
  X(opendir)                                                                   \
  X(fdopendir)                                                                 \
  X(readdir)                                                                   \
  X(unlink)                                                                    \
  X(rename)                                                                    \
  X(mkdir)                                                                     \
  X(acl_set_fd)                                                                \
  X(acl_set_file)                                                              \
  X(futimesat)                                                                 \
  X(utimes)                                                                    \
  X(stat)                                                                      \
  X(lstat)                                                                     \
  X(fstat)                                                                     \
  X(fstatat)                                                                   \
  X(fgetxattr)                                                                 \
  X(getxattr)                                                                  \
  X(lgetxattr)                                                                 \
  X(getfilecon)                                                                \
  X(lgetfilecon)                                                               \
  X(pathconf)                                                                  \
  X(getfscreatecon)                                                            \
  X(fsetfilecon)                                                               \
  X(setfscreatecon)                                                            \
  X(is_selinux_enabled)                                                        \
  X(matchpathcon_init_prefix)                                                  \
  X(matchpathcon)                                                              \
  X(lsetfilecon)                                                               \
  X(linkat)                                                                    \
  X(renameat)                                                                  \
  X(renameat2)                                                                 \
  X(unlinkat)                                                                  \
  X(mkdirat)                                                                   \
  X(fstatvfs)                                                                  \
  X(statfs)                                                                    \
  X(fstatfs)                                                                   \
  X(fdatasync)                                                                 \
  X(fsync)

enum call_id {
#define CALL_ENUM(name) CALL_##name,
  FAULT_CALLS(CALL_ENUM)
#undef CALL_ENUM
      CALL_COUNT
};

static const char *const call_names[] = {
#define CALL_NAME(name) #name,
    FAULT_CALLS(CALL_NAME)
#undef CALL_NAME
};

#define E(x)                                                                   \
  { #x, x }
static const struct {
  const char *name;
  int value;
} errno_names[] = {
    E(EPERM),        E(ENOENT),  E(EINTR),      E(EIO),     E(EBADF),
    E(EAGAIN),       E(ENOMEM),  E(EACCES),     E(EFAULT),  E(EBUSY),
    E(EEXIST),       E(EXDEV),   E(ENODEV),     E(ENOTDIR), E(EISDIR),
    E(EINVAL),       E(ENFILE),  E(EMFILE),     E(ENOTTY),  E(EFBIG),
    E(ENOSPC),       E(ESPIPE),  E(EROFS),      E(EMLINK),  E(ERANGE),
    E(ENAMETOOLONG), E(ENOSYS),  E(ENOTEMPTY),  E(ELOOP),   E(ENODATA),
    E(EOVERFLOW),    E(ENOTSUP), E(EOPNOTSUPP), E(EDQUOT),  E(EBADR),
    E(E2BIG),        E(ESTALE),  E(ESRCH),
};
#undef E

static int errno_value(const char *name) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
    if (strcmp(errno_names[i].name, name) == 0)
      return errno_names[i].value;
  char *end;
  long n = strtol(name, &end, 10);
  return *name && !*end && n > 0 ? (int)n : -1;
}

static const char *errno_name(int value) {
  /* ENOTSUP and EOPNOTSUPP are one value here; the first name wins. */
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
    if (errno_names[i].value == value)
      return errno_names[i].name;
  static char number[16];
  snprintf(number, sizeof number, "%d", value);
  return number;
}

/* Stops the test process when a variable cannot be understood: a test with
   a mistyped rule must not pass by testing nothing. */
static void die(const char *what, const char *text) {
  char line[512];
  int n = snprintf(line, sizeof line, "fault-inject: %s: %s\n", what, text);
  syscall(SYS_write, 2, line, (size_t)n);
  abort();
}

/* ---- the current call ---- */

struct call {
  enum call_id id;
  int fd;           /* -1 when the call has none */
  const char *path; /* null when the call has none */
  long long count;  /* -1 when the call has none */
  unsigned long request;
  int flags;          /* open and openat: the flags given */
  char fd_path[4096]; /* the name behind fd, looked up once when needed */
  int fd_path_known;
  int injected;
  int hold_after; /* a hold-after rule decided: held once the call returns */
};

static const char *call_path(struct call *c) {
  if (c->path)
    return c->path;
  if (c->fd < 0)
    return NULL;
  if (!c->fd_path_known) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", c->fd);
    ssize_t n = readlink(link, c->fd_path, sizeof c->fd_path - 1);
    c->fd_path[n < 0 ? 0 : n] = '\0';
    c->fd_path_known = 1;
  }
  return c->fd_path;
}

static int ends_with(const char *text, const char *tail) {
  size_t a = strlen(text), b = strlen(tail);
  return a >= b && memcmp(text + a - b, tail, b) == 0;
}

/* ---- rules ---- */

enum action {
  ACTION_ERRNO,
  ACTION_RETURN,
  ACTION_MAX,
  ACTION_HOLD,
  ACTION_HOLD_AFTER
};

struct rule {
  enum call_id id;
  long long which;
  int and_later;
  enum action action;
  long long value;    /* errno, return value or largest count */
  int fd;             /* -1: any */
  char path[512];     /* empty: any */
  char contains[512]; /* empty: any */
  int has_request;
  unsigned long request;
  int has_flags;
  int flags;
  long long seen; /* calls that matched so far */
};

enum { MAX_RULES = 32 };
static struct rule rules[MAX_RULES];
static int rule_count;
static char *rules_text; /* the FENWOOD_FAULTS value the rules came from */

static long long parse_number(const char *text, const char *what) {
  char *end;
  errno = 0;
  long long n = strtoll(text, &end, 0);
  if (!*text || *end || errno)
    die(what, text);
  return n;
}

static int call_id_of(const char *name) {
  static const char *const large_file_names[][2] = {
      {"lseek64", "lseek"},     {"open64", "open"},
      {"openat64", "openat"},   {"ftruncate64", "ftruncate"},
      {"readdir64", "readdir"}, {"stat64", "stat"},
      {"lstat64", "lstat"},     {"fstat64", "fstat"},
      {"fstatat64", "fstatat"}};
  for (size_t i = 0; i < sizeof large_file_names / sizeof large_file_names[0];
       i++)
    if (strcmp(name, large_file_names[i][0]) == 0)
      name = large_file_names[i][1];
  for (int i = 0; i < CALL_COUNT; i++)
    if (strcmp(call_names[i], name) == 0)
      return i;
  return -1;
}

static void parse_rule(char *text) {
  if (rule_count == MAX_RULES)
    die("too many rules", text);
  struct rule *r = &rules[rule_count++];
  memset(r, 0, sizeof *r);
  r->fd = -1;
  char *field[8];
  int fields = 0;
  for (char *p = text, *save = NULL; fields < 8; p = NULL) {
    char *f = strtok_r(p, ":", &save);
    if (!f)
      break;
    field[fields++] = f;
  }
  if (fields < 3)
    die("rule needs CALL:WHICH:ACTION", text);
  int id = call_id_of(field[0]);
  if (id < 0)
    die("unknown call", field[0]);
  r->id = (enum call_id)id;
  size_t len = strlen(field[1]);
  if (len > 0 && field[1][len - 1] == '+') {
    r->and_later = 1;
    field[1][len - 1] = '\0';
  }
  r->which = parse_number(field[1], "bad WHICH");
  if (r->which < 1)
    die("WHICH counts from 1", field[1]);
  if (strncmp(field[2], "ret=", 4) == 0) {
    r->action = ACTION_RETURN;
    r->value = parse_number(field[2] + 4, "bad ret=");
  } else if (strncmp(field[2], "max=", 4) == 0) {
    r->action = ACTION_MAX;
    r->value = parse_number(field[2] + 4, "bad max=");
  } else if (strcmp(field[2], "hold") == 0) {
    r->action = ACTION_HOLD;
  } else if (strcmp(field[2], "hold-after") == 0) {
    r->action = ACTION_HOLD_AFTER;
  } else {
    r->action = ACTION_ERRNO;
    r->value = errno_value(field[2]);
    if (r->value < 0)
      die("unknown errno", field[2]);
  }
  for (int i = 3; i < fields; i++) {
    if (strncmp(field[i], "fd=", 3) == 0) {
      r->fd = (int)parse_number(field[i] + 3, "bad fd=");
    } else if (strncmp(field[i], "path=", 5) == 0) {
      snprintf(r->path, sizeof r->path, "%s", field[i] + 5);
    } else if (strncmp(field[i], "contains=", 9) == 0) {
      snprintf(r->contains, sizeof r->contains, "%s", field[i] + 9);
    } else if (strncmp(field[i], "flags=", 6) == 0) {
      r->has_flags = 1;
      r->flags = (int)parse_number(field[i] + 6, "bad flags=");
    } else if (strncmp(field[i], "request=", 8) == 0) {
      r->has_request = 1;
      r->request = (unsigned long)parse_number(field[i] + 8, "bad request=");
    } else {
      die("unknown filter", field[i]);
    }
  }
}

static void load_rules(void) {
  const char *text = getenv("FENWOOD_FAULTS");
  if (!text)
    text = "";
  if (rules_text && strcmp(rules_text, text) == 0)
    return;
  free(rules_text);
  rules_text = strdup(text);
  rule_count = 0;
  char *copy = strdup(text);
  for (char *p = copy, *save = NULL;; p = NULL) {
    char *r = strtok_r(p, ";", &save);
    if (!r)
      break;
    if (*r != '#')
      parse_rule(r);
  }
  free(copy);
}

static int rule_matches(struct rule *r, struct call *c) {
  if (r->id != c->id)
    return 0;
  if (r->fd >= 0 && r->fd != c->fd)
    return 0;
  if (r->has_request && r->request != c->request)
    return 0;
  if (r->has_flags && (c->flags & r->flags) != r->flags)
    return 0;
  if (r->contains[0]) {
    const char *p = call_path(c);
    if (!p || !strstr(p, r->contains))
      return 0;
  }
  if (r->path[0]) {
    const char *p = call_path(c);
    if (!p || !ends_with(p, r->path))
      return 0;
  }
  return 1;
}

/* The rule that decides call C this time, or null. */
static struct rule *deciding_rule(struct call *c) {
  load_rules();
  struct rule *decider = NULL;
  for (int i = 0; i < rule_count; i++) {
    struct rule *r = &rules[i];
    if (!rule_matches(r, c))
      continue;
    r->seen++;
    if (!decider &&
        (r->seen == r->which || (r->and_later && r->seen > r->which)))
      decider = r;
  }
  return decider;
}

/* ---- the log ---- */

static int traced(enum call_id id) {
  const char *list = getenv("FENWOOD_FAULT_TRACE");
  if (!list || !getenv("FENWOOD_FAULT_LOG"))
    return 0;
  if (strcmp(list, "all") == 0)
    return 1;
  const char *name = call_names[id];
  size_t n = strlen(name);
  for (const char *p = list; *p;) {
    const char *end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && memcmp(p, name, n) == 0)
      return 1;
    if (!end)
      break;
    p = end + 1;
  }
  return 0;
}

/* Appends LINE to the log through raw system calls, which no wrapper sees. */
static void append_log(const char *line) {
  const char *name = getenv("FENWOOD_FAULT_LOG");
  int fd = (int)syscall(SYS_openat, AT_FDCWD, name,
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    die("cannot open the log", name);
  syscall(SYS_write, fd, line, strlen(line));
  syscall(SYS_close, fd);
}

/* Logs call C with RESULT (errno ERR when RESULT is -1) and EXTRA fields. */
/* Set once this library's constructor has run.  A sanitizer runtime
   linked into the program starts before it and calls mkdir on the way (for
   its log_path); such calls pass through untouched and unlogged, since the
   rules cannot be read without memory the runtime is not ready to give. */
static int injector_started;

__attribute__((constructor)) static void start_injector(void) {
  injector_started = 1;
}

static void log_call(struct call *c, long long result, int err,
                     const char *extra) {
  if (!injector_started || !traced(c->id))
    return;
  char line[8192];
  size_t n = 0;
#define ADD(...) (n += (size_t)snprintf(line + n, sizeof line - n, __VA_ARGS__))
  ADD("%s", call_names[c->id]);
  if (c->fd >= 0 || c->id == CALL_read || c->id == CALL_write)
    ADD(" fd=%d", c->fd);
  if (c->path)
    ADD(" path=%s", c->path);
  if (c->count >= 0)
    ADD(" count=%lld", c->count);
  if (c->id == CALL_ioctl)
    ADD(" request=%#lx", c->request);
  if (extra)
    ADD("%s", extra);
  if (result == -1)
    ADD(" -> -1 %s", errno_name(err));
  else
    ADD(" -> %lld", result);
  ADD("%s\n", c->injected ? " injected" : "");
#undef ADD
  append_log(line);
}

/* ---- holds ---- */

/* Holds the program at call C: connects to the test's socket, reports the
   call there, WHEN being "before" or "after" (then with RESULT, errno ERR
   when -1), and waits until the test closes the connection.  Keeps errno.
   Every hold has a connection of its own, so that a release is never
   mistaken for the next hold's. */
static void hold(struct call *c, const char *when, long long result, int err) {
  int saved_errno = errno;
  const char *name = getenv("FENWOOD_HOLD_SOCKET");
  if (!name || !*name)
    die("a hold rule needs FENWOOD_HOLD_SOCKET", call_names[c->id]);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  size_t length = strlen(name);
  if (length >= sizeof address.sun_path)
    die("FENWOOD_HOLD_SOCKET is too long", name);
  memcpy(address.sun_path + 1, name, length); /* an abstract name */
  int fd = (int)syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || syscall(SYS_connect, fd, &address,
                        (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 +
                                    length)) != 0)
    die("nobody listens on FENWOOD_HOLD_SOCKET", name);
  char line[8192];
  size_t n = 0;
#define ADD(...) (n += (size_t)snprintf(line + n, sizeof line - n, __VA_ARGS__))
  ADD("held %s", call_names[c->id]);
  const char *path = call_path(c);
  if (path)
    ADD(" path=%s", path);
  ADD(" %s", when);
  if (strcmp(when, "after") == 0 && result == -1)
    ADD(" -> -1 %s", errno_name(err));
  else if (strcmp(when, "after") == 0)
    ADD(" -> %lld", result);
  ADD("\n");
#undef ADD
  /* A test that went away ends the hold; it must not end the program with
     SIGPIPE. */
  syscall(SYS_sendto, fd, line, n, MSG_NOSIGNAL, NULL, 0);
  for (;;) {
    char byte;
    long got = syscall(SYS_read, fd, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR))
      break;
  }
  syscall(SYS_close, fd);
  errno = saved_errno;
}

/* Decides call C before it is made.  Returns 1 when it is not to be made:
   *RESULT and errno are then set and the call logged.  Otherwise *LIMIT
   holds the largest count to pass on (unchanged when no rule limits it). */
static int intercept(struct call *c, long long *result, long long *limit) {
  if (!injector_started)
    return 0;
  int saved_errno = errno;
  struct rule *r = deciding_rule(c);
  errno = saved_errno;
  if (!r)
    return 0;
  if (r->action == ACTION_HOLD) {
    hold(c, "before", 0, 0);
    return 0;
  }
  if (r->action == ACTION_HOLD_AFTER) {
    c->hold_after = 1;
    return 0;
  }
  c->injected = 1;
  if (r->action == ACTION_MAX) {
    if (*limit > r->value)
      *limit = r->value;
    return 0;
  }
  if (r->action == ACTION_RETURN) {
    *result = r->value;
    log_call(c, *result, 0, NULL);
    errno = saved_errno;
    return 1;
  }
  *result = -1;
  log_call(c, -1, (int)r->value, NULL);
  errno = (int)r->value;
  return 1;
}

/* Logs the real call's RESULT, and holds the program after it when a rule
   asked for that; keeps errno. */
static void finish(struct call *c, long long result, const char *extra) {
  int saved_errno = errno;
  log_call(c, result, saved_errno, extra);
  if (c->hold_after)
    hold(c, "after", result, saved_errno);
  errno = saved_errno;
}

#define CALL_INIT(id_, fd_, path_, count_)                                     \
  { .id = (id_), .fd = (fd_), .path = (path_), .count = (count_) }

/* The next definition of NAME, found once; it has this wrapper's type. */
#define NEXT(name)                                                             \
  static __typeof__(name) *next_##name;                                        \
  if (!next_##name)                                                            \
  next_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* ---- crafted extent maps ---- */

struct fake_extent {
  uint64_t logical, length;
  uint32_t flags;
};

struct fake_reply {
  int error;        /* 0, or the errno the query fails with */
  long long mapped; /* -1, or the count to report whatever the extents */
  struct fake_extent *extents;
  size_t count;
};

static char *fiemap_source; /* the FENWOOD_FIEMAP value the state came from */
static int fiemap_is_map;
static struct fake_reply *replies; /* with fiemap_is_map, one: the map */
static size_t reply_count, next_reply;

static void free_replies(void) {
  for (size_t i = 0; i < reply_count; i++)
    free(replies[i].extents);
  free(replies);
  replies = NULL;
  reply_count = next_reply = 0;
}

static void load_fiemap(const char *name) {
  if (fiemap_source && strcmp(fiemap_source, name) == 0)
    return;
  free(fiemap_source);
  fiemap_source = strdup(name);
  free_replies();
  fiemap_is_map = 0;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    die("cannot open", name);
  size_t size = 0, room = 65536;
  char *text = malloc(room);
  for (;;) {
    if (size + 1 == room)
      text = realloc(text, room *= 2);
    long n = syscall(SYS_read, fd, text + size, room - size - 1);
    if (n <= 0)
      break;
    size += (size_t)n;
  }
  syscall(SYS_close, fd);
  text[size] = '\0';

  char *save_line = NULL;
  for (char *line = strtok_r(text, "\n", &save_line); line;
       line = strtok_r(NULL, "\n", &save_line)) {
    char *hash = strchr(line, '#');
    if (hash)
      *hash = '\0';
    char *word[4];
    int words = 0;
    char *save_word = NULL;
    for (char *w = strtok_r(line, " \t", &save_word); w && words < 4;
         w = strtok_r(NULL, " \t", &save_word))
      word[words++] = w;
    if (words == 0)
      continue;
    if (strcmp(word[0], "map") == 0 || strcmp(word[0], "reply") == 0) {
      if (strcmp(word[0], "map") == 0) {
        if (reply_count)
          die("map must stand alone", name);
        fiemap_is_map = 1;
      } else if (fiemap_is_map) {
        die("map must stand alone", name);
      }
      replies = realloc(replies, (reply_count + 1) * sizeof *replies);
      struct fake_reply *r = &replies[reply_count++];
      memset(r, 0, sizeof *r);
      r->mapped = -1;
      for (int i = 1; i < words; i++) {
        if (strncmp(word[i], "mapped=", 7) == 0) {
          r->mapped = parse_number(word[i] + 7, "bad mapped=");
        } else {
          r->error = errno_value(word[i]);
          if (r->error < 0)
            die("unknown errno", word[i]);
        }
      }
      continue;
    }
    if (words != 3 || reply_count == 0)
      die("expected LOGICAL LENGTH FLAGS after map or reply", name);
    struct fake_reply *r = &replies[reply_count - 1];
    r->extents = realloc(r->extents, (r->count + 1) * sizeof *r->extents);
    struct fake_extent *e = &r->extents[r->count++];
    e->logical = (uint64_t)parse_number(word[0], "bad LOGICAL");
    e->length = (uint64_t)strtoull(word[1], NULL, 0);
    e->flags = (uint32_t)parse_number(word[2], "bad FLAGS");
  }
  free(text);
}

static void put_extent(struct fiemap *m, uint32_t slot,
                       const struct fake_extent *e) {
  struct fiemap_extent *out = &m->fm_extents[slot];
  memset(out, 0, sizeof *out);
  out->fe_logical = e->logical;
  out->fe_physical = e->logical; /* not interpreted by the scanner */
  out->fe_length = e->length;
  out->fe_flags = e->flags;
}

/* Answers the query M from the crafted state; returns 0 or -1 with errno. */
static int answer_fiemap(struct fiemap *m) {
  if (fiemap_is_map) {
    uint64_t start = m->fm_start;
    uint64_t end =
        m->fm_length > UINT64_MAX - start ? UINT64_MAX : start + m->fm_length;
    uint32_t found = 0;
    for (size_t i = 0; i < replies[0].count; i++) {
      const struct fake_extent *e = &replies[0].extents[i];
      if (e->logical + e->length <= start || e->logical >= end)
        continue;
      if (m->fm_extent_count == 0) {
        found++;
        continue;
      }
      if (found == m->fm_extent_count)
        break;
      put_extent(m, found++, e);
    }
    m->fm_mapped_extents = found;
    return 0;
  }
  if (next_reply == reply_count) {
    errno = EIO;
    return -1;
  }
  const struct fake_reply *r = &replies[next_reply++];
  if (r->error) {
    errno = r->error;
    return -1;
  }
  uint32_t n = 0;
  for (; n < r->count && n < m->fm_extent_count; n++)
    put_extent(m, n, &r->extents[n]);
  m->fm_mapped_extents = r->mapped >= 0 ? (uint32_t)r->mapped : n;
  return 0;
}

/* ---- the wrappers ---- */

ssize_t read(int fd, void *buffer, size_t count) {
  struct call c = CALL_INIT(CALL_read, fd, NULL, (long long)count);
  long long r, limit = (long long)count;
  if (intercept(&c, &r, &limit))
    return (ssize_t)r;
  NEXT(read);
  r = next_read(fd, buffer, (size_t)limit);
  finish(&c, r, NULL);
  return (ssize_t)r;
}

ssize_t write(int fd, const void *buffer, size_t count) {
  struct call c = CALL_INIT(CALL_write, fd, NULL, (long long)count);
  long long r, limit = (long long)count;
  if (intercept(&c, &r, &limit))
    return (ssize_t)r;
  NEXT(write);
  r = next_write(fd, buffer, (size_t)limit);
  finish(&c, r, NULL);
  return (ssize_t)r;
}

/* The descriptor of the call is the one read from (fd= and path= filter
   on it); its log line adds " fd_out=N". */
ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out,
                        size_t count, unsigned int flags) {
  struct call c =
      CALL_INIT(CALL_copy_file_range, fd_in, NULL, (long long)count);
  char extra[32];
  snprintf(extra, sizeof extra, " fd_out=%d", fd_out);
  long long r, limit = (long long)count;
  if (intercept(&c, &r, &limit))
    return (ssize_t)r;
  NEXT(copy_file_range);
  r = next_copy_file_range(fd_in, off_in, fd_out, off_out, (size_t)limit,
                           flags);
  finish(&c, r, extra);
  return (ssize_t)r;
}

static off_t lseek_common(const char *name, int fd, off_t offset, int whence) {
  struct call c = CALL_INIT(CALL_lseek, fd, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (off_t)r;
  off_t (*next)(int, off_t, int) =
      (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, name);
  r = next(fd, offset, whence);
  char extra[64];
  snprintf(extra, sizeof extra, " offset=%lld whence=%d", (long long)offset,
           whence);
  finish(&c, r, extra);
  return (off_t)r;
}
off_t lseek(int fd, off_t offset, int whence) {
  return lseek_common("lseek", fd, offset, whence);
}
off_t lseek64(int fd, off_t offset, int whence) {
  return lseek_common("lseek64", fd, offset, whence);
}

static int ftruncate_common(const char *name, int fd, off_t length) {
  struct call c = CALL_INIT(CALL_ftruncate, fd, NULL, (long long)length);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  int (*next)(int, off_t) = (int (*)(int, off_t))dlsym(RTLD_NEXT, name);
  r = next(fd, length);
  finish(&c, r, NULL);
  return (int)r;
}
int ftruncate(int fd, off_t length) {
  return ftruncate_common("ftruncate", fd, length);
}
int ftruncate64(int fd, off_t length) {
  return ftruncate_common("ftruncate64", fd, length);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  struct call c = CALL_INIT(CALL_ioctl, fd, NULL, -1);
  c.request = request;
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;

  const char *fake = getenv("FENWOOD_FIEMAP");
  const char *only = getenv("FENWOOD_FIEMAP_PATH");
  if (request == FS_IOC_FIEMAP && fake && *fake) {
    const char *p = call_path(&c);
    if (!only || (p && ends_with(p, only))) {
      struct fiemap *m = arg;
      char extra[160];
      snprintf(extra, sizeof extra,
               " start=%llu length=%llu flags=%u extent_count=%u",
               (unsigned long long)m->fm_start,
               (unsigned long long)m->fm_length, m->fm_flags,
               m->fm_extent_count);
      load_fiemap(fake);
      r = answer_fiemap(m);
      if (r == 0) {
        size_t n = strlen(extra);
        snprintf(extra + n, sizeof extra - n, " mapped=%u",
                 m->fm_mapped_extents);
      }
      c.injected = 1;
      finish(&c, r, extra);
      return (int)r;
    }
  }
  NEXT(ioctl);
  r = next_ioctl(fd, request, arg);
  finish(&c, r, NULL);
  return (int)r;
}

static int open_common(const char *name, enum call_id id, int dirfd,
                       const char *path, int flags, mode_t mode) {
  struct call c = CALL_INIT(id, id == CALL_openat ? dirfd : -1, path, -1);
  c.flags = flags;
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  if (id == CALL_openat) {
    int (*next)(int, const char *, int, ...) =
        (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, name);
    r = next(dirfd, path, flags, mode);
  } else {
    int (*next)(const char *, int, ...) =
        (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    r = next(path, flags, mode);
  }
  finish(&c, r, NULL);
  return (int)r;
}

/* The mode argument is there only when O_CREAT or O_TMPFILE asks for it. */
#define OPEN_MODE(flags, mode)                                                 \
  do {                                                                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) {                                   \
      va_list ap;                                                              \
      va_start(ap, flags);                                                     \
      mode = va_arg(ap, mode_t);                                               \
      va_end(ap);                                                              \
    }                                                                          \
  } while (0)

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  return open_common("open", CALL_open, -1, path, flags, mode);
}
int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  return open_common("open64", CALL_open, -1, path, flags, mode);
}
int openat(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  return open_common("openat", CALL_openat, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char *path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  return open_common("openat64", CALL_openat, dirfd, path, flags, mode);
}

/* ret=N answers any limit with N: a file system whose names may be only N
   bytes long, or one without a limit when N is -1. */
long pathconf(const char *path, int name) {
  struct call c = CALL_INIT(CALL_pathconf, -1, path, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (long)r;
  NEXT(pathconf);
  r = next_pathconf(path, name);
  finish(&c, r, NULL);
  return (long)r;
}

/* Wrappers of calls with one result number and no special arguments. */
#define SIMPLE_WRAPPER(name, fd_, path_, params, args)                         \
  int name params {                                                            \
    struct call c = CALL_INIT(CALL_##name, fd_, path_, -1);                    \
    long long r, limit = 0;                                                    \
    if (intercept(&c, &r, &limit))                                             \
      return (int)r;                                                           \
    NEXT(name);                                                                \
    if (!next_##name) {                                                        \
      errno = ENOSYS;                                                          \
      r = -1;                                                                  \
    } else {                                                                   \
      r = next_##name args;                                                    \
    }                                                                          \
    finish(&c, r, NULL);                                                       \
    return (int)r;                                                             \
  }

SIMPLE_WRAPPER(close, fd, NULL, (int fd), (fd))
SIMPLE_WRAPPER(fchmod, fd, NULL, (int fd, mode_t mode), (fd, mode))
SIMPLE_WRAPPER(chmod, -1, path, (const char *path, mode_t mode), (path, mode))
SIMPLE_WRAPPER(fchown, fd, NULL, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))
SIMPLE_WRAPPER(chown, -1, path, (const char *path, uid_t uid, gid_t gid),
               (path, uid, gid))
SIMPLE_WRAPPER(lchown, -1, path, (const char *path, uid_t uid, gid_t gid),
               (path, uid, gid))
SIMPLE_WRAPPER(unlink, -1, path, (const char *path), (path))
SIMPLE_WRAPPER(rename, -1, from, (const char *from, const char *to), (from, to))
SIMPLE_WRAPPER(mkdir, -1, path, (const char *path, mode_t mode), (path, mode))
SIMPLE_WRAPPER(linkat, -1, to,
               (int from_dir, const char *from, int to_dir, const char *to,
                int flags),
               (from_dir, from, to_dir, to, flags))
SIMPLE_WRAPPER(renameat, -1, to,
               (int from_dir, const char *from, int to_dir, const char *to),
               (from_dir, from, to_dir, to))
SIMPLE_WRAPPER(renameat2, -1, to,
               (int from_dir, const char *from, int to_dir, const char *to,
                unsigned flags),
               (from_dir, from, to_dir, to, flags))
SIMPLE_WRAPPER(unlinkat, -1, path, (int dir, const char *path, int flags),
               (dir, path, flags))
SIMPLE_WRAPPER(mkdirat, -1, path, (int dir, const char *path, mode_t mode),
               (dir, path, mode))
SIMPLE_WRAPPER(fstatvfs, fd, NULL, (int fd, struct statvfs *buf), (fd, buf))
SIMPLE_WRAPPER(statfs, -1, path, (const char *path, struct statfs *buf),
               (path, buf))
SIMPLE_WRAPPER(fstatfs, fd, NULL, (int fd, struct statfs *buf), (fd, buf))
SIMPLE_WRAPPER(fdatasync, fd, NULL, (int fd), (fd))
SIMPLE_WRAPPER(fsync, fd, NULL, (int fd), (fd))
/* The access control list type stays opaque here: no header of that
   library is needed to build the tests. */
SIMPLE_WRAPPER(acl_set_fd, fd, NULL, (int fd, void *acl), (fd, acl))
SIMPLE_WRAPPER(acl_set_file, -1, path, (const char *path, int type, void *acl),
               (path, type, acl))

DIR *opendir(const char *path) {
  struct call c = CALL_INIT(CALL_opendir, -1, path, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return NULL;
  NEXT(opendir);
  DIR *d = next_opendir(path);
  finish(&c, d != NULL, NULL);
  return d;
}

DIR *fdopendir(int fd) {
  struct call c = CALL_INIT(CALL_fdopendir, fd, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return NULL;
  NEXT(fdopendir);
  DIR *d = next_fdopendir(fd);
  finish(&c, d != NULL, NULL);
  return d;
}

static void *readdir_common(const char *name, DIR *dir) {
  struct call c = CALL_INIT(CALL_readdir, dirfd(dir), NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return NULL;
  void *(*next)(DIR *) = (void *(*)(DIR *))dlsym(RTLD_NEXT, name);
  void *entry = next(dir);
  finish(&c, entry != NULL, NULL);
  return entry;
}
struct dirent *readdir(DIR *dir) {
  return readdir_common("readdir", dir);
}
struct dirent64 *readdir64(DIR *dir) {
  return readdir_common("readdir64", dir);
}
/* The system call under readdir, for a listing that walks its records
   itself: a readdir rule counts each call as one readdir, and a failure
   injected is -1 with the errno. */
ssize_t getdents64(int fd, void *buffer, size_t size) {
  struct call c = CALL_INIT(CALL_readdir, fd, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (ssize_t)r;
  NEXT(getdents64);
  ssize_t n = next_getdents64(fd, buffer, size);
  finish(&c, n, NULL);
  return n;
}

/* ---- time stamps ---- */

static long long time_setting(const char *name) {
  const char *text = getenv(name);
  return text && *text ? parse_number(text, name) : 0;
}

/* True when the simulated time stamps apply to the file of call C. */
static int time_path_matches(struct call *c) {
  const char *only = getenv("FENWOOD_TIME_PATH");
  if (!only || !*only)
    return 1;
  const char *p = call_path(c);
  return p && ends_with(p, only);
}

/* Lowers T to a multiple of RESOLUTION ns (2000000000: an even second). */
static void truncate_time(struct timespec *t, long long resolution) {
  if (resolution <= 1)
    return;
  if (resolution >= 2000000000) {
    t->tv_sec &= ~(time_t)1;
    t->tv_nsec = 0;
    return;
  }
  t->tv_nsec -= t->tv_nsec % resolution;
}

/* The times that a file system of the simulated resolution keeps of TIMES
   (null: now), in KEPT; TIMES itself when no simulation applies. */
static const struct timespec *kept_times(struct call *c,
                                         const struct timespec *times,
                                         struct timespec kept[2]) {
  long long resolution = time_setting("FENWOOD_TIME_RESOLUTION");
  if (resolution <= 1 || !time_path_matches(c))
    return times;
  for (int i = 0; i < 2; i++) {
    if (times && times[i].tv_nsec == UTIME_OMIT) {
      kept[i] = times[i];
      continue;
    }
    if (!times || times[i].tv_nsec == UTIME_NOW)
      clock_gettime(CLOCK_REALTIME, &kept[i]);
    else
      kept[i] = times[i];
    if (kept[i].tv_nsec >= 0 && kept[i].tv_nsec < 1000000000)
      truncate_time(&kept[i], resolution);
  }
  return kept;
}

int utimensat(int dirfd, const char *path, const struct timespec times[2],
              int flags) {
  struct call c = CALL_INIT(CALL_utimensat, dirfd, path, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  struct timespec kept[2];
  const struct timespec *pass = kept_times(&c, times, kept);
  NEXT(utimensat);
  r = next_utimensat(dirfd, path, pass, flags);
  finish(&c, r, NULL);
  return (int)r;
}

int futimens(int fd, const struct timespec times[2]) {
  struct call c = CALL_INIT(CALL_futimens, fd, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  struct timespec kept[2];
  const struct timespec *pass = kept_times(&c, times, kept);
  NEXT(futimens);
  r = next_futimens(fd, pass);
  finish(&c, r, NULL);
  return (int)r;
}

typedef long (*SyscallFunction)(long, ...);

static SyscallFunction next_syscall_function(void) {
  static SyscallFunction next;
  if (!next)
    next = (SyscallFunction)dlsym(RTLD_NEXT, "syscall");
  return next;
}

/* futimesat (ID CALL_futimesat, on DIRFD and PATH) or utimes (on PATH),
   however the program reached it; REAL makes the call as it was asked. */
static long microsecond_times(enum call_id id, int dirfd, const char *path,
                              const struct timeval *tv,
                              long (*real)(int, const char *,
                                           const struct timeval *)) {
  struct call c = CALL_INIT(id, id == CALL_futimesat ? dirfd : -1, path, -1);
  char extra[128];
  if (tv)
    snprintf(extra, sizeof extra, " times=%lld.%06ld,%lld.%06ld",
             (long long)tv[0].tv_sec, (long)tv[0].tv_usec,
             (long long)tv[1].tv_sec, (long)tv[1].tv_usec);
  else
    snprintf(extra, sizeof extra, " times=none");
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (long)r;
  int round_up = time_setting("FENWOOD_USEC_ROUND_UP") != 0;
  long long resolution = time_setting("FENWOOD_TIME_RESOLUTION");
  if ((round_up || resolution > 1) && time_path_matches(&c)) {
    /* The simulated file system stores through the nanosecond call, which
       no wrapper sees. */
    struct timespec ts[2], kept[2];
    const struct timespec *pass = NULL;
    if (tv) {
      for (int i = 0; i < 2; i++) {
        ts[i].tv_sec = tv[i].tv_sec;
        ts[i].tv_nsec = tv[i].tv_usec * 1000;
        if (round_up && tv[i].tv_usec >= 500000 && tv[i].tv_usec < 1000000) {
          ts[i].tv_sec++;
          ts[i].tv_nsec = 0;
        }
      }
      pass = ts;
    }
    pass = kept_times(&c, pass, kept);
    r = next_syscall_function()(
        SYS_utimensat, id == CALL_futimesat ? dirfd : AT_FDCWD, path, pass, 0);
  } else {
    r = real(dirfd, path, tv);
  }
  finish(&c, r, extra);
  return (long)r;
}

#ifdef SYS_futimesat
static long kernel_futimesat(int dirfd, const char *path,
                             const struct timeval *tv) {
  return next_syscall_function()(SYS_futimesat, dirfd, path, tv);
}
#endif
#ifdef SYS_utimes
static long kernel_utimes(int dirfd, const char *path,
                          const struct timeval *tv) {
  (void)dirfd;
  return next_syscall_function()(SYS_utimes, path, tv);
}
#endif

// The answer of quotactl_fd to COMMAND of ID with DATA under FENWOOD_QUOTA.
static long simulated_quota(const char *setting, long command, long id,
                            void *data) {
  if (setting[0] == 'E') {
    int value = errno_value(setting);
    if (value < 0)
      die("FENWOOD_QUOTA names no errno", setting);
    errno = value;
    return -1;
  }
  unsigned long long used, limit, soft = 0, end = 0;
  int fields =
      sscanf(setting, "%llu %llu %llu %llu", &used, &limit, &soft, &end);
  if (fields != 2 && fields != 4)
    die("FENWOOD_QUOTA is not \"USED LIMIT [SOFT END]\"", setting);
  int type = (int)(command & SUBCMDMASK);
  long cmd = (command >> SUBCMDSHIFT) & 0xffffff;
  if (cmd == Q_XGETQSTATV) {
    struct fs_quota_statv *state = data;
    memset(state, 0, sizeof *state);
    state->qs_version = FS_QSTATV_VERSION1;
    state->qs_flags = FS_QUOTA_UDQ_ACCT | FS_QUOTA_UDQ_ENFD;
    return 0;
  }
  if (cmd == Q_GETQUOTA && type == USRQUOTA && id == (long)geteuid()) {
    struct if_dqblk *q = data;
    memset(q, 0, sizeof *q);
    q->dqb_bhardlimit = limit * 1024 / QIF_DQBLKSIZE;
    q->dqb_curspace = used * 1024;
    q->dqb_bsoftlimit = soft * 1024 / QIF_DQBLKSIZE;
    q->dqb_btime = end;
    q->dqb_valid = QIF_BLIMITS | QIF_SPACE;
    return 0;
  }
  errno = ESRCH;
  return -1;
}

long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; i++)
    a[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_futimesat
  if (number == SYS_futimesat)
    return microsecond_times(CALL_futimesat, (int)a[0], (const char *)a[1],
                             (const struct timeval *)a[2], kernel_futimesat);
#endif
#ifdef SYS_utimes
  if (number == SYS_utimes)
    return microsecond_times(CALL_utimes, AT_FDCWD, (const char *)a[0],
                             (const struct timeval *)a[1], kernel_utimes);
#endif
#ifdef SYS_quotactl_fd
  const char *quota = getenv("FENWOOD_QUOTA");
  if (number == SYS_quotactl_fd && quota)
    return simulated_quota(quota, a[1], a[2], (void *)a[3]);
#endif
  return next_syscall_function()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static long library_futimesat(int dirfd, const char *path,
                              const struct timeval *tv) {
  NEXT(futimesat);
  return next_futimesat(dirfd, path, tv);
}

static long library_utimes(int dirfd, const char *path,
                           const struct timeval *tv) {
  (void)dirfd;
  NEXT(utimes);
  return next_utimes(path, tv);
}

int futimesat(int dirfd, const char *path, const struct timeval tv[2]) {
  return (int)microsecond_times(CALL_futimesat, dirfd, path, tv,
                                library_futimesat);
}

int utimes(const char *path, const struct timeval tv[2]) {
  return (int)microsecond_times(CALL_utimes, AT_FDCWD, path, tv,
                                library_utimes);
}

/* The large-file names share the plain wrappers below. */
_Static_assert(sizeof(struct stat) == sizeof(struct stat64),
               "stat and stat64 are one record");

/* Reports the times in ST as the simulated file system holds them. */
static void report_times(struct call *c, struct stat *st) {
  long long resolution = time_setting("FENWOOD_TIME_RESOLUTION");
  long long ctime_resolution = time_setting("FENWOOD_CTIME_RESOLUTION");
  if ((resolution <= 1 && ctime_resolution <= 1) || !time_path_matches(c))
    return;
  truncate_time(&st->st_atim, resolution);
  truncate_time(&st->st_mtim, resolution);
  truncate_time(&st->st_ctim, resolution);
  truncate_time(&st->st_ctim, ctime_resolution);
}

/* Ends a call of the stat family C that returned R into ST: the times as
   the simulated file system holds them, then the log and holds. */
static int stat_finish(struct call *c, long long r, struct stat *st) {
  if (r == 0) {
    int saved_errno = errno;
    report_times(c, st);
    errno = saved_errno;
  }
  finish(c, r, NULL);
  return (int)r;
}

static int stat_common(const char *name, enum call_id id, int fd,
                       const char *path, struct stat *st) {
  struct call c = CALL_INIT(id, fd, path, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  if (id == CALL_fstat) {
    int (*next)(int, struct stat *) =
        (int (*)(int, struct stat *))dlsym(RTLD_NEXT, name);
    r = next(fd, st);
  } else {
    int (*next)(const char *, struct stat *) =
        (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, name);
    r = next(path, st);
  }
  return stat_finish(&c, r, st);
}

int stat(const char *path, struct stat *st) {
  return stat_common("stat", CALL_stat, -1, path, st);
}
int stat64(const char *path, struct stat64 *st) {
  return stat_common("stat64", CALL_stat, -1, path, (struct stat *)st);
}
int lstat(const char *path, struct stat *st) {
  return stat_common("lstat", CALL_lstat, -1, path, st);
}
int lstat64(const char *path, struct stat64 *st) {
  return stat_common("lstat64", CALL_lstat, -1, path, (struct stat *)st);
}
int fstat(int fd, struct stat *st) {
  return stat_common("fstat", CALL_fstat, fd, NULL, st);
}
int fstat64(int fd, struct stat64 *st) {
  return stat_common("fstat64", CALL_fstat, fd, NULL, (struct stat *)st);
}

/* fstatat is seen with its name, as unlinkat is. */
static int fstatat_common(const char *name, int dir, const char *path,
                          struct stat *st, int flags) {
  struct call c = CALL_INIT(CALL_fstatat, -1, path, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  int (*next)(int, const char *, struct stat *, int) =
      (int (*)(int, const char *, struct stat *, int))dlsym(RTLD_NEXT, name);
  r = next(dir, path, st, flags);
  return stat_finish(&c, r, st);
}
int fstatat(int dir, const char *path, struct stat *st, int flags) {
  return fstatat_common("fstatat", dir, path, st, flags);
}
int fstatat64(int dir, const char *path, struct stat64 *st, int flags) {
  return fstatat_common("fstatat64", dir, path, (struct stat *)st, flags);
}

/* Wrappers of calls that return a size. */
#define SIZE_WRAPPER(name, fd_, path_, params, args)                           \
  ssize_t name params {                                                        \
    struct call c = CALL_INIT(CALL_##name, fd_, path_, -1);                    \
    long long r, limit = 0;                                                    \
    if (intercept(&c, &r, &limit))                                             \
      return (ssize_t)r;                                                       \
    NEXT(name);                                                                \
    r = next_##name args;                                                      \
    finish(&c, r, NULL);                                                       \
    return (ssize_t)r;                                                         \
  }

SIZE_WRAPPER(fgetxattr, fd, NULL,
             (int fd, const char *attr, void *value, size_t size),
             (fd, attr, value, size))
SIZE_WRAPPER(getxattr, -1, path,
             (const char *path, const char *attr, void *value, size_t size),
             (path, attr, value, size))
SIZE_WRAPPER(lgetxattr, -1, path,
             (const char *path, const char *attr, void *value, size_t size),
             (path, attr, value, size))

/* ---- crafted security contexts ---- */

/* The security library's function NAME, or null with errno ENOTSUP. */
static void *security_function(const char *name) {
  void *f = dlsym(RTLD_NEXT, name);
  if (!f)
    errno = ENOTSUP;
  return f;
}

/* Answers from the variable VARIABLE ("LENGTH TEXT"), else from the
   security library's NAME, else ENOTSUP. */
static int context_common(enum call_id id, const char *name,
                          const char *variable, const char *path,
                          char **context) {
  struct call c = CALL_INIT(id, -1, path, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  const char *reply = getenv(variable);
  if (reply) {
    char *end;
    long length = strtol(reply, &end, 10);
    if (end == reply || (*end && *end != ' '))
      die("a context reply is not \"LENGTH TEXT\"", reply);
    *context = strdup(*end ? end + 1 : end);
    if (!*context)
      die("out of memory for a context", reply);
    r = length;
  } else {
    int (*next)(const char *, char **) =
        (int (*)(const char *, char **))security_function(name);
    r = next ? next(path, context) : -1;
  }
  finish(&c, r, NULL);
  return (int)r;
}

int getfilecon(const char *path, char **context) {
  return context_common(CALL_getfilecon, "getfilecon", "FENWOOD_FILE_CONTEXT",
                        path, context);
}
int lgetfilecon(const char *path, char **context) {
  return context_common(CALL_lgetfilecon, "lgetfilecon", "FENWOOD_LINK_CONTEXT",
                        path, context);
}

/* The creation context given to a faked setfscreatecon; it replaces
   FENWOOD_CREATE_CONTEXT's text once set. */
static char *faked_create_context;
static int faked_create_context_set;

int setfscreatecon(const char *context) {
  struct call c = CALL_INIT(CALL_setfscreatecon, -1, NULL, -1);
  char extra[600];
  snprintf(extra, sizeof extra, " context=%s", context ? context : "(null)");
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  if (getenv("FENWOOD_CREATE_CONTEXT")) {
    free(faked_create_context);
    faked_create_context = NULL;
    if (context && !(faked_create_context = strdup(context)))
      die("out of memory for a context", context);
    faked_create_context_set = 1;
    r = 0;
  } else {
    int (*next)(const char *) =
        (int (*)(const char *))security_function("setfscreatecon");
    r = next ? next(context) : -1;
  }
  finish(&c, r, extra);
  return (int)r;
}

int getfscreatecon(char **context) {
  struct call c = CALL_INIT(CALL_getfscreatecon, -1, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  const char *reply = getenv("FENWOOD_CREATE_CONTEXT");
  if (reply && faked_create_context_set)
    reply = faked_create_context ? faked_create_context : "";
  if (reply) {
    *context = NULL;
    if (*reply && !(*context = strdup(reply)))
      die("out of memory for a context", reply);
    r = 0;
  } else {
    int (*next)(char **) =
        (int (*)(char **))security_function("getfscreatecon");
    r = next ? next(context) : -1;
  }
  finish(&c, r, NULL);
  return (int)r;
}

int fsetfilecon(int fd, const char *context) {
  struct call c = CALL_INIT(CALL_fsetfilecon, fd, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  if (getenv("FENWOOD_PATH_CONTEXT")) {
    r = 0; /* the crafted rules' contexts are never stored */
  } else {
    int (*next)(int, const char *) =
        (int (*)(int, const char *))security_function("fsetfilecon");
    r = next ? next(fd, context) : -1;
  }
  char extra[600];
  snprintf(extra, sizeof extra, " context=%s", context);
  finish(&c, r, extra);
  return (int)r;
}

/* ---- crafted file-context rules ---- */

int is_selinux_enabled(void) {
  struct call c = CALL_INIT(CALL_is_selinux_enabled, -1, NULL, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  const char *reply = getenv("FENWOOD_SELINUX_ENABLED");
  if (reply) {
    r = parse_number(reply, "bad FENWOOD_SELINUX_ENABLED");
  } else {
    NEXT(is_selinux_enabled);
    r = next_is_selinux_enabled ? next_is_selinux_enabled() : 0;
  }
  finish(&c, r, NULL);
  return (int)r;
}

int matchpathcon_init_prefix(const char *path, const char *prefix) {
  struct call c = CALL_INIT(CALL_matchpathcon_init_prefix, -1, prefix, -1);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  if (getenv("FENWOOD_PATH_CONTEXT")) {
    r = 0;
  } else {
    int (*next)(const char *, const char *) =
        (int (*)(const char *, const char *))security_function(
            "matchpathcon_init_prefix");
    r = next ? next(path, prefix) : -1;
  }
  finish(&c, r, NULL);
  return (int)r;
}

int matchpathcon(const char *path, mode_t mode, char **context) {
  struct call c = CALL_INIT(CALL_matchpathcon, -1, path, -1);
  char extra[32];
  snprintf(extra, sizeof extra, " mode=%o", (unsigned)mode);
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  const char *reply = getenv("FENWOOD_PATH_CONTEXT");
  if (reply) {
    *context = strdup(reply);
    if (!*context)
      die("out of memory for a context", reply);
    r = 0;
  } else {
    int (*next)(const char *, mode_t, char **) = (int (*)(
        const char *, mode_t, char **))security_function("matchpathcon");
    r = next ? next(path, mode, context) : -1;
  }
  finish(&c, r, extra);
  return (int)r;
}

int lsetfilecon(const char *path, const char *context) {
  struct call c = CALL_INIT(CALL_lsetfilecon, -1, path, -1);
  char extra[600];
  snprintf(extra, sizeof extra, " context=%s", context ? context : "(null)");
  long long r, limit = 0;
  if (intercept(&c, &r, &limit))
    return (int)r;
  if (getenv("FENWOOD_PATH_CONTEXT")) {
    r = 0;
  } else {
    int (*next)(const char *, const char *) =
        (int (*)(const char *, const char *))security_function("lsetfilecon");
    r = next ? next(path, context) : -1;
  }
  finish(&c, r, extra);
  return (int)r;
}
