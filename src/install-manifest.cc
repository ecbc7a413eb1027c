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
#include "file-digest.h"
#include "mtree-line.h"
#include "quote.h"
#include "stage-path.h"
#include "translate.h"

// The manifest and staging directory of this process; lives until exit.
struct ManifestState {
  const char *file = nullptr; // as given, for messages
  int fd = -1;                // open for appending; -1: no manifest
  const char *destdir = nullptr;
  char *root = nullptr;  // the staging directory's real name
  char *start = nullptr; // the starting directory's real name
  ManifestOwner owner, group;
  bool all_written = true; // no line failed
};

static constinit ManifestState state;

void manifest_start(const char *file, const char *destdir, mode_t create_mode,
                    ManifestOwner owner, ManifestOwner group) {
  if (file == nullptr && destdir == nullptr)
    return;
  state.start = getcwd(nullptr, 0);
  if (state.start == nullptr)
    error(EXIT_FAILURE, errno, _("cannot determine the working directory"));
  if (destdir != nullptr) {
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
  state.fd = open_above_stdio(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                              create_mode);
  if (state.fd < 0)
    error(EXIT_FAILURE, errno, _("cannot open manifest %s"), quote_name(file));
  struct stat st;
  if (fstat(state.fd, &st) != 0)
    error(EXIT_FAILURE, errno, _("cannot open manifest %s"), quote_name(file));
  // A directory cannot be opened for writing; anything else but a file
  // would take lines that nobody can read back.
  if (!S_ISREG(st.st_mode))
    error(EXIT_FAILURE, 0, _("manifest %s is not a regular file"),
          quote_name(file));
  state.owner = owner;
  state.group = group;
}

// manifest_check where a staging directory or a manifest was asked for.
// Apart, so that a run without either pays for a test, not for this frame.
[[gnu::noinline]] static bool check_staged(const char *dest, bool follow_last,
                                           char **entry) {
  char *real = stage_real_name(state.start, dest, follow_last);
  if (real == nullptr) {
    error(0, errno, _("cannot find where %s lies"), quote_name(dest));
    return false;
  }
  const char *tail = real;
  if (state.root != nullptr) {
    tail = stage_tail(real, state.root);
    if (tail == nullptr) {
      error(0, 0, _("%s lies outside the staging directory %s"),
            quote_name_n(0, dest), quote_name_n(1, state.destdir));
      free(real);
      return false;
    }
  }
  if (entry != nullptr && state.fd >= 0) {
    if (state.root == nullptr) {
      *entry = real; // the absolute name
      return true;
    }
    size_t length = strlen(tail);
    *entry = static_cast<char *>(checked_alloc(length + 2));
    (*entry)[0] = '.';
    memcpy(*entry + 1, tail, length + 1);
  }
  free(real);
  return true;
}

bool manifest_check(const char *dest, bool follow_last, char **entry) {
  if (entry != nullptr)
    *entry = nullptr;
  return state.start == nullptr || check_staged(dest, follow_last, entry);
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

// Appends the line of ENTRY for the file or directory FD of status ST,
// with the owner and group asked for when WITH_OWNER.
static bool add_line(const char *entry, int fd, const struct stat *st,
                     bool with_owner = true) {
  char digest[SHA256_HEX_SIZE];
  bool is_dir = S_ISDIR(st->st_mode);
  if (!is_dir && file_sha256_hex(fd, digest) != 0) {
    return write_failed(errno);
  }
  MtreeEntry e{};
  e.path = entry;
  e.is_dir = is_dir;
  e.mode = st->st_mode & 07777;
  ManifestOwner none;
  const ManifestOwner &owner = with_owner ? state.owner : none;
  const ManifestOwner &group = with_owner ? state.group : none;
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

bool manifest_add_file(const char *entry, int fd) {
  if (entry == nullptr)
    return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return write_failed(errno);
  }
  return add_line(entry, fd, &st);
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
  if (st.st_dev != made->st_dev || st.st_ino != made->st_ino) {
    state.all_written = false;
    error(0, 0, _("cannot write to manifest %s: %s was replaced meanwhile"),
          quote_name_n(0, state.file), quote_name_n(1, dest));
    return false;
  }
  return add_line(entry, fd.fd, &st);
}

bool manifest_add_dir(const char *name, bool with_owner) {
  if (state.fd < 0)
    return true;
  char *entry;
  if (!manifest_check(name, true, &entry))
    return false;
  FreeOnExit entry_owner;
  entry_owner.p = entry;
  char *real = stage_real_name(state.start, name, true);
  UniqueFd fd{
      real == nullptr
          ? -1
          : open_above_stdio(real,
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)};
  free(real);
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    return write_failed(errno);
  }
  return add_line(entry, fd.fd, &st, with_owner);
}

bool manifest_all_written() {
  return state.all_written;
}
