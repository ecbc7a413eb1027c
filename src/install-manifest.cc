#include "install-manifest.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "descriptor.h"
#include "dest-dir.h"
#include "file-digest.h"
#include "filename.h"
#include "install-settings.h"
#include "make-path.h"
#include "mtree-line.h"
#include "quote.h"
#include "stage-path.h"
#include "translate.h"

// Where the directory a run last asked about lies: worked out from its
// name once, for all the files that go into it.
struct Place {
  char *key = nullptr;        // the directory as named, trailing slashes cut
  char *real = nullptr;       // its real absolute name, or null
  int real_errno = 0;         // why it is null
  const char *tail = nullptr; // in REAL below the staging directory, or null
  bool escaped = false;       // the kernel found that it leads out of it
};

// The manifest and staging directory of this process; lives until exit.
struct ManifestState {
  const char *file = nullptr; // as given, for messages
  int fd = -1;                // open for appending; -1: no manifest
  const char *destdir = nullptr;
  char *root = nullptr;  // the staging directory's real name
  int root_fd = -1;      // the staging directory, once it exists
  char *start = nullptr; // the starting directory's real name
  ManifestOwner owner, group;
  bool unprivileged = false; // the lines say what was asked, not the disk
  bool all_written = true;   // no line failed
  Place place;
};

static constinit ManifestState state;

