#include "complete-manifest.h"

#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capability.h"
#include "checked-alloc.h"
#include "descriptor.h"
#include "dest-dir.h"
#include "file-digest.h"
#include "filename.h"
#include "full-io.h"
#include "mtree-line.h"
#include "mtree-read.h"
#include "quote.h"
#include "replacement.h"
#include "translate.h"

// Install's last line for one name of the staging directory.
struct Recorded {
  MtreeRecord line;
  size_t number; // its line number in the manifest
};

// One name found below the staging directory.
struct Found {
  char *path;                   // "./usr/bin/x"
  struct stat st;               // through the descriptor it was read by
  char *link;                   // a symbolic link's target, else null
  char digest[SHA256_HEX_SIZE]; // a regular file's
  const Recorded *recorded;     // install's line for it, or null
};

// What the walk has found so far, and what it must know to judge it.
struct Walk {
  const char *destdir;
  Found *found = nullptr;
  size_t count = 0, size = 0;
  const struct stat *manifest = nullptr; // the old manifest, or null
};

// The name under which diagnostics show the entry PATH ("./a/b"): as the
// invoker would write it from the staging directory's name, in a new text.
static char *shown_name(const Walk *w, const char *path) {
  if (path[1] == '\0')
    return checked_strdup(w->destdir);
  return join_names_checked(w->destdir, path + 2, nullptr);
}

// What keeps an entry out of the manifest, besides a failed call.
enum EntryRefusal : int {
  REFUSED_FOR_ERRNO,   // the call's errno says why
  REFUSED_FOR_TYPE,    // a fifo, socket or device
  REFUSED_AS_MANIFEST, // the manifest itself
  REFUSED_AS_REPLACED, // another file took its name while it was read
};

// Reports that the entry PATH cannot be recorded, for WHY (and ERRNUM);
// false.
static bool entry_failed(const Walk *w, const char *path, int errnum,
                         EntryRefusal why = REFUSED_FOR_ERRNO) {
  FreeOnExit name;
  name.p = shown_name(w, path);
  if (why == REFUSED_FOR_TYPE)
    error(0, 0,
          _("cannot record %s: not a regular file, directory or symbolic "
            "link"),
          quote_name(name.p));
  else if (why == REFUSED_AS_MANIFEST)
    error(0, 0, _("cannot record %s: it is the manifest itself"),
          quote_name(name.p));
  else if (why == REFUSED_AS_REPLACED)
    error(0, 0, _("cannot record %s: it was replaced while it was read"),
          quote_name(name.p));
  else
    error(0, errnum, _("cannot record %s"), quote_name(name.p));
  return false;
}

