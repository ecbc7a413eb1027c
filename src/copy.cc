#include "copy.h"

#include <assert.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "backup.h"
#include "checked-alloc.h"
#include "contract.h"
#include "copy-identity.h"
#include "copy-regular.h"
#include "create-destination.h"
#include "filename.h"
#include "frame.h"
#include "free-space.h"
#include "quote.h"
#include "time-compare.h"
#include "translate.h"

// The invariants are contracts of the caller; a broken one stops the program.

bool valid_options(const CopyOptions *co) {
  REQUIRE(co != nullptr, "co != ((void *)0)");
  REQUIRE(static_cast<unsigned int>(co->backup_type) <= numbered_backups,
          "((unsigned int) (co->backup_type) <= numbered_backups)");
  REQUIRE(co->sparse_mode == SPARSE_NEVER || co->sparse_mode == SPARSE_AUTO ||
              co->sparse_mode == SPARSE_ALWAYS,
          "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == "
          "SPARSE_AUTO || (co->sparse_mode) == SPARSE_ALWAYS)");
  REQUIRE(static_cast<unsigned int>(co->reflink_mode) <= REFLINK_ALWAYS,
          "((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == "
          "REFLINK_AUTO || (co->reflink_mode) == REFLINK_ALWAYS)");
  REQUIRE(!(co->hard_link && co->symbolic_link),
          "!(co->hard_link && co->symbolic_link)");
  REQUIRE(!(co->reflink_mode == REFLINK_ALWAYS &&
            co->sparse_mode != SPARSE_AUTO),
          "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != "
          "SPARSE_AUTO)");
  return true;
}

void set_install_copy_options(CopyOptions *co) {
  memset(co, 0, sizeof *co);
  co->backup_type = no_backups;
  co->link_follow = FOLLOW_ALL;
  co->overwrite_policy = OVERWRITE_DEFAULT;
  co->sparse_mode = SPARSE_AUTO;
  // A new file is readable by its owner only until install gives it its
  // final mode.
  co->forced_mode = 0600;
  co->specials_as_regular = true;
  co->remove_dest_first = true;
  bool root = geteuid() == 0;
  co->privileged_chown = root;
  co->privileged_chmod = root;
  co->copy_contents = true;
  co->use_forced_mode = true;
  // Shared extents are a copy that costs no time or space; a file system
  // that cannot share them is copied to.
  co->reflink_mode = REFLINK_AUTO;
}

// The names given to the running top-level copy, for the messages about a
// directory copied or moved into itself.
static const char *top_source_name;
static const char *top_dest_name;

bool copy_path(const char *source, const char *destination,
               bool dest_known_absent, const CopyOptions *options,
               bool *copy_into_self, bool *rename_succeeded) {
  (void)valid_options(options);
  top_source_name = source;
  top_dest_name = destination;
  bool first_dir_noted = false;
  return copy_one_name(source, destination, dest_known_absent, 0, nullptr,
                       options, true, &first_dir_noted, copy_into_self,
                       rename_succeeded);
}

static bool running_as_root() {
  static int root = -1;
  if (root < 0)
    root = geteuid() == 0;
  return root;
}

bool dest_is_writable(const char *name, mode_t mode) {
  return S_ISLNK(mode) || running_as_root() || euidaccess(name, W_OK) == 0;
}

void format_mode_string(mode_t mode, char buffer[12]) {
  char type = '?';
  if (S_ISREG(mode))
    type = '-';
  else if (S_ISDIR(mode))
    type = 'd';
  else if (S_ISBLK(mode))
    type = 'b';
  else if (S_ISCHR(mode))
    type = 'c';
  else if (S_ISLNK(mode))
    type = 'l';
  else if (S_ISFIFO(mode))
    type = 'p';
  else if (S_ISSOCK(mode))
    type = 's';
  buffer[0] = type;
  buffer[1] = mode & S_IRUSR ? 'r' : '-';
  buffer[2] = mode & S_IWUSR ? 'w' : '-';
  buffer[3] = mode & S_ISUID ? (mode & S_IXUSR ? 's' : 'S')
                             : (mode & S_IXUSR ? 'x' : '-');
  buffer[4] = mode & S_IRGRP ? 'r' : '-';
  buffer[5] = mode & S_IWGRP ? 'w' : '-';
  buffer[6] = mode & S_ISGID ? (mode & S_IXGRP ? 's' : 'S')
                             : (mode & S_IXGRP ? 'x' : '-');
  buffer[7] = mode & S_IROTH ? 'r' : '-';
  buffer[8] = mode & S_IWOTH ? 'w' : '-';
  buffer[9] = mode & S_ISVTX ? (mode & S_IXOTH ? 't' : 'T')
                             : (mode & S_IXOTH ? 'x' : '-');
  buffer[10] = ' ';
  buffer[11] = '\0';
}