void manifest_start(const char *file, const char *destdir, ManifestOwner owner,
                    ManifestOwner group, bool unprivileged) {
  if (file == nullptr && destdir == nullptr)
    return;
  state.start = getcwd(nullptr, 0);
  if (state.start == nullptr)
    error(EXIT_FAILURE, errno, _("cannot determine the working directory"));
  if (destdir != nullptr) {
    // An empty name would make the working directory the staging one.
    if (destdir[0] == '\0')
      error(EXIT_FAILURE, ENOENT, _("cannot use staging directory %s"),
            quote_name(destdir));
    // The staging directory may be made by the run itself, as the first
    // rule of an install target often does.
    state.root = stage_real_name(state.start, destdir, true);
    struct stat st;
    bool found = state.root != nullptr && stat(state.root, &st) == 0;
    if (!found && (state.root == nullptr || errno != ENOENT))
      error(EXIT_FAILURE, errno, _("cannot use staging directory %s"),
            quote_name(destdir));
    if (found && !S_ISDIR(st.st_mode))
      error(EXIT_FAILURE, ENOTDIR, _("cannot use staging directory %s"),
            quote_name(destdir));
    state.destdir = destdir;
    if (found)
      state.root_fd =
          open_above_stdio(state.root, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  }
  if (file == nullptr)
    return;
  state.file = file;
  // A run that could record nothing installs nothing.
  if (!file_digest_available())
    error(EXIT_FAILURE, 0,
          _("cannot write manifest %s: this install was built without "
            "message digests"),
          quote_name(file));
  // Never through a link, never waiting for a reader of a fifo, and new
  // only for this user: a manifest another user can open is one whose
  // lock they can hold.
  state.fd = open_above_stdio(
      file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      0600);
  // ENXIO: a fifo without a reader, a socket or a device that is not there.
  if (state.fd < 0 && errno == ENXIO)
    error(EXIT_FAILURE, 0, _("manifest %s is not a regular file"),
          quote_name(file));
  if (state.fd < 0)
    error(EXIT_FAILURE, errno, _("cannot open manifest %s"), quote_name(file));
  struct stat st;
  if (fstat(state.fd, &st) != 0)
    error(EXIT_FAILURE, errno, _("cannot open manifest %s"), quote_name(file));
  // A directory cannot be opened for writing; anything else but a file
  // would take lines that nobody can read back.  Lines appended to another
  // user's file, or to a file with other names, would go where that user
  // chose.
  if (!S_ISREG(st.st_mode))
    error(EXIT_FAILURE, 0, _("manifest %s is not a regular file"),
          quote_name(file));
  if (st.st_uid != geteuid())
    error(EXIT_FAILURE, 0, _("manifest %s belongs to another user"),
          quote_name(file));
  if (st.st_nlink != 1)
    error(EXIT_FAILURE, 0, _("manifest %s has other links"), quote_name(file));
  // Without -o or -g an unprivileged line names root's, which a privileged
  // run would have given.
  state.unprivileged = unprivileged;
  if (unprivileged && owner.name == nullptr && owner.id < 0)
    owner.id = 0;
  if (unprivileged && group.name == nullptr && group.id < 0)
    group.id = 0;
  state.owner = owner;
  state.group = group;
}

// The staging directory's descriptor, opened once it exists (another run
// may have made it since the start); -1 with errno set.
static int root_dir_fd() {
  if (state.root_fd < 0)
    state.root_fd =
        open_above_stdio(state.root, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  return state.root_fd;
}

// Where the directory of the first LENGTH bytes of NAME ("": the working
// directory) lies.  Worked out by name once for as long as the run asks
// about the same directory: the names say where a file is meant to go, and
// the kernel, beneath the staging directory's descriptor, where it can go.
static Place *place_of(const char *name, size_t length) {
  while (length > 1 && name[length - 1] == '/')
    length--;
  if (length == 0) {
    name = ".";
    length = 1;
  }
  Place *p = &state.place;
  if (p->key != nullptr && strlen(p->key) == length &&
      memcmp(p->key, name, length) == 0)
    return p;
  free(p->key);
  free(p->real);
  *p = Place{};
  p->key = static_cast<char *>(checked_memdup(name, length + 1));
  p->key[length] = '\0';
  p->real = stage_real_name(state.start, p->key, true);
  p->real_errno = errno;
  if (p->real != nullptr)
    p->tail = state.root != nullptr ? stage_tail(p->real, state.root) : p->real;
  return p;
}

// Reports, for DEST, a PLACE that is not known or lies outside the staging
// directory; true when it is fine.
static bool place_usable(const Place *place, const char *dest) {
  if (place->real == nullptr) {
    error(0, place->real_errno, _("cannot find where %s lies"),
          quote_name(dest));
    return false;
  }
  if (place->tail == nullptr || place->escaped) {
    error(0, 0, _("%s lies outside the staging directory %s"),
          quote_name_n(0, dest), quote_name_n(1, state.destdir));
    return false;
  }
  return true;
}

// The name of a line for BASE (null: none) in the directory at PLACE: below
// the staging directory "./usr/bin/foo", else absolute.
static char *entry_name(const Place *place, const char *base) {
  const char *dir = state.root != nullptr ? place->tail : place->real;
  while (*dir == '/')
    dir++;
  size_t dir_length = strlen(dir);
  size_t base_length = base != nullptr ? strlen(base) : 0;
  char *entry =
      static_cast<char *>(checked_alloc(dir_length + base_length + 4));
  char *end = entry;
  *end++ = state.root != nullptr ? '.' : '/';
  if (dir_length > 0) {
    if (state.root != nullptr)
      *end++ = '/';
    memcpy(end, dir, dir_length);
    end += dir_length;
  }
  if (base != nullptr) {
    if (end[-1] != '/')
      *end++ = '/';
    memcpy(end, base, base_length);
    end += base_length;
  }
  *end = '\0';
  return entry;
}

// Whether BASE is one plain component: a file put there replaces a link in
// its place and is never made through it.
static bool plain_component(const char *base) {
  return base[0] != '\0' && strchr(base, '/') == nullptr &&
         strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
}

bool manifest_check(const char *dest, bool follow_last, char **entry) {
  if (entry != nullptr)
    *entry = nullptr;
  if (state.start == nullptr) // neither a staging directory nor a manifest
    return true;
  const char *base = last_name_component(dest);
  bool in_parent = !follow_last && plain_component(base);
  const Place *place =
      place_of(dest, in_parent ? parent_length(dest) : strlen(dest));
  if (!place_usable(place, dest))
    return false;
  if (entry != nullptr && state.fd >= 0)
    *entry = entry_name(place, in_parent ? base : nullptr);
  return true;
}

bool manifest_staged() {
  return state.root != nullptr;
}

// manifest_open_dir beneath the staging directory, for the directory of
// the first LENGTH bytes of NAME.
static void open_staged_dir(DestDir *d, const char *name, size_t length) {
  Place *place = place_of(name, length);
  int fd = -1;
  int errnum = place->real_errno;
  if (place->real != nullptr && place->tail == nullptr) {
    errnum = EXDEV; // refused by manifest_check before it is used
  } else if (place->real != nullptr) {
    int root_fd = root_dir_fd();
    fd = root_fd < 0 ? -1
                     : stage_open_dir(root_fd, place->tail, nullptr, nullptr);
    errnum = errno;
    if (fd < 0 && errnum == EXDEV)
      place->escaped = true;
  }
  dest_dir_adopt(d, fd, errnum);
}

void manifest_open_dir(DestDir *d, const char *name) {
  if (state.root == nullptr)
    dest_dir_open(d, name);
  else
    open_staged_dir(d, name, strlen(name));
}

void manifest_open_parent(DestDir *d, const char *dest) {
  if (state.root == nullptr)
    dest_dir_open_parent(d, dest);
  else
    open_staged_dir(d, dest, parent_length(dest));
}

// Appends LINE of LENGTH bytes in one write, under a lock on the manifest,
// first of all the signature when the manifest is empty.  The lock keeps
// other runs from writing the signature a second time, and from writing
// after a line that the file system took only in part, which is cut off
// again here.  0, or -1 with errno set.
static int append_line(const char *line, size_t length) {
  if (flock(state.fd, LOCK_EX) != 0)
    return -1;
  struct stat st;
  int result = fstat(state.fd, &st);
  if (result == 0) {
    FreeOnExit signed_line;
    if (st.st_size == 0) {
      size_t signature = sizeof MTREE_SIGNATURE - 1;
      signed_line.p = static_cast<char *>(checked_alloc(signature + length));
      memcpy(signed_line.p, MTREE_SIGNATURE, signature);
      memcpy(signed_line.p + signature, line, length);
      line = signed_line.p;
      length += signature;
    }
    ssize_t written = write(state.fd, line, length);
    if (written != static_cast<ssize_t>(length)) {
      if (written >= 0)
        errno = ENOSPC; // a short count: the file system is full
      int saved_errno = errno;
      // The partial line goes, or the next line would join it.
      (void)ftruncate(state.fd, st.st_size);
      errno = saved_errno;
      result = -1;
    }
  }
  int saved_errno = errno;
  (void)flock(state.fd, LOCK_UN); // the close at exit would release it too
  errno = saved_errno;
  return result;
}

// Reports that a line could not be written, for ERRNUM; false.
static bool write_failed(int errnum) {
  state.all_written = false;
  error(0, errnum, _("cannot write to manifest %s"), quote_name(state.file));
  return false;
}

// What a line describes: what the lines say of each differs.
enum LineKind {
  LINE_FILE,        // an installed file
  LINE_OPERAND_DIR, // a directory named by -d
  LINE_LEADING_DIR, // a directory made on the way to one of them
};

// The mode a line gives the file or directory of status ST.  Unprivileged,
// the mode asked for, set-ID bits included, whatever the kernel allowed
// this user or passed down from the directory above: what the package is
// to hold.  Of a -d directory only the bits -m named are asked for; the
// others are the directory's own, as a privileged run leaves them.
static mode_t line_mode(const struct stat *st, LineKind kind) {
  const InstallSettings &s = install_settings;
  mode_t mode = st->st_mode & 07777;
  if (!state.unprivileged)
    return mode;
  switch (kind) {
  case LINE_FILE:
    return s.file_mode & 07777;
  case LINE_LEADING_DIR:
    return 0755;
  case LINE_OPERAND_DIR:
    break;
  }
  return (mode & ~s.dir_mode_bits) | (s.dir_mode & 07777);
}

// Appends the line of ENTRY for the file or directory FD of status ST.
static bool add_line(const char *entry, int fd, const struct stat *st,
                     LineKind kind) {
  char digest[SHA256_HEX_SIZE];
  bool is_dir = S_ISDIR(st->st_mode);
  if (!is_dir && file_sha256_hex(fd, digest) != 0) {
    return write_failed(errno);
  }
  MtreeEntry e{};
  e.path = entry;
  e.is_dir = is_dir;
  e.mode = line_mode(st, kind);
  // A leading directory is the privileged run's: root's, or, as made by a
  // privileged run, its own on the disk.
  ManifestOwner none, root_id;
  root_id.id = 0;
  const ManifestOwner &leading = state.unprivileged ? root_id : none;
  const ManifestOwner &owner = kind == LINE_LEADING_DIR ? leading : state.owner;
  const ManifestOwner &group = kind == LINE_LEADING_DIR ? leading : state.group;
  e.uname = owner.name;
  e.uid = owner.id;
  e.gname = group.name;
  e.gid = group.id;
  e.size = st->st_size;
  e.mtime = st->st_mtim;
  e.sha256 = is_dir ? nullptr : digest;
  size_t length;
  FreeOnExit line;
  line.p = mtree_format_line(&e, &length);
  if (append_line(line.p, length) != 0) {
    return write_failed(errno);
  }
  return true;
}

// Appends the line of the directory open as FD under the name ENTRY.
static bool add_dir_line(const char *entry, int fd, LineKind kind) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return write_failed(errno);
  return add_line(entry, fd, &st, kind);
}

bool manifest_add_file(const char *entry, int fd) {
  if (entry == nullptr)
    return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return write_failed(errno);
  }
  return add_line(entry, fd, &st, LINE_FILE);
}

