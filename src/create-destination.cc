#include "create-destination.h"

#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup.h"
#include "checked-alloc.h"
#include "config.h"
#include "copy-identity.h"
#include "copy-regular.h"
#include "file-context.h"
#include "filename.h"
#include "permissions.h"
#include "quote.h"
#include "translate.h"
#include "utimens.h"
#include "xattr-copy.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

// Sets the security context of the files created from now on (null: the
// default); 0, or -1 with errno set.
static int set_create_context(char *context) {
#if HAVE_SELINUX
  return setfscreatecon(context);
#else
  (void)context;
  errno = ENOTSUP;
  return -1;
#endif
}

static void release_context(char *context) {
#if HAVE_SELINUX
  freecon(context);
#else
  free(context);
#endif
}

void restore_default_create_context() {
#if HAVE_SELINUX
  if (set_create_context(nullptr) != 0)
    error(1, errno, _("failed to restore the default file creation context"));
#endif
}

// Whether a failure with errno ERR to carry a security context over is
// printed: always when it makes the copy fail or no data is copied, and
// never for a file system without contexts unless asked.
static bool context_failure_shown(const CopyOptions *co, int err) {
  if (!co->copy_contents || co->fail_on_context_error)
    return true;
  if (!co->quiet_unsupported)
    return err != ENOTSUP && err != ENODATA;
  return false;
}

// Makes files created from now on take SOURCE's security context.  False
// only when that failed and the failure counts.
static bool take_source_context(const char *source, const CopyOptions *co) {
  char *context = nullptr;
  if (get_link_context(source, &context) < 0) {
    if (context_failure_shown(co, errno))
      error(0, errno, _("failed to get security context of %s"),
            quote_name(source));
    return !co->fail_on_context_error;
  }
  if (set_create_context(context) != 0) {
    if (context_failure_shown(co, errno))
      error(0, errno, _("failed to set default file creation context to %s"),
            quote_name(context));
    if (co->fail_on_context_error) {
      release_context(context);
      return false;
    }
  }
  release_context(context);
  return true;
}

char *read_link_target(const char *name, size_t size_hint) {
  size_t size = size_hint < 1025 ? size_hint + 1 : 1025;
  for (;;) {
    char *buffer = static_cast<char *>(malloc(size));
    if (buffer == nullptr)
      return nullptr;
    ssize_t n = readlink(name, buffer, size);
    // ERANGE: some file systems say so for a target that did not fit.
    if (n < 0 && errno != ERANGE) {
      int saved_errno = errno;
      free(buffer);
      errno = saved_errno;
      return nullptr;
    }
    if (n >= 0 && static_cast<size_t>(n) < size) {
      buffer[n] = '\0';
      return buffer;
    }
    free(buffer);
    if (size <= 0x3FFFFFFF) {
      size *= 2;
    } else if (size < 2147483647) {
      size = 2147483647;
    } else {
      errno = ENOMEM;
      return nullptr;
    }
  }
}

// Owns one directory stream and closes it on scope exit, keeping errno.
struct DirStream {
  DIR *dir;
  explicit DirStream(DIR *owned) : dir(owned) {}
  DirStream(const DirStream &) = delete;
  DirStream &operator=(const DirStream &) = delete;
  ~DirStream() {
    if (dir != nullptr) {
      int saved_errno = errno;
      closedir(dir);
      errno = saved_errno;
    }
  }
};

char *read_directory_names(const char *name) {
  DirStream stream(open_dir_above_stdio(name));
  if (stream.dir == nullptr)
    return nullptr;
  size_t size = 512;
  size_t used = 0;
  char *names = static_cast<char *>(checked_alloc(size));
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(stream.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int saved_errno = errno;
        free(names);
        errno = saved_errno;
        return nullptr;
      }
      break;
    }
    const char *entry_name = entry->d_name;
    if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0)
      continue;
    size_t length = strlen(entry_name) + 1;
    // One byte stays free for the empty name that ends the list.
    while (size - used <= length) {
      if (size > SIZE_MAX / 2)
        report_memory_exhausted();
      size *= 2;
      names = static_cast<char *>(checked_realloc(names, size));
    }
    memcpy(names + used, entry_name, length);
    used += length;
  }
  names[used] = '\0';
  DIR *dir = stream.dir;
  stream.dir = nullptr;
  if (closedir(dir) != 0) {
    int saved_errno = errno;
    free(names);
    errno = saved_errno;
    return nullptr;
  }
  return names;
}