void ask_overwrite(const char *name, const struct stat *st) {
  if (dest_is_writable(name, st->st_mode)) {
    fprintf(stderr, _("%s: overwrite %s? "), invoked_name, quote_name(name));
    return;
  }
  char letters[12];
  format_mode_string(st->st_mode, letters);
  letters[10] = '\0'; // the permission letters alone
  fprintf(stderr, _("%s: try to overwrite %s, overriding mode %04lo (%s)? "),
          invoked_name, quote_name(name),
          static_cast<unsigned long>(st->st_mode & 07777), letters + 1);
}

bool read_yes_answer() {
  char *line = nullptr;
  size_t size = 0;
  ssize_t length = getdelim(&line, &size, '\n', stdin);
  bool yes = false;
  if (length > 0) {
    // Only the newline goes: an answer at the end of input without one
    // ("y" from a pipe) is still an answer.
    if (line[length - 1] == '\n')
      line[length - 1] = '\0';
    yes = rpmatch(line) > 0;
  }
  free(line);
  return yes;
}

void print_copy_line(const char *source, const char *destination,
                     const char *backup) {
  printf("%s -> %s", quote_name_n(0, source), quote_name_n(1, destination));
  if (backup != nullptr)
    printf(_(" (backup: %s)"), quote_name(backup));
  putchar('\n');
}

// Reports the removal of NAME on standard output.
static void print_removed(const char *name) {
  printf(_("removed %s\n"), quote_name(name));
}

bool make_hard_link(const char *existing, const char *new_name, bool replace,
                    bool verbose) {
  // No flags: a symbolic link named by EXISTING is linked, not its target.
  if (linkat(AT_FDCWD, existing, AT_FDCWD, new_name, 0) == 0)
    return true;
  if (errno == EEXIST && replace) {
    if (unlink(new_name) != 0) {
      error(0, errno, _("cannot remove %s"), quote_name(new_name));
      return false;
    }
    if (verbose)
      print_removed(new_name);
    if (linkat(AT_FDCWD, existing, AT_FDCWD, new_name, 0) == 0)
      return true;
  }
  error(0, errno, _("cannot create hard link %s to %s"),
        quote_name_n(0, new_name), quote_name_n(1, existing));
  return false;
}

static bool same_inode(const struct stat *a, const struct stat *b) {
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev;
}

// What check_same_file decided.
struct SameFileOutcome {
  bool ok;            // the copy may go on
  bool return_now;    // nothing more to do: the names are one file already
  bool remove_source; // rename mode: the source only needs removing
};

// Whether SOURCE (status S) may be copied onto the existing DESTINATION
// (status D); on refusal "%s and %s are the same file" has been printed.
static SameFileOutcome check_same_file(const char *source,
                                       const struct stat *s_status,
                                       const char *destination,
                                       const struct stat *d_status,
                                       const CopyOptions *co) {
  SameFileOutcome ok = {true, false, false};
  SameFileOutcome ok_return_now = {true, true, false};
  SameFileOutcome refused = {false, false, false};
  bool same = same_inode(s_status, d_status);
  const struct stat *s = s_status;
  const struct stat *d = d_status;
  struct stat src_lstat, dst_lstat;
  SameFileOutcome outcome = refused;

  if (same && co->hard_link)
    return ok_return_now;
  if (co->link_follow == FOLLOW_NONE) {
    if (S_ISLNK(s->st_mode) && S_ISLNK(d->st_mode)) {
      outcome = names_same_entry(source, destination) ? refused : ok;
      goto decided;
    }
  } else {
    if (!same)
      return ok;
    // The followed names are one file; whether that is harmful depends on
    // the names themselves.
    if (lstat(destination, &dst_lstat) != 0 || lstat(source, &src_lstat) != 0)
      return ok;
    s = &src_lstat;
    d = &dst_lstat;
    if (S_ISLNK(s->st_mode) && S_ISLNK(d->st_mode) && co->remove_dest_first)
      return ok;
  }
  same = same_inode(s, d);

  if (co->backup_type != no_backups) {
    if (same) {
      outcome = names_same_entry(source, destination) ? refused : ok;
    } else if (co->rename_mode || co->link_follow == FOLLOW_NONE ||
               !S_ISLNK(s->st_mode) || S_ISLNK(d->st_mode)) {
      outcome = ok;
    } else {
      outcome = refused; // the backup would take away the link's target
    }
    goto decided;
  }

  if (co->rename_mode || co->remove_dest_first) {
    if (S_ISLNK(d->st_mode))
      return ok;
    // Another hard link of the source may be replaced: the data survives
    // under the source's name.
    if (same && d->st_nlink > 1 && !names_same_entry(source, destination)) {
      if (co->rename_mode)
        return {true, true, true};
      return ok;
    }
  }
  if (!S_ISLNK(s->st_mode) && !S_ISLNK(d->st_mode)) {
    if (!same)
      return ok;
    if (co->hard_link)
      return ok_return_now;
  }
  if (co->link_follow != FOLLOW_NONE) {
    outcome = refused;
  } else {
    struct stat s2, d2;
    if (S_ISLNK(s->st_mode)) {
      if (stat(source, &s2) != 0)
        return ok;
    } else {
      s2 = *s;
    }
    if (S_ISLNK(d->st_mode)) {
      if (stat(destination, &d2) != 0)
        return ok;
    } else {
      d2 = *d;
    }
    if (!same_inode(&s2, &d2))
      return ok;
    outcome = co->hard_link ? ok_return_now : refused;
  }

decided:
  if (!outcome.ok)
    error(0, 0, _("%s and %s are the same file"), quote_name_n(0, source),
          quote_name_n(1, destination));
  return outcome;
}