bool manifest_add_placed(const char *entry, int dir_fd, const char *base,
                         const char *dest, const struct stat *made) {
  if (entry == nullptr)
    return true;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  UniqueFd fd{dir_fd == -1 ? open_above_stdio(dest, flags, 0)
                           : move_fd_above_stdio(openat(dir_fd, base, flags))};
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    return write_failed(errno);
  }
  // What the line describes must be the file this run placed, not one put
  // under its name since.
  if (!same_inode(&st, made)) {
    state.all_written = false;
    error(0, 0, _("cannot write to manifest %s: %s was replaced meanwhile"),
          quote_name_n(0, state.file), quote_name_n(1, dest));
    return false;
  }
  return add_line(entry, fd.fd, &st, LINE_FILE);
}

bool manifest_add_dir(const char *name, bool with_owner) {
  if (state.fd < 0)
    return true;
  char *entry;
  if (!manifest_check(name, true, &entry))
    return false;
  FreeOnExit entry_owner;
  entry_owner.p = entry;
  // The real name was worked out by the check just made.
  const Place *place = place_of(name, strlen(name));
  UniqueFd fd{open_above_stdio(
      place->real, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)};
  if (fd.fd < 0)
    return write_failed(errno);
  return add_dir_line(entry, fd.fd,
                      with_owner ? LINE_OPERAND_DIR : LINE_LEADING_DIR);
}

