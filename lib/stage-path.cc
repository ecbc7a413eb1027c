#include "stage-path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "descriptor.h"

// The kernel's limit of links followed on one name.
static constexpr int max_links = 40;

// A text that grows; freed by its owner.
struct GrowingText {
  char *p = nullptr;
  size_t length = 0;
  size_t size = 0;
};

static void append(GrowingText *t, const char *text, size_t length) {
  if (t->length + length + 1 > t->size) {
    t->size = 2 * (t->length + length + 1);
    t->p = static_cast<char *>(checked_realloc(t->p, t->size));
  }
  memcpy(t->p + t->length, text, length);
  t->length += length;
  t->p[t->length] = '\0';
}

// TARGET, then '/', then REST: what is still to be walked after a link.
static char *splice(const char *target, const char *rest) {
  GrowingText t;
  append(&t, target, strlen(target));
  append(&t, "/", 1);
  append(&t, rest, strlen(rest));
  return t.p;
}

// The target of the link NAME of status ST (checked allocation); null with
// errno set.
static char *read_link(const char *name, const struct stat *st) {
  size_t size = static_cast<size_t>(st->st_size) + 1;
  // Some file systems report 0 for the size of a link.
  if (size < PATH_MAX)
    size = PATH_MAX;
  char *target = static_cast<char *>(checked_alloc(size));
  ssize_t length = readlink(name, target, size);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    if (length >= 0)
      errno = ENAMETOOLONG;
    free(target);
    return nullptr;
  }
  target[length] = '\0';
  return target;
}

// Drops the last component of the absolute name T ("" stands for "/").
static void drop_last(GrowingText *t) {
  while (t->length > 0 && t->p[t->length - 1] != '/')
    t->length--;
  if (t->length > 0)
    t->length--;
  t->p[t->length] = '\0';
}

char *stage_real_name(const char *base, const char *name, bool follow_last) {
  char *todo = name[0] == '/' ? checked_strdup(name) : splice(base, name);
  GrowingText out; // the real name so far; empty for "/"
  append(&out, "", 0);
  bool missing = false;  // a component so far does not exist
  size_t missing_at = 0; // the length of OUT before the first of them
  bool failed = false;
  int links = 0;
  const char *p = todo;
  for (;;) {
    while (*p == '/')
      p++;
    if (*p == '\0')
      break;
    const char *end = strchrnul(p, '/');
    size_t length = static_cast<size_t>(end - p);
    bool last = *end == '\0';
    const char *component = p;
    p = end;
    if (length == 1 && component[0] == '.')
      continue;
    if (length == 2 && component[0] == '.' && component[1] == '.') {
      // A missing component is made as a directory, so ".." after it is
      // exact; back at a component that exists, the walk examines again
      // what follows.
      drop_last(&out);
      if (missing && out.length <= missing_at)
        missing = false;
      continue;
    }
    size_t before = out.length;
    append(&out, "/", 1);
    append(&out, component, length);
    if (missing || (last && !follow_last))
      continue;
    struct stat st;
    if (lstat(out.p, &st) != 0) {
      // Not there yet: it and what follows will be made as written.
      if (errno == ENOENT) {
        missing = true;
        missing_at = before;
        continue;
      }
      failed = true;
      break;
    }
    if (!S_ISLNK(st.st_mode))
      continue;
    char *target = ++links > max_links ? nullptr : read_link(out.p, &st);
    if (target == nullptr) {
      if (links > max_links)
        errno = ELOOP;
      failed = true;
      break;
    }
    char *rest = splice(target, p);
    out.length = target[0] == '/' ? 0 : before;
    out.p[out.length] = '\0';
    free(target);
    free(todo);
    todo = rest;
    p = todo;
  }
  int saved_errno = errno;
  free(todo);
  if (failed) {
    free(out.p);
    errno = saved_errno;
    return nullptr;
  }
  if (out.length == 0)
    append(&out, "/", 1);
  return out.p;
}

const char *stage_tail(const char *real, const char *root) {
  size_t length = strlen(root);
  if (length == 1 && root[0] == '/')
    return real[1] == '\0' ? real + 1 : real;
  if (strncmp(real, root, length) != 0 ||
      (real[length] != '\0' && real[length] != '/'))
    return nullptr;
  return real + length;
}

// NAME opened beneath ROOT_FD as a directory for lookups, the kernel
// refusing (EXDEV) whatever leads out of ROOT_FD, an absolute link
// included, and every /proc link, whatever was swapped since the name was
// worked out.  The C library has no wrapper for the call.
static int open_beneath(int root_fd, const char *name) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return move_fd_above_stdio(static_cast<int>(syscall(
      SYS_openat2, root_fd, *name == '\0' ? "." : name, &how, sizeof how)));
}

int stage_open_dir(int root_fd, const char *tail, StageMadeFunction made,
                   void *data, size_t *failed) {
  while (*tail == '/')
    tail++;
  int fd = open_beneath(root_fd, tail);
  if (failed != nullptr)
    *failed = strlen(tail);
  // EXDEV: the whole name leads out, whichever component does it.
  if (fd >= 0 || errno == EXDEV ||
      (failed == nullptr && (made == nullptr || errno != ENOENT)))
    return fd;
  // Some component is missing, or cannot be used: from the top, each is
  // opened beneath the staging directory again, or made in the one above
  // it and opened there without following anything put in its place.
  char *prefix = checked_strdup(tail);
  int parent_fd = root_fd;
  const char *component = prefix;
  for (char *p = prefix;; p++) {
    if (*p != '/' && *p != '\0')
      continue;
    char separator = *p;
    *p = '\0';
    fd = open_beneath(root_fd, prefix);
    if (fd < 0 && errno == ENOENT && made != nullptr) {
      if (mkdirat(parent_fd, component, 0755) == 0) {
        fd = move_fd_above_stdio(
            openat(parent_fd, component,
                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd >= 0)
          made(prefix, fd, data);
      } else if (errno == EEXIST) {
        // Made meanwhile by another run, as under make -j.
        fd = open_beneath(root_fd, prefix);
      }
    }
    if (parent_fd != root_fd)
      close_keeping_errno(parent_fd);
    if (fd < 0 && failed != nullptr)
      *failed = static_cast<size_t>(p - prefix);
    if (fd < 0 || separator == '\0')
      break;
    *p = separator;
    parent_fd = fd;
    component = p + 1;
  }
  int saved_errno = errno;
  free(prefix);
  errno = saved_errno;
  return fd;
}