static int compare_names(const void *a, const void *b) {
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// The names in the directory open as DIR_FD, sorted so that the manifest
// is the same whatever order the file system lists them in: *COUNT
// pointers into one block, which the caller frees with the array.  Null
// with errno set on failure.
static char **sorted_names(int dir_fd, size_t *count, char **block) {
  DirStream stream{fdopendir(dup_above_stdio(dir_fd))};
  if (stream.dir == nullptr)
    return nullptr;
  size_t used = 0, size = 4096;
  *block = static_cast<char *>(checked_alloc(size));
  *count = 0;
  for (;;) {
    errno = 0;
    const dirent *d = readdir(stream.dir);
    if (d == nullptr) {
      if (errno == 0)
        break;
      int saved_errno = errno;
      free(*block);
      errno = saved_errno;
      return nullptr;
    }
    const char *n = d->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
      continue;
    size_t length = strlen(n) + 1;
    if (used + length > size) {
      size = 2 * (used + length);
      *block = static_cast<char *>(checked_realloc(*block, size));
    }
    memcpy(*block + used, n, length);
    used += length;
    ++*count;
  }
  char **names =
      static_cast<char **>(checked_alloc((*count + 1) * sizeof *names));
  char *p = *block;
  for (size_t i = 0; i < *count; i++, p += strlen(p) + 1)
    names[i] = p;
  qsort(names, *count, sizeof *names, compare_names);
  return names;
}

// The target of the symbolic link NAME in DIR_FD, of the length ST gave;
// null with errno set on failure.
static char *link_target(int dir_fd, const char *name, const struct stat *st) {
  size_t size = static_cast<size_t>(st->st_size) + 2;
  for (;;) {
    char *target = static_cast<char *>(checked_alloc(size));
    ssize_t length = readlinkat(dir_fd, name, target, size);
    if (length < 0) {
      int saved_errno = errno;
      free(target);
      errno = saved_errno;
      return nullptr;
    }
    if (static_cast<size_t>(length) < size) {
      target[length] = '\0';
      return target;
    }
    // The link grew since it was examined: read it again, with room.
    free(target);
    size *= 2;
  }
}

// A new entry PATH (taken over) of status ST at the end of W's list.
static size_t add_found(Walk *w, char *path, const struct stat *st) {
  if (w->count == w->size) {
    w->size = w->size == 0 ? 64 : 2 * w->size;
    w->found = static_cast<Found *>(
        checked_realloc(w->found, w->size * sizeof *w->found));
  }
  Found *f = &w->found[w->count];
  f->path = path;
  f->st = *st;
  f->link = nullptr;
  f->digest[0] = '\0';
  f->recorded = nullptr;
  return w->count++;
}

static bool walk_directory(Walk *w, int dir_fd, const char *path);

// Opens NAME of DIR_FD, which ST says is of its type, without following a
// link; then ST is its status through that descriptor.  A descriptor; or -1
// with errno set, *SWAPPED telling whether it opened another file than the
// one ST describes.
static int open_entry(int dir_fd, const char *name, int flags, struct stat *st,
                      bool *swapped) {
  *swapped = false;
  UniqueFd fd{move_fd_above_stdio(
      openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY))};
  struct stat now;
  if (fd.fd < 0 || fstat(fd.fd, &now) != 0)
    return -1;
  if (!same_inode(&now, st) || ((now.st_mode ^ st->st_mode) & S_IFMT) != 0) {
    *swapped = true;
    return -1;
  }
  *st = now;
  return fd.release();
}