// What a walk beneath the staging directory tells of what it makes.
struct StagedWalk {
  AnnounceFunction announce;
  void *data;
};

// A directory made below the staging directory as PREFIX ("usr/bin"),
// open as FD: announced by the name below the staging directory as given,
// and recorded.
static void note_made_dir(const char *prefix, int fd, void *data) {
  const StagedWalk *walk = static_cast<const StagedWalk *>(data);
  FreeOnExit name;
  name.p = join_names_checked(state.destdir, prefix, nullptr);
  walk->announce(name.p, walk->data);
  if (state.fd < 0)
    return;
  // A line that cannot be written fails the run, not the walk.
  FreeOnExit entry;
  entry.p = join_names_checked(".", prefix, nullptr);
  (void)add_dir_line(entry.p, fd, LINE_LEADING_DIR);
}

// The staging directory's descriptor, the directory made first (as named,
// with its missing ancestors, each 0755 and announced; recorded itself
// when RECORD) when it is not there yet.  -1 after a diagnostic.
static int make_root(const StagedWalk *walk, bool record) {
  int fd = root_dir_fd();
  if (fd >= 0 || errno != ENOENT) {
    if (fd < 0)
      error(0, errno, _("cannot use staging directory %s"),
            quote_name(state.destdir));
    return fd;
  }
  FreeOnExit name;
  name.p = checked_strdup(state.destdir);
  for (char *p = name.p + 1;; p++) {
    if (*p != '/' && *p != '\0')
      continue;
    char separator = *p;
    *p = '\0';
    // EEXIST: there already, as the ancestors of the staging directory
    // mostly are.
    if (p[-1] != '/') {
      if (mkdir(name.p, 0755) == 0)
        walk->announce(name.p, walk->data);
      else if (errno != EEXIST) {
        error(0, errno, _("cannot create directory %s"), quote_name(name.p));
        return -1;
      }
    }
    if (separator == '\0')
      break;
    *p = separator;
  }
  fd = root_dir_fd();
  if (fd < 0) {
    error(0, errno, _("cannot use staging directory %s"),
          quote_name(state.destdir));
    return -1;
  }
  if (record && state.fd >= 0)
    (void)add_dir_line(".", fd, LINE_LEADING_DIR);
  return fd;
}