// Whether ANCESTORS holds the directory of status ST: a link leads back up.
static bool is_ancestor(const DirAncestor *ancestors, const struct stat *st) {
  for (const DirAncestor *a = ancestors; a != nullptr; a = a->next)
    if (a->inode == st->st_ino && a->device == st->st_dev)
      return true;
  return false;
}

// Copies the entries of directory SOURCE (status SRC_ST) into DESTINATION.
// False when one of them failed; the others are copied all the same.
static bool copy_directory_entries(const char *source, const char *destination,
                                   const struct stat *src_st, bool new_dst,
                                   const CopyOptions *co,
                                   const DirAncestor *self,
                                   bool *first_dir_noted,
                                   bool *copy_into_self) {
  CopyOptions child_options = *co;
  // Links given by the caller were followed; those inside are not.
  if (child_options.link_follow == FOLLOW_OPERANDS)
    child_options.link_follow = FOLLOW_NONE;

  char *names = read_directory_names(source);
  if (names == nullptr) {
    error(0, errno, _("cannot access %s"), quote_name(source));
    return false;
  }
  bool ok = true;
  bool noted = false;
  for (const char *name = names; *name != '\0'; name += strlen(name) + 1) {
    char *child_source = join_names_checked(source, name, nullptr);
    char *child_dest = join_names_checked(destination, name, nullptr);
    bool child_noted = *first_dir_noted;
    bool child_into_self = false;
    ok &= copy_one_name(child_source, child_dest, new_dst, src_st->st_dev, self,
                        &child_options, false, &child_noted, &child_into_self,
                        nullptr);
    noted |= child_noted;
    *copy_into_self |= child_into_self;
    free(child_source);
    free(child_dest);
    // Going on would copy the copy again, without end.
    if (child_into_self)
      break;
  }
  *first_dir_noted = noted;
  free(names);
  return ok;
}

// Whether a relative symbolic link made as DESTINATION would point where
// SOURCE names, i.e. the link lies in the current directory.
static bool link_in_current_directory(const char *destination) {
  char *parent = parent_name_checked(destination);
  bool here = true;
  if (strcmp(parent, ".") != 0) {
    struct stat dot_st, parent_st;
    if (stat(".", &dot_st) == 0 && stat(parent, &parent_st) == 0 &&
        (dot_st.st_ino != parent_st.st_ino ||
         dot_st.st_dev != parent_st.st_dev))
      here = false;
  }
  free(parent);
  return here;
}

// Copies the symbolic link SOURCE as DESTINATION.  False after a diagnostic.
static bool copy_symbolic_link(const char *source, const char *destination,
                               const struct stat *src_st,
                               const struct stat *dst_st, bool new_dst,
                               const CopyOptions *co) {
  char *target = read_link_target(source, src_st->st_size);
  if (target == nullptr) {
    error(0, errno, _("cannot read symbolic link %s"), quote_name(source));
    return false;
  }
  if (symlink(target, destination) != 0) {
    int saved_errno = errno;
    // An identical link left in place is as good as a new one when only
    // newer files are copied.
    bool accepted = false;
    size_t length = strlen(target);
    if (co->only_if_newer && !new_dst && S_ISLNK(dst_st->st_mode) &&
        static_cast<size_t>(dst_st->st_size) == length) {
      char *existing = read_link_target(destination, length);
      accepted = existing != nullptr && strcmp(existing, target) == 0;
      free(existing);
    }
    if (!accepted) {
      free(target);
      error(0, saved_errno, _("cannot create symbolic link %s"),
            quote_name(destination));
      return false;
    }
  }
  free(target);
  if (co->copy_context)
    restore_default_create_context();
  if (co->copy_owner &&
      lchown(destination, src_st->st_uid, src_st->st_gid) != 0 &&
      !chown_failure_tolerated(co)) {
    error(0, errno, _("failed to preserve ownership for %s"), destination);
    return false;
  }
  return true;
}