// Adds the entry NAME of the directory DIR_FD, whose own entry is
// DIR_PATH, and everything below it.  False after a diagnostic.
static bool walk_entry(Walk *w, int dir_fd, const char *dir_path,
                       const char *name) {
  char *path = join_names_checked(dir_path, name, nullptr);
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    entry_failed(w, path, errno);
    free(path);
    return false;
  }
  size_t index = add_found(w, path, &st);
  if (S_ISLNK(st.st_mode)) {
    w->found[index].link = link_target(dir_fd, name, &st);
    return w->found[index].link != nullptr || entry_failed(w, path, errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return entry_failed(w, path, 0, REFUSED_FOR_TYPE);
  int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY
                                  : O_RDONLY | O_NONBLOCK; // never wait
  bool swapped;
  UniqueFd fd{open_entry(dir_fd, name, flags, &st, &swapped)};
  if (fd.fd < 0)
    return entry_failed(w, path, errno,
                        swapped ? REFUSED_AS_REPLACED : REFUSED_FOR_ERRNO);
  w->found[index].st = st;
  if (S_ISDIR(st.st_mode))
    return walk_directory(w, fd.fd, path);
  if (w->manifest != nullptr && same_inode(&st, w->manifest))
    return entry_failed(w, path, 0, REFUSED_AS_MANIFEST);
  return file_sha256_hex(fd.fd, w->found[index].digest) == 0 ||
         entry_failed(w, path, errno);
}

// Adds every entry below the directory open as DIR_FD, whose own entry is
// PATH.  False after a diagnostic.
static bool walk_directory(Walk *w, int dir_fd, const char *path) {
  size_t count;
  char *block;
  char **names = sorted_names(dir_fd, &count, &block);
  if (names == nullptr)
    return entry_failed(w, path, errno);
  bool walked = true;
  for (size_t i = 0; i < count && walked; i++)
    walked = walk_entry(w, dir_fd, path, names[i]);
  free(names);
  free(block);
  return walked;
}

static int compare_recorded(const void *a, const void *b) {
  const Recorded *x = static_cast<const Recorded *>(a);
  const Recorded *y = static_cast<const Recorded *>(b);
  int order = strcmp(x->line.path, y->line.path);
  if (order != 0)
    return order;
  return x->number < y->number ? -1 : x->number > y->number;
}

// Reads install's lines from TEXT, the manifest FILE's contents (changed in
// place), into a new array sorted by name with only the last line of each
// name; *COUNT receives its length.  Null after a diagnostic naming the
// first line that is not such a line.
static Recorded *read_recorded(char *text, const char *file, size_t *count) {
  size_t size = 64;
  Recorded *lines =
      static_cast<Recorded *>(checked_alloc(size * sizeof *lines));
  *count = 0;
  size_t number = 0;
  for (char *line = text; *line != '\0';) {
    char *end = strchr(line, '\n');
    number++;
    if (end == nullptr) {
      // A line cut short by a write that failed is nobody's line.
      error(0, 0, _("manifest %s, line %zu: unterminated line"),
            quote_name(file), number);
      free(lines);
      return nullptr;
    }
    *end = '\0';
    bool signature = number == 1 && strcmp(line, "#mtree") == 0;
    if (!signature) {
      if (*count == size) {
        size *= 2;
        lines = static_cast<Recorded *>(
            checked_realloc(lines, size * sizeof *lines));
      }
      Recorded *r = &lines[*count];
      r->number = number;
      // Only the lines of runs with a staging directory name its entries.
      if (mtree_read_line(line, &r->line) != 0 ||
          (strcmp(r->line.path, ".") != 0 &&
           strncmp(r->line.path, "./", 2) != 0)) {
        error(0, 0,
              _("manifest %s, line %zu: not an entry of a staging "
                "directory"),
              quote_name(file), number);
        free(lines);
        return nullptr;
      }
      ++*count;
    }
    line = end + 1;
  }
  qsort(lines, *count, sizeof *lines, compare_recorded);
  // A later run's line for a name overrides an earlier run's.
  size_t kept = 0;
  for (size_t i = 0; i < *count; i++) {
    if (kept > 0 && strcmp(lines[kept - 1].line.path, lines[i].line.path) == 0)
      kept--;
    lines[kept++] = lines[i];
  }
  *count = kept;
  return lines;
}

static int compare_path_to_recorded(const void *key, const void *item) {
  return strcmp(static_cast<const char *>(key),
                static_cast<const Recorded *>(item)->line.path);
}

// Whether F is of the type that install's line R recorded: what the build
// put under R's name since (a link over an installed file) was not made by
// install, and is not given its owner.
static bool same_type(const Found *f, const Recorded *r) {
  if (S_ISDIR(f->st.st_mode))
    return r->line.type == MTREE_DIR;
  if (S_ISREG(f->st.st_mode))
    return r->line.type == MTREE_FILE;
  return false;
}

// Orders entry indices by the file they name, then by walk order.
static int compare_inodes(const void *a, const void *b, void *found) {
  const Found *x =
      &static_cast<const Found *>(found)[*static_cast<const size_t *>(a)];
  const Found *y =
      &static_cast<const Found *>(found)[*static_cast<const size_t *>(b)];
  if (x->st.st_dev != y->st.st_dev)
    return x->st.st_dev < y->st.st_dev ? -1 : 1;
  if (x->st.st_ino != y->st.st_ino)
    return x->st.st_ino < y->st.st_ino ? -1 : 1;
  return x < y ? -1 : x > y;
}

// Gives each entry install's line for its name, or for another name of the
// same file (a hard link the build made to what install made), of its
// type.
static void match_recorded(Walk *w, const Recorded *lines, size_t count) {
  size_t *linked =
      static_cast<size_t *>(checked_alloc((w->count + 1) * sizeof *linked));
  size_t linked_count = 0;
  for (size_t i = 0; i < w->count; i++) {
    Found *f = &w->found[i];
    // No manifest yet: no lines, and no array to look in.
    const Recorded *r = count == 0 ? nullptr
                                   : static_cast<const Recorded *>(bsearch(
                                         f->path, lines, count, sizeof *lines,
                                         compare_path_to_recorded));
    if (r != nullptr && same_type(f, r))
      f->recorded = r;
    if (S_ISREG(f->st.st_mode) && f->st.st_nlink > 1)
      linked[linked_count++] = i;
  }
  // Each file of several names: the line of its first recorded name.
  qsort_r(linked, linked_count, sizeof *linked, compare_inodes, w->found);
  for (size_t start = 0, end; start < linked_count; start = end) {
    const Found *first = &w->found[linked[start]];
    const Recorded *r = nullptr;
    for (end = start; end < linked_count &&
                      same_inode(&w->found[linked[end]].st, &first->st);
         end++)
      if (r == nullptr)
        r = w->found[linked[end]].recorded;
    for (size_t i = start; i < end; i++)
      if (w->found[linked[i]].recorded == nullptr)
        w->found[linked[i]].recorded = r;
  }
  free(linked);
}

// Whether the process is a member of the group GID; true where that cannot
// be told, the reading that adds no set-ID bit.
static bool in_group(gid_t gid) {
  if (gid == getegid())
    return true;
  int count = getgroups(0, nullptr);
  if (count <= 0)
    return count < 0;
  gid_t *list = static_cast<gid_t *>(
      checked_alloc(static_cast<size_t>(count) * sizeof *list));
  count = getgroups(count, list);
  bool member = count < 0;
  for (int i = 0; i < count && !member; i++)
    member = list[i] == gid;
  free(list);
  return member;
}

// F's mode: the tree's, and the set-group-ID bit that install's line asked
// for where the kernel refused it to a process outside the file's group
// (it drops the bit from such a change of mode without a word), as it
// refuses no one who may set it on the system the package is for.
static mode_t package_mode(const Found *f) {
  mode_t mode = f->st.st_mode & 07777;
  const Recorded *r = f->recorded;
  if (r != nullptr && r->line.has_mode && (r->line.mode & S_ISGID) &&
      !(mode & S_ISGID) && !in_group(f->st.st_gid) &&
      !has_capability(CAP_FSETID))
    mode |= S_ISGID;
  return mode;
}

// Appends F's line to the text at *TEXT of *LENGTH bytes in *SIZE.
static void append_found(const Found *f, char **text, size_t *length,
                         size_t *size) {
  MtreeEntry e{};
  e.path = f->path;
  e.is_dir = S_ISDIR(f->st.st_mode);
  e.link = f->link;
  e.mode = package_mode(f);
  // Root's, as a privileged install gives what it makes without -o or -g,
  // and as install's unprivileged lines write it.
  e.uname = nullptr;
  e.uid = 0;
  e.gname = nullptr;
  e.gid = 0;
  if (f->recorded != nullptr) {
    const MtreeRecord &r = f->recorded->line;
    if (r.uname != nullptr || r.uid >= 0) {
      e.uname = r.uname;
      e.uid = r.uid;
    }
    if (r.gname != nullptr || r.gid >= 0) {
      e.gname = r.gname;
      e.gid = r.gid;
    }
  }
  e.size = f->st.st_size;
  e.mtime = f->st.st_mtim;
  e.sha256 = S_ISREG(f->st.st_mode) ? f->digest : nullptr;
  size_t line_length;
  FreeOnExit line;
  line.p = mtree_format_line(&e, &line_length);
  if (*length + line_length > *size) {
    *size = 2 * (*length + line_length);
    *text = static_cast<char *>(checked_realloc(*text, *size));
  }
  memcpy(*text + *length, line.p, line_length);
  *length += line_length;
}

// The old manifest, open under its lock until the new one takes its name,
// and what it holds.
struct OldManifest {
  bool exists = false;
  int fd = -1; // closed by the exit
  struct stat st;
  char *text = nullptr; // its contents and a null
};

// Reads the manifest that R's name holds, if any, into OLD: this user's
// own regular file of one link, read without following a link or waiting
// for a writer, and under its lock, refused while another run writes it.
// False after a diagnostic.
static bool read_old_manifest(const Replacement *r, const char *file,
                              OldManifest *old) {
  if (replacement_lookup(r, &old->st) != 0) {
    if (errno == ENOENT)
      return true; // no run has written a line yet
    error(0, errno, _("cannot open manifest %s"), quote_name(file));
    return false;
  }
  if (!S_ISREG(old->st.st_mode)) {
    error(0, 0, _("manifest %s is not a regular file"), quote_name(file));
    return false;
  }
  UniqueFd fd{replacement_open_old(r, O_RDONLY | O_CLOEXEC, &old->st)};
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    error(0, errno, _("cannot open manifest %s"), quote_name(file));
    return false;
  }
  // Another user's file, or one linked elsewhere, is not this build's.
  if (st.st_uid != effective_uid()) {
    error(0, 0, _("manifest %s belongs to another user"), quote_name(file));
    return false;
  }
  if (st.st_nlink != 1) {
    error(0, 0, _("manifest %s has other links"), quote_name(file));
    return false;
  }
  if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    error(0, errno, _("cannot lock manifest %s"), quote_name(file));
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  old->text = static_cast<char *>(checked_alloc(size + 1));
  size_t got = read_fully(fd.fd, old->text, size);
  if (got < size && errno != 0) {
    error(0, errno, _("cannot read manifest %s"), quote_name(file));
    return false;
  }
  old->text[got] = '\0';
  if (strlen(old->text) != got) {
    error(0, 0, _("manifest %s is not a text"), quote_name(file));
    return false;
  }
  old->exists = true;
  old->st = st;
  old->fd = fd.release();
  return true;
}

