#include "make-path.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "quote.h"
#include "translate.h"

static bool is_dot(const char *component, const char *end) {
  return end - component == 1 && component[0] == '.';
}

static bool is_dot_dot(const char *component, const char *end) {
  return end - component == 2 && component[0] == '.' && component[1] == '.';
}

// Makes and enters the ancestor from COMPONENT to SEPARATOR.  Returns what
// savewd_chdir returned; on -1 the zero stays at SEPARATOR.
static int enter_ancestor(char *name, char *component, char *separator,
                          WorkingDirSave *wd,
                          MakeAncestorFunction make_ancestor, void *data,
                          bool *made_last) {
  *separator = '\0';
  int options = 0;
  int make_errno = 0;
  if (is_dot_dot(component, separator)) {
    *made_last = false;
  } else if (make_ancestor(name, component, data) == 0) {
    // Ours and new: what is entered must be that directory, not a link put
    // in its place, and it must be readable to be returned to.
    options = WD_CHDIR_NOFOLLOW | WD_CHDIR_MUST_READ;
    *made_last = true;
  } else {
    make_errno = errno;
    // Inside a directory we just made, nothing should be a symbolic link.
    options = *made_last ? WD_CHDIR_NOFOLLOW : 0;
  }

  int result = savewd_chdir(wd, component, options, nullptr);
  // ENOENT: the ancestor is not there because it could not be made; the
  // reason it could not is the news.
  if (result != 0 && make_errno != 0 && errno == ENOENT)
    errno = make_errno;
  if (result != -1)
    *separator = '/';
  return result;
}

ptrdiff_t make_missing_ancestors(char *name, WorkingDirSave *wd,
                                 MakeAncestorFunction make_ancestor,
                                 void *data) {
  // Leading slashes stay with the first component, so that it is absolute.
  char *component = name;
  char *separator = nullptr;
  bool made_last = false;

  for (char *p = name; *p != '\0'; p++) {
    if (*p == '/') {
      if (separator == nullptr && p != name && p[-1] != '/')
        separator = p;
      continue;
    }
    if (separator == nullptr)
      continue;
    // A component ended by slashes and followed by more text is an ancestor.
    if (!is_dot(component, separator)) {
      int result = enter_ancestor(name, component, separator, wd, make_ancestor,
                                  data, &made_last);
      if (result != 0)
        return result;
    }
    component = p;
    separator = nullptr;
  }
  return component - name;
}

static void report_cannot_create(const char *name, int errnum) {
  error(0, errnum, _("cannot create directory %s"), quote_name(name));
}

static void report_permission_failure(const char *name, bool no_chown,
                                      int errnum) {
  if (no_chown)
    error(0, errnum, _("cannot change permissions of %s"), quote_name(name));
  else
    error(0, errnum, _("cannot change owner and permissions of %s"),
          quote_name(name));
}

// The mode to give mkdir.  Until the fix-up, nobody else may use the new
// directory: no write for others while special bits are pending, nothing at
// all for them while it still belongs to the wrong owner or group.
static mode_t creation_mode(mode_t mode, bool no_chown, bool special) {
  mode_t mkdir_mode = mode;
  if (!no_chown)
    mkdir_mode &= ~static_cast<mode_t>(S_IRWXG | S_IRWXO);
  else if (special)
    mkdir_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  return mkdir_mode;
}

// Prints the one diagnostic for a failed fix-up of NAME, given whether mkdir
// MADE it (else its MAKE_ERRNO) and the fix-up's FIX_ERRNO.
static void report_fix_failure(const char *name, bool made, int make_errno,
                               int fix_errno, bool no_chown) {
  // ENOTDIR: a non-directory holds the name.  ENOENT from the fix-up:
  // nothing does, so the failed mkdir is what went wrong, and its error
  // says why; a missing directory has no permissions to change.
  if (!made &&
      (make_errno == ENOENT || fix_errno == ENOTDIR || fix_errno == ENOENT))
    report_cannot_create(name, make_errno);
  else
    report_permission_failure(name, no_chown, fix_errno);
}

// How to enter a directory just made for its fix-up: never through a link
// put in its place, and open for reading where MODE lets the owner read.
static int made_dir_chdir_options(mode_t mode) {
  int options = WD_CHDIR_OPEN_ONLY | WD_CHDIR_NOFOLLOW;
  if (mode & S_IRUSR)
    options |= WD_CHDIR_MUST_READ;
  return options;
}

// Whether the directory NAME just made was entered (REACHED, else
// CHDIR_ERRNO) and opened (FD, else OPEN_ERRNO) as far as its MODE lets its
// owner; false after one diagnostic.
static bool entered_as_asked(const char *name, bool no_chown, mode_t mode,
                             bool reached, int chdir_errno, int fd,
                             int open_errno) {
  if (!reached && (mode & S_IXUSR)) {
    report_permission_failure(name, no_chown, chdir_errno);
    return false;
  }
  if (fd < 0 && (mode & S_IRUSR)) {
    report_permission_failure(name, no_chown, open_errno);
    return false;
  }
  return true;
}