// Gives DESTINATION its permission bits after creation, the first rule that
// applies.  False when a failure counts.
static bool apply_permissions(const char *source, const char *destination,
                              mode_t src_mode, const struct stat *dst_st,
                              bool new_dst, mode_t omitted, bool restore,
                              mode_t restore_mode, const CopyOptions *co) {
  if (co->copy_perms || co->rename_mode)
    return copy_permissions(source, -1, destination, -1, src_mode) == 0 ||
           !co->fail_on_preserve_error;
  if (co->use_forced_mode)
    return set_permissions(destination, -1, co->forced_mode) == 0;

  // Bits withheld during creation are given now, as far as the umask lets
  // a new file have them.
  mode_t given = omitted != 0 ? omitted & ~cached_umask() : 0;
  mode_t new_mode;
  if (given == 0) {
    if (!restore)
      return true;
    new_mode = restore_mode;
  } else {
    mode_t base;
    if (restore) {
      base = restore_mode;
    } else if (new_dst) {
      struct stat st;
      if (lstat(destination, &st) != 0) {
        error(0, errno, _("cannot stat %s"), quote_name(destination));
        return false;
      }
      base = st.st_mode;
    } else {
      base = dst_st->st_mode;
    }
    if (!restore && (given & ~base) == 0)
      return true;
    new_mode = base | given;
  }
  if (chmod(destination, new_mode) != 0) {
    error(0, errno, _("preserving permissions for %s"),
          quote_name(destination));
    return !co->fail_on_preserve_error;
  }
  return true;
}