// The record in which a copy of SOURCE (status S) is left unplaced: only a
// top-level file read as data, when the caller asked for that.
static PendingCopy *pending_for(const CopyOptions *co, bool top_level,
                                const struct stat *s) {
  if (co->pending == nullptr || !top_level || co->rename_mode ||
      co->hard_link || co->symbolic_link)
    return nullptr;
  bool read_as_file =
      S_ISREG(s->st_mode) ||
      (co->specials_as_regular && !S_ISDIR(s->st_mode) && !S_ISLNK(s->st_mode));
  return read_as_file ? co->pending : nullptr;
}

// Makes the old destination of a pending copy the backup NAME: by a link,
// so that the destination keeps its old file until the new one replaces
// it; where the file system cannot link it, by the rename that frees the
// name.  0, or -1 with errno set (ENOENT: there is no old file).
static int back_up_pending(PendingCopy *p, const char *name) {
  if (p->dir_fd == -1) {
    errno = p->dir_errno;
    return -1;
  }
  const char *backup_base = last_name_component(name);
  if (link_replacing(p->dir_fd, p->base, backup_base) == 0) {
    p->replacing = true;
    return 0;
  }
  // EPERM, EMLINK, EOPNOTSUPP: no (further) hard link can be made here.
  if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP)
    return -1;
  if (renameat(p->dir_fd, p->base, p->dir_fd, backup_base) != 0)
    return -1;
  p->backup_renamed = true;
  return 0;
}

// Puts the backup of a pending copy that failed back the way it was made:
// the link goes, a renamed file comes back.  0, or -1 with errno set.
static int undo_pending_backup(PendingCopy *p, const char *name) {
  const char *backup_base = last_name_component(name);
  if (p->backup_renamed)
    return renameat(p->dir_fd, backup_base, p->dir_fd, p->base);
  return unlinkat(p->dir_fd, backup_base, 0);
}

// Whether the copy of a source of status S fits beside the old destination
// of status D in the room the process has in the directory DIR_FD (free
// space and quotas); false only when it does not but fits in the room that
// removing D gives back.  Unknown sizes and failures to find out count as
// fitting.
static bool fits_beside_old(int dir_fd, const struct stat *s,
                            const struct stat *d) {
  if (!S_ISREG(s->st_mode))
    return true;
  // The super-user may use the blocks kept back from others.
  FreeSpace room;
  if (free_space_of(dir_fd, running_as_root(), &room) != 0)
    return true;
  uint64_t needed = static_cast<uint64_t>(s->st_blocks) * 512;
  if (needed < static_cast<uint64_t>(s->st_size) && s->st_blocks == 0)
    needed = static_cast<uint64_t>(s->st_size); // data kept in the inode
  if (needed <= free_space_after(&room, d, 0))
    return true;
  // Only the last link of a regular file gives its blocks back.
  uint64_t freed = S_ISREG(d->st_mode) && d->st_nlink == 1
                       ? static_cast<uint64_t>(d->st_blocks) * 512
                       : 0;
  return needed > free_space_after(&room, d, freed);
}