// Puts TEXT of LENGTH bytes under P's name in one step, the old manifest
// (of status OLD) keeping the name until then.  False after a diagnostic.
static bool write_manifest(Replacement *r, const char *file,
                           const OldManifest *old, const char *text,
                           size_t length) {
  CommitFailure failed;
  if ((old->exists && replacement_replaces(r, &old->st, false) != 0) ||
      replacement_create(r, 0600) != 0 ||
      write_fully(replacement_fd(r), text, length) != length ||
      replacement_commit(r, &failed) != 0) {
    error(0, errno, _("cannot write to manifest %s"), quote_name(file));
    return false;
  }
  return true;
}

// Reads the old manifest that R's name holds, walks DESTDIR and writes the
// new manifest through R.  False after a diagnostic.
static bool complete_through(Replacement *r, const char *file,
                             const char *destdir) {
  static OldManifest old;
  if (!read_old_manifest(r, file, &old))
    return false;
  size_t count = 0;
  static Recorded *lines; // lives until exit, as the entries that use it
  if (old.exists) {
    lines = read_recorded(old.text, file, &count);
    if (lines == nullptr)
      return false;
  }
  UniqueFd root{
      open_above_stdio(destdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  if (root.fd < 0) {
    error(0, errno, _("cannot use staging directory %s"), quote_name(destdir));
    return false;
  }
  static Walk walk;
  walk.destdir = destdir;
  walk.manifest = old.exists ? &old.st : nullptr;
  // The staging directory itself is where the package is unpacked, not a
  // part of it: its mode and owner are the builder's, not the package's.
  if (!walk_directory(&walk, root.fd, "."))
    return false;
  match_recorded(&walk, lines, count);

  size_t size = 4096, length = sizeof MTREE_SIGNATURE - 1;
  FreeOnExit text;
  text.p = static_cast<char *>(checked_alloc(size));
  memcpy(text.p, MTREE_SIGNATURE, length);
  for (size_t i = 0; i < walk.count; i++)
    append_found(&walk.found[i], &text.p, &length, &size);
  return write_manifest(r, file, &old, text.p, length);
}

int complete_manifest(const char *file, const char *destdir) {
  if (!file_digest_available())
    error(EXIT_FAILURE, 0,
          _("cannot write manifest %s: this install was built without "
            "message digests"),
          quote_name(file));
  static DestDir dir;
  dest_dir_open_parent(&dir, file);
  if (dir.fd == -1)
    error(EXIT_FAILURE, dir.open_errno, _("cannot open manifest %s"),
          quote_name(file));
  static Replacement replacement;
  replacement_begin(&replacement, &dir, last_name_component(file), false);
  bool completed = complete_through(&replacement, file, destdir);
  // Nothing was backed up: there is nothing the end could fail to put back.
  (void)replacement_end(&replacement);
  return completed ? 0 : EXIT_FAILURE;
}