CreateOutcome create_destination(const char *source, const char *destination,
                                 const struct stat *src_st, struct stat *dst_st,
                                 bool new_dst, const CopyOptions *co,
                                 bool top_level, dev_t parent_device,
                                 const DirAncestor *ancestors,
                                 bool *first_dir_noted, bool *copy_into_self) {
  mode_t src_mode = src_st->st_mode;
  bool src_is_dir = S_ISDIR(src_mode);
  mode_t dest_mode = (co->use_forced_mode ? co->forced_mode : src_mode) & 07777;
  // Bits that must not be open to others while the owner is not yet right,
  // or while a directory is being filled.
  mode_t omitted = co->copy_owner ? dest_mode & 077
                   : src_is_dir   ? dest_mode & 022
                                  : 0;
  mode_t restore_mode = 0;
  bool restore = false;
  bool made_symlink = false;
  bool copied_as_file = false;
  bool ok = true;

  if (co->copy_context && !take_source_context(source, co))
    return CREATE_FAILED;

  if (src_is_dir) {
    if (is_ancestor(ancestors, src_st)) {
      error(0, 0, _("cannot copy cyclic symbolic link %s"), quote_name(source));
      return CREATE_UNDO;
    }
    DirAncestor self = {ancestors, static_cast<uint64_t>(src_st->st_ino),
                        static_cast<uint64_t>(src_st->st_dev)};
    if (new_dst || !S_ISDIR(dst_st->st_mode)) {
      if (mkdir(destination, dest_mode & ~omitted) != 0) {
        error(0, errno, _("cannot create directory %s"),
              quote_name(destination));
        return CREATE_UNDO;
      }
      if (lstat(destination, dst_st) != 0) {
        error(0, errno, _("cannot stat %s"), quote_name(destination));
        return CREATE_UNDO;
      }
      // The owner must be able to enter and fill it; its own mode comes
      // back afterwards.
      if ((dst_st->st_mode & S_IRWXU) != S_IRWXU) {
        if (chmod(destination, dst_st->st_mode | S_IRWXU) != 0) {
          error(0, errno, _("setting permissions for %s"),
                quote_name(destination));
          return CREATE_UNDO;
        }
        restore_mode = dst_st->st_mode;
        restore = true;
      }
      if (!*first_dir_noted) {
        (void)remember_copied(destination, dst_st->st_ino, dst_st->st_dev);
        *first_dir_noted = true;
      }
      if (co->verbose)
        print_copy_line(source, destination, nullptr);
    } else {
      omitted = 0;
    }
    bool other_fs = co->same_fs_only && parent_device != 0 &&
                    src_st->st_dev != parent_device;
    if (!other_fs)
      ok = copy_directory_entries(source, destination, src_st, new_dst, co,
                                  &self, first_dir_noted, copy_into_self);
  } else if (co->symbolic_link) {
    if (source[0] != '/' && !link_in_current_directory(destination)) {
      error(0, 0,
            _("%s: can make relative symbolic links only in current "
              "directory"),
            quote_name(destination));
      return CREATE_UNDO;
    }
    if (symlink(source, destination) != 0) {
      error(0, errno, _("cannot create symbolic link %s to %s"),
            quote_name_n(0, destination), quote_name_n(1, source));
      return CREATE_UNDO;
    }
    made_symlink = true;
  } else if (co->hard_link) {
    if (!make_hard_link(source, destination, false, false))
      return CREATE_UNDO;
  } else if (S_ISREG(src_mode) ||
             (co->specials_as_regular && !S_ISLNK(src_mode))) {
    // Only the top-level name is left unplaced, for the caller to finish.
    if (!copy_regular_file(source, destination, new_dst, co, src_st, omitted,
                           top_level ? co->pending : nullptr))
      return CREATE_UNDO;
    copied_as_file = true;
  } else if (S_ISFIFO(src_mode)) {
    mode_t mode = src_mode & ~omitted;
    // Where mknod cannot make fifos, mkfifo may.
    if (mknod(destination, mode, 0) != 0 &&
        mkfifo(destination, mode & ~S_IFIFO) != 0) {
      error(0, errno, _("cannot create fifo %s"), quote_name(destination));
      return CREATE_UNDO;
    }
  } else if (S_ISCHR(src_mode) || S_ISBLK(src_mode) || S_ISSOCK(src_mode)) {
    if (mknod(destination, src_mode & ~omitted, src_st->st_rdev) != 0) {
      error(0, errno, _("cannot create special file %s"),
            quote_name(destination));
      return CREATE_UNDO;
    }
  } else if (S_ISLNK(src_mode)) {
    if (!copy_symbolic_link(source, destination, src_st, dst_st, new_dst, co))
      return CREATE_UNDO;
    made_symlink = true;
  } else {
    error(0, 0, _("%s has unknown file type"), quote_name(source));
    return CREATE_UNDO;
  }

  // An unplaced file is recorded by whoever places it, once it is there.
  if (top_level && co->created_dests != nullptr &&
      !(copied_as_file && co->pending != nullptr)) {
    struct stat made;
    if (lstat(destination, &made) == 0)
      name_set_add(co->created_dests, destination, &made);
  }
  // A hard link shares the source's attributes; a copied file has had its
  // own given while it was open.
  if ((co->hard_link && !src_is_dir) || copied_as_file)
    return CREATE_DONE;

  if (co->copy_times) {
    struct timespec times[2] = {src_st->st_atim, src_st->st_mtim};
    int r = made_symlink ? set_link_times(destination, times)
                         : set_file_times_by_name(destination, times);
    // ENOSYS: the kernel cannot set the times of a link itself.
    if (r != 0 && !(made_symlink && errno == ENOSYS)) {
      error(0, errno, _("preserving times for %s"), quote_name(destination));
      if (co->fail_on_preserve_error)
        return CREATE_FAILED;
    }
  }
  if (made_symlink)
    return CREATE_DONE;

  if (co->copy_owner && (new_dst || dst_st->st_uid != src_st->st_uid ||
                         dst_st->st_gid != src_st->st_gid)) {
    switch (apply_source_owner(co, destination, -1, src_st, new_dst, dst_st)) {
    case -1:
      return CREATE_FAILED;
    case 0:
      // Without the source's owner the special bits would be given to
      // someone else.
      src_mode &= ~static_cast<mode_t>(07000);
      break;
    default:
      break;
    }
  }
  if (co->copy_xattrs &&
      !copy_extended_attributes(source, -1, destination, -1,
                                {co->copy_contents, co->fail_on_xattr_error,
                                 co->quiet_unsupported}) &&
      co->fail_on_xattr_error)
    return CREATE_FAILED;
  if (!apply_permissions(source, destination, src_mode, dst_st, new_dst,
                         omitted, restore, restore_mode, co))
    return CREATE_FAILED;
  return ok ? CREATE_DONE : CREATE_FAILED;
}