// Readies a pending copy to replace the existing DESTINATION (status D) of
// SOURCE (status S) where it would be removed: the new file is made now,
// while the old one stays under its name, so that a directory that refuses
// the removal refuses it here, with the removal's message.  When the new
// copy fits only in place of the old file, the old file is removed first
// instead.  False after a diagnostic.
static bool prepare_replacement(PendingCopy *p, const char *destination,
                                const struct stat *s, const struct stat *d,
                                const CopyOptions *co) {
  if (p->dir_fd == -1) {
    error(0, p->dir_errno, _("cannot remove %s"), quote_name(destination));
    return false;
  }
  if (!fits_beside_old(p->dir_fd, s, d)) {
    // ENOENT: gone since it was examined, which is as good as removed.
    if (unlinkat(p->dir_fd, p->base, 0) != 0 && errno != ENOENT) {
      error(0, errno, _("cannot remove %s"), quote_name(destination));
      return false;
    }
    return true;
  }
  if (unplaced_create(&p->file, p->dir_fd, new_file_mode(co, s)) != 0) {
    // These say that the directory takes no change at all; any other
    // failure is met again, and reported, where the file is created.
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      error(0, errno, _("cannot remove %s"), quote_name(destination));
      return false;
    }
    return true;
  }
  p->replacing = true;
  return true;
}

// True when NAME's last component is "." or "..", alone or before slashes.
static bool ends_in_dot_or_dotdot(const char *name) {
  const char *base = last_name_component(name);
  size_t length = component_length(base);
  return (length == 1 && base[0] == '.') ||
         (length == 2 && base[0] == '.' && base[1] == '.');
}