bool make_directory_path(char *name, WorkingDirSave *wd,
                         MakeAncestorFunction make_ancestor, void *data,
                         mode_t mode, AnnounceFunction announce,
                         mode_t named_bits, uid_t owner, gid_t group) {
  // A relative name means nothing once the starting directory is lost.
  if (name[0] != '/' && wd->phase == WD_FAILED && wd->val.error_code != 0) {
    report_cannot_create(name, wd->val.error_code);
    return false;
  }

  ptrdiff_t prefix = make_missing_ancestors(name, wd, make_ancestor, data);
  if (prefix == -1) {
    report_cannot_create(name, errno);
    return false;
  }
  if (prefix < 0)
    return true; // the saver's child does the work

  const char *tail = name + prefix;
  bool no_chown =
      owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
  bool special =
      (named_bits & (S_ISUID | S_ISGID)) != 0 || (mode & S_ISVTX) != 0;
  mode_t mkdir_mode = creation_mode(mode, no_chown, special);

  bool made = mkdir(tail, mkdir_mode) == 0;
  // Kept until the end: when the fix-up fails only because the directory
  // is not there, the mkdir error is the one that explains it.
  int make_errno = 0;
  int options;
  if (made) {
    announce(name, data);
    if (no_chown && !special)
      return true; // mkdir gave the mode exactly
    options = made_dir_chdir_options(mode);
  } else {
    make_errno = errno;
    mkdir_mode = NOT_MADE_MODE;
    options = WD_CHDIR_OPEN_ONLY;
  }

  int open_result[2];
  int result = savewd_chdir(wd, tail, options, open_result);
  if (result < -1)
    return true; // the saver's child does the work
  int chdir_errno = errno;
  UniqueFd fd{open_result[0]};
  bool reached = result == 0;

  if (made && !entered_as_asked(name, no_chown, mode, reached, chdir_errno,
                                fd.fd, open_result[1]))
    return false;

  // The fix-up closes the descriptor.
  if (fix_dir_owner_and_mode(fd.release(), reached ? "." : tail, mkdir_mode,
                             owner, group, mode, named_bits) == 0)
    return true;
  report_fix_failure(name, made, make_errno, errno, no_chown);
  return false;
}

int make_directory_at(int parent_fd, const char *component, const char *name,
                      mode_t mode, AnnounceFunction announce, void *data,
                      mode_t named_bits, uid_t owner, gid_t group) {
  bool no_chown =
      owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
  bool special =
      (named_bits & (S_ISUID | S_ISGID)) != 0 || (mode & S_ISVTX) != 0;
  bool made = mkdirat(parent_fd, component,
                      creation_mode(mode, no_chown, special)) == 0;
  int make_errno = made ? 0 : errno;
  // One component and no link followed: what is opened is in PARENT_FD.
  UniqueFd fd{move_fd_above_stdio(openat(
      parent_fd, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (fd.fd < 0) {
    report_fix_failure(name, made, make_errno, errno, no_chown);
    return -1;
  }
  if (made) {
    announce(name, data);
    if (no_chown && !special)
      return fd.release(); // mkdirat gave the mode exactly
  }
  // The descriptor serves lookups only; its /proc name leads to the very
  // directory it is open on, whatever its mode lets this user open.
  char proc_name[PROC_FD_NAME_SIZE];
  if (fix_dir_owner_and_mode(-1, proc_fd_name(fd.fd, proc_name), NOT_MADE_MODE,
                             owner, group, mode, named_bits) != 0) {
    report_fix_failure(name, made, make_errno, errno, no_chown);
    return -1;
  }
  return fd.release();
}

int fix_dir_owner_and_mode(int fd, const char *name, mode_t mkdir_mode,
                           uid_t owner, gid_t group, mode_t mode,
                           mode_t named_bits) {
  struct stat st;
  int result = fd >= 0 ? fstat(fd, &st) : stat(name, &st);
  if (result == 0 && !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    result = -1;
  }

  if (result == 0) {
    mode_t changed_bits = 0;
    if ((owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
        (group != static_cast<gid_t>(-1) && group != st.st_gid)) {
      // A directory found rather than made is followed through a link to
      // it, as the walk would; one just made is taken as it stands.
      if (fd >= 0)
        result = fchown(fd, owner, group);
      else if (mkdir_mode == NOT_MADE_MODE)
        result = chown(name, owner, group);
      else
        result = lchown(name, owner, group);
      // A change of owner may have cleared the set-ID bits of a searchable
      // directory: they must be given again.
      if (result == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        changed_bits = S_ISUID | S_ISGID;
    }
    if (result == 0 &&
        (((mode ^ st.st_mode) & named_bits) != 0 || changed_bits != 0)) {
      mode_t new_mode = (st.st_mode & 07777 & ~named_bits) | mode;
      result = fd >= 0 ? fchmod(fd, new_mode) : chmod(name, new_mode);
    }
  }

  if (fd >= 0) {
    if (result == 0)
      result = close(fd);
    else
      close_keeping_errno(fd);
  }
  return result;
}