// The name of the directory below the staging directory whose walk failed
// after LENGTH bytes of TAIL (leading slashes left out), as the staging
// directory's name and that part of TAIL; checked allocation.
static char *failed_dir_name(const char *tail, size_t length) {
  while (*tail == '/')
    tail++;
  FreeOnExit part;
  part.p = static_cast<char *>(checked_memdup(tail, length + 1));
  part.p[length] = '\0';
  return join_names_checked(state.destdir, part.p, nullptr);
}

bool manifest_make_dirs(DestDir *d, const char *name, bool whole,
                        AnnounceFunction announce, void *data) {
  Place *place = place_of(name, whole ? strlen(name) : parent_length(name));
  if (!place_usable(place, name))
    return false;
  StagedWalk walk{announce, data};
  int root_fd = make_root(&walk, true);
  if (root_fd < 0)
    return false;
  size_t failed;
  int fd = stage_open_dir(root_fd, place->tail, note_made_dir, &walk, &failed);
  if (fd < 0 && errno == EXDEV) {
    place->escaped = true;
    return place_usable(place, name);
  }
  if (fd < 0) {
    // Named as the walk of leading directories names it: unquoted, cut
    // after the one that failed.
    int e = errno;
    FreeOnExit failed_name;
    failed_name.p = failed_dir_name(place->tail, failed);
    error(0, e, _("cannot create directory %s"), failed_name.p);
    return false;
  }
  if (d != nullptr)
    dest_dir_adopt(d, fd, 0);
  else
    close(fd);
  return true;
}

int manifest_make_operand(const char *name, AnnounceFunction announce,
                          void *data) {
  const InstallSettings &s = install_settings;
  Place *place = place_of(name, strlen(name));
  if (!place_usable(place, name))
    return 1;
  StagedWalk walk{announce, data};
  const char *tail = place->tail;
  while (*tail == '/')
    tail++;
  // The staging directory itself is made as the others are on the way to
  // it, then given what the operand asks.
  int root_fd = make_root(&walk, *tail != '\0');
  if (root_fd < 0)
    return 1;
  int fd;
  if (*tail == '\0') {
    char proc_name[PROC_FD_NAME_SIZE];
    if (fix_dir_owner_and_mode(-1, proc_fd_name(root_fd, proc_name),
                               NOT_MADE_MODE, s.owner_uid, s.group_gid,
                               s.dir_mode, s.dir_mode_bits) != 0) {
      bool no_chown = s.owner_uid == static_cast<uid_t>(-1) &&
                      s.group_gid == static_cast<gid_t>(-1);
      error(0, errno,
            no_chown ? _("cannot change permissions of %s")
                     : _("cannot change owner and permissions of %s"),
            quote_name(name));
      return 1;
    }
    fd = dup_above_stdio(root_fd);
  } else {
    const char *last = strrchr(tail, '/');
    FreeOnExit parent;
    parent.p = static_cast<char *>(
        checked_memdup(tail, last == nullptr ? 1 : last - tail + 1));
    parent.p[last == nullptr ? 0 : last - tail] = '\0';
    size_t failed;
    UniqueFd parent_fd{
        stage_open_dir(root_fd, parent.p, note_made_dir, &walk, &failed)};
    if (parent_fd.fd < 0 && errno == EXDEV) {
      place->escaped = true;
      (void)place_usable(place, name); // reports it
      return 1;
    }
    if (parent_fd.fd < 0) {
      int e = errno;
      FreeOnExit failed_name;
      failed_name.p = failed_dir_name(parent.p, failed);
      error(0, e, _("cannot create directory %s"), quote_name(failed_name.p));
      return 1;
    }
    fd = make_directory_at(parent_fd.fd, last == nullptr ? tail : last + 1,
                           name, s.dir_mode, announce, data, s.dir_mode_bits,
                           s.owner_uid, s.group_gid);
    if (fd < 0)
      return 1;
  }
  UniqueFd made{fd};
  if (state.fd < 0)
    return 0;
  FreeOnExit entry;
  entry.p = entry_name(place, nullptr);
  return add_dir_line(entry.p, made.fd, LINE_OPERAND_DIR) ? 0 : 1;
}

bool manifest_all_written() {
  return state.all_written;
}