bool copy_one_name(const char *source, const char *destination,
                   bool dest_known_absent, dev_t parent_device,
                   const DirAncestor *ancestors, const CopyOptions *co,
                   bool top_level, bool *first_dir_noted, bool *copy_into_self,
                   bool *rename_succeeded) {
  struct stat src_st;
  struct stat dst_st;
  memset(&dst_st, 0, sizeof dst_st);
  bool new_dst = false;
  bool dst_lstat_used = false; // the destination was examined with lstat
  bool dst_missing = false;    // and found not to exist
  FreeOnExit backup_name;
  const char *earlier = nullptr;
  SameFileOutcome same = {true, false, false};

  if (co->rename_mode && rename_succeeded != nullptr)
    *rename_succeeded = false;
  *copy_into_self = false;

  if ((co->link_follow == FOLLOW_NONE ? lstat(source, &src_st)
                                      : stat(source, &src_st)) != 0) {
    error(0, errno, _("cannot stat %s"), quote_name(source));
    return false;
  }
  bool src_is_dir = S_ISDIR(src_st.st_mode);
  PendingCopy *pending = pending_for(co, top_level, &src_st);
  if (src_is_dir && !co->recurse) {
    error(0, 0, _("omitting directory %s"), quote_name(source));
    return false;
  }

  if (top_level) {
    if (!src_is_dir && co->backup_type == no_backups &&
        name_set_contains(co->seen_sources, source, &src_st)) {
      error(0, 0, _("warning: source file %s specified more than once"),
            quote_name(source));
      return true;
    }
    name_set_add(co->seen_sources, source, &src_st);
  }

  if (dest_known_absent) {
    new_dst = true;
  } else {
    // Following the destination is safe only when it is opened as a file
    // and neither replaced nor renamed away.
    bool read_as_file =
        S_ISREG(src_st.st_mode) ||
        (co->specials_as_regular && !src_is_dir && !S_ISLNK(src_st.st_mode));
    bool use_stat = read_as_file && !co->rename_mode && !co->symbolic_link &&
                    !co->hard_link && !co->remove_dest_first &&
                    co->backup_type == no_backups;
    dst_lstat_used = !use_stat;
    int r = use_stat ? stat(destination, &dst_st) : lstat(destination, &dst_st);
    if (r != 0) {
      if (errno != ENOENT) {
        error(0, errno, _("cannot stat %s"), quote_name(destination));
        return false;
      }
      new_dst = dst_missing = true;
    }
  }

  if (!new_dst) {
    same = check_same_file(source, &src_st, destination, &dst_st, co);
    if (!same.ok)
      return false;

    if (!src_is_dir && co->only_if_newer) {
      int options =
          co->copy_times && (!co->rename_mode || src_st.st_dev != dst_st.st_dev)
              ? truncate_source
              : 0;
      if (compare_to_source_time(destination, &dst_st, &src_st, options) >= 0) {
        // The destination is up to date; a hard link among the sources is
        // still reproduced.
        if (rename_succeeded != nullptr)
          *rename_succeeded = true;
        earlier = remember_copied(destination, src_st.st_ino, src_st.st_dev);
        if (earlier != nullptr &&
            !make_hard_link(earlier, destination, true, co->verbose))
          goto fail;
        return true;
      }
    }

    if (co->rename_mode) {
      bool ask = false;
      bool skip = false;
      switch (co->overwrite_policy) {
      case OVERWRITE_NEVER:
        skip = true;
        break;
      case OVERWRITE_ASK:
        ask = true;
        break;
      case OVERWRITE_DEFAULT:
        ask =
            co->input_is_tty && !dest_is_writable(destination, dst_st.st_mode);
        break;
      default:
        break;
      }
      if (ask) {
        ask_overwrite(destination, &dst_st);
        skip = !read_yes_answer();
      }
      if (skip) {
        if (rename_succeeded != nullptr)
          *rename_succeeded = true;
        return true;
      }
      if (same.remove_source) {
        if (unlink(source) != 0) {
          error(0, errno, _("cannot remove %s"), quote_name(source));
          return false;
        }
        if (rename_succeeded != nullptr)
          *rename_succeeded = true;
        if (co->verbose)
          print_removed(source);
        return true;
      }
    } else if (!src_is_dir) {
      if (co->overwrite_policy == OVERWRITE_NEVER)
        return true;
      if (co->overwrite_policy == OVERWRITE_ASK) {
        ask_overwrite(destination, &dst_st);
        if (!read_yes_answer())
          return true;
      }
    }

    if (same.return_now)
      return true;

    bool dst_is_dir = S_ISDIR(dst_st.st_mode);
    bool rename_with_backups = co->rename_mode && co->backup_type != no_backups;
    if (!dst_is_dir && src_is_dir && !rename_with_backups) {
      error(0, 0, _("cannot overwrite non-directory %s with directory %s"),
            quote_name_n(0, destination), quote_name_n(1, source));
      return false;
    }
    if (!dst_is_dir && top_level && co->backup_type != numbered_backups &&
        name_set_contains(co->created_dests, destination, &dst_st)) {
      error(0, 0, _("will not overwrite just-created %s with %s"),
            quote_name_n(0, destination), quote_name_n(1, source));
      return false;
    }
    if (!src_is_dir && dst_is_dir && !rename_with_backups) {
      error(0, 0, _("cannot overwrite directory %s with non-directory"),
            quote_name(destination));
      return false;
    }

    if (co->backup_type != no_backups && !ends_in_dot_or_dotdot(source)) {
      if (co->rename_mode || !dst_is_dir) {
        char *name = make_backup_name(destination, co->backup_type);
        if (name == nullptr) {
          error(0, errno, _("cannot backup %s"), quote_name(destination));
          return false;
        }
        if (strcmp(name, source) == 0) {
          free(name);
          error(0, 0,
                co->rename_mode
                    ? _("backing up %s would destroy source;  %s not moved")
                    : _("backing up %s would destroy source;  %s not copied"),
                quote_name_n(0, destination), quote_name_n(1, source));
          return false;
        }
        if ((pending ? back_up_pending(pending, name)
                     : rename(destination, name)) == 0) {
          backup_name.p = name;
          new_dst = true;
        } else if (errno == ENOENT) {
          // Gone since it was examined: nothing to back up.
          free(name);
          new_dst = true;
        } else {
          int saved_errno = errno;
          free(name);
          error(0, saved_errno, _("cannot backup %s"), quote_name(destination));
          return false;
        }
      }
    } else if (!dst_is_dir && !co->rename_mode &&
               (co->remove_dest_first ||
                (co->copy_hard_links && dst_st.st_nlink > 1) ||
                (co->link_follow == FOLLOW_NONE && !S_ISREG(src_st.st_mode)))) {
      if (pending) {
        if (!prepare_replacement(pending, destination, &src_st, &dst_st, co))
          return false;
      } else if (unlink(destination) != 0 && errno != ENOENT) {
        // ENOENT: the destination vanished after it was examined, which is
        // as good as removed.
        error(0, errno, _("cannot remove %s"), quote_name(destination));
        return false;
      }
      new_dst = true;
      if (co->verbose)
        print_removed(destination);
    }
  }

  if (top_level && co->created_dests != nullptr && !co->rename_mode &&
      co->backup_type == no_backups) {
    struct stat link_st;
    bool have_status;
    if (dst_lstat_used) {
      // Taken without following already; nothing there means no link.
      link_st = dst_st;
      have_status = !dst_missing;
    } else {
      have_status = lstat(destination, &link_st) == 0;
    }
    if (have_status && S_ISLNK(link_st.st_mode) &&
        name_set_contains(co->created_dests, destination, &link_st)) {
      error(0, 0, _("will not copy %s through just-created symlink %s"),
            quote_name_n(0, source), quote_name_n(1, destination));
      return false;
    }
  }

  if (co->verbose && !src_is_dir)
    print_copy_line(source, destination, backup_name.p);

  if (co->rename_mode && src_st.st_nlink == 1) {
    earlier = lookup_copied(src_st.st_ino, src_st.st_dev);
  } else if (co->copy_hard_links && !co->hard_link &&
             (src_st.st_nlink >= 2 || co->link_follow == FOLLOW_ALL ||
              (top_level && co->link_follow == FOLLOW_OPERANDS))) {
    earlier = remember_copied(destination, src_st.st_ino, src_st.st_dev);
  } else if (co->recurse && src_is_dir) {
    earlier = top_level
                  ? lookup_copied(src_st.st_ino, src_st.st_dev)
                  : remember_copied(destination, src_st.st_ino, src_st.st_dev);
  }
  if (earlier != nullptr) {
    if (src_is_dir) {
      if (names_same_entry(source, earlier)) {
        error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
              quote_name_n(0, top_source_name), quote_name_n(1, top_dest_name));
        *copy_into_self = true;
        goto fail;
      }
      if (co->link_follow == FOLLOW_ALL) {
        // The same directory reached again through a followed link is
        // copied again.
        earlier = nullptr;
      } else {
        error(0, 0, _("will not create hard link %s to directory %s"),
              quote_name_n(0, destination), quote_name_n(1, earlier));
        goto fail;
      }
    } else {
      if (make_hard_link(earlier, destination, true, co->verbose))
        return true;
      goto fail;
    }
  }

  if (co->rename_mode) {
    if (rename(source, destination) == 0) {
      if (co->verbose && src_is_dir)
        print_copy_line(source, destination, backup_name.p);
      if (rename_succeeded != nullptr)
        *rename_succeeded = true;
      if (top_level)
        name_set_add(co->created_dests, destination, &src_st);
      return true;
    }
    if (errno == EINVAL) {
      // The kernel refuses to move a directory below itself.
      error(0, 0, _("cannot move %s to a subdirectory of itself, %s"),
            quote_name_n(0, top_source_name), quote_name_n(1, top_dest_name));
      *copy_into_self = true;
      return true;
    }
    if (errno != EXDEV) {
      error(0, errno, _("cannot move %s to %s"), quote_name_n(0, source),
            quote_name_n(1, destination));
      forget_copied(src_st.st_ino, src_st.st_dev);
      return false;
    }
    // Across file systems the source is copied instead; the destination
    // must make way first (ENOENT: there was none).
    if (unlink(destination) != 0 && errno != ENOENT) {
      error(0, errno,
            _("inter-device move failed: %s to %s; unable to remove target"),
            quote_name_n(0, source), quote_name_n(1, destination));
      forget_copied(src_st.st_ino, src_st.st_dev);
      return false;
    }
    new_dst = true;
  }

  switch (create_destination(source, destination, &src_st, &dst_st, new_dst, co,
                             top_level, parent_device, ancestors,
                             first_dir_noted, copy_into_self)) {
  case CREATE_DONE:
    if (pending)
      pending->backup = std::exchange(backup_name.p, nullptr);
    return true;
  case CREATE_FAILED:
    return false;
  case CREATE_UNDO:
    break;
  }

fail:
  if (co->copy_context)
    restore_default_create_context();
  if (earlier == nullptr)
    forget_copied(src_st.st_ino, src_st.st_dev);
  if (backup_name.p != nullptr) {
    if ((pending ? undo_pending_backup(pending, backup_name.p)
                 : rename(backup_name.p, destination)) != 0)
      error(0, errno, _("cannot un-backup %s"), quote_name(destination));
    else if (co->verbose)
      printf(_("%s -> %s (unbackup)\n"), quote_name_n(0, backup_name.p),
             quote_name_n(1, destination));
  }
  return false;
}
