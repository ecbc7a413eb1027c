#include "copy-name.h"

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
#include "copy-options.h"
#include "copy-prompt.h"
#include "copy-regular.h"
#include "create-context.h"
#include "create-destination.h"
#include "descriptor.h"
#include "dest-dir.h"
#include "filename.h"
#include "hard-link.h"
#include "quote.h"
#include "replacement.h"
#include "same-file.h"
#include "time-compare.h"
#include "translate.h"

namespace {

// One name being copied, with the steps' own bookkeeping beside what the
// creation is handed.
struct NameSteps : NameCopy {
  bool replaces_old = false;   // the new file is made to take the old one's
                               // name, with the removal's messages
  bool dst_lstat_used = false; // the destination was examined with lstat
  bool dst_missing = false;    //   and found not to exist
  SameFileOutcome same = {true, false, false}; // for an existing destination
  FreeOnExit backup_name;        // the backup made of the old destination
  const char *earlier = nullptr; // where this source was copied before
};

// How a step of the procedure ended.
enum NameStep {
  NAME_NEXT,   // the next step follows
  NAME_DONE,   // the name is handled: the result is true
  NAME_FAILED, // reported; the result is false, with nothing to undo
  NAME_UNDO,   // reported; undo_failed_copy runs, then the result is false
};

} // namespace

static void note_renamed(const NameSteps *n) {
  if (n->rename_succeeded != nullptr)
    *n->rename_succeeded = true;
}

// Whether the source is opened and read as data rather than recreated.
static bool read_as_file(const NameSteps *n) {
  mode_t mode = n->src_st.st_mode;
  return S_ISREG(mode) ||
         (n->co->specials_as_regular && !S_ISDIR(mode) && !S_ISLNK(mode));
}

// True when NAME's last component is "." or "..", alone or before slashes.
static bool ends_in_dot_or_dotdot(const char *name) {
  const char *base = last_name_component(name);
  size_t length = component_length(base);
  return (length == 1 && base[0] == '.') ||
         (length == 2 && base[0] == '.' && base[1] == '.');
}

// Opens the source that is to be read as data into the new file and takes
// its status from that descriptor (open and fstat), unless the caller
// handed it over opened so already: the copy then reads the very file
// examined, with no status taken by name first and no check after its open
// that it is still that file.  The descriptor is kept for a regular file or
// fifo, the types read through it; any other type is closed at once and
// opened by name as before, if at all.  False when the open or the status
// fails: the source is then examined by name, with the messages and checks
// of that path.
static bool examine_opened_source(NameSteps *n) {
  const CopyOptions *co = n->co;
  int fd = replacement_take_source(n->into, &n->src_st);
  if (fd < 0)
    fd = open_source_examined(n->source, co, &n->src_st);
  if (fd < 0)
    return false;
  mode_t mode = n->src_st.st_mode;
  if (S_ISREG(mode) || (S_ISFIFO(mode) && co->specials_as_regular))
    n->source_fd = fd;
  else
    close_keeping_errno(fd);
  return true;
}

// Examines the source; a directory is refused unless directories recurse.
static NameStep examine_source(NameSteps *n) {
  const CopyOptions *co = n->co;
  bool read_into = n->into != nullptr && !co->rename_mode && !co->hard_link &&
                   !co->symbolic_link;
  if (!(read_into && examine_opened_source(n)) &&
      (co->link_follow == FOLLOW_NONE ? lstat(n->source, &n->src_st)
                                      : stat(n->source, &n->src_st)) != 0) {
    error(0, errno, _("cannot stat %s"), quote_name(n->source));
    return NAME_FAILED;
  }
  n->src_is_dir = S_ISDIR(n->src_st.st_mode);
  // Only a file read as data goes into the caller's replacement, which
  // learns the source as examined: the caller's steps after the copy take
  // what they need of it from there, not from another look at its name.
  if (!read_into || !read_as_file(n))
    n->into = nullptr;
  else
    replacement_note_source(n->into, &n->src_st);
  if (n->src_is_dir && !co->recurse) {
    error(0, 0, _("omitting directory %s"), quote_name(n->source));
    return NAME_FAILED;
  }
  return NAME_NEXT;
}

// A top-level source that is not a directory is copied once per run: named
// again, it is skipped with a warning.
static NameStep note_top_level_source(NameSteps *n) {
  if (!n->top_level)
    return NAME_NEXT;
  HashTable *seen = n->run->seen_sources;
  if (seen == nullptr) // a run that does not look for repeated sources
    return NAME_NEXT;
  if (!n->src_is_dir && n->co->backup_type == no_backups &&
      name_set_contains(seen, n->source, &n->src_st)) {
    error(0, 0, _("warning: source file %s specified more than once"),
          quote_name(n->source));
    return NAME_DONE;
  }
  name_set_add(seen, n->source, &n->src_st);
  return NAME_NEXT;
}

// Examines the destination unless it is known to be absent.
static NameStep examine_destination(NameSteps *n) {
  if (n->new_dst)
    return NAME_NEXT;
  const CopyOptions *co = n->co;
  // Following the destination is safe only when it is opened as a file
  // and neither replaced nor renamed away.
  bool use_stat = read_as_file(n) && !co->rename_mode && !co->symbolic_link &&
                  !co->hard_link && !co->remove_dest_first &&
                  co->backup_type == no_backups;
  n->dst_lstat_used = !use_stat || n->into;
  int r = n->into    ? replacement_lookup(n->into, &n->dst_st)
          : use_stat ? stat(n->destination, &n->dst_st)
                     : lstat(n->destination, &n->dst_st);
  if (r != 0) {
    if (errno != ENOENT) {
      error(0, errno, _("cannot stat %s"), quote_name(n->destination));
      return NAME_FAILED;
    }
    n->new_dst = n->dst_missing = true;
  }
  return NAME_NEXT;
}

// With only_if_newer, a destination that is not older than the source is
// left as it is; a hard link among the sources is still reproduced.
static NameStep skip_if_up_to_date(NameSteps *n) {
  const CopyOptions *co = n->co;
  if (n->src_is_dir || !co->only_if_newer)
    return NAME_NEXT;
  int options = co->copy_times && (!co->rename_mode ||
                                   n->src_st.st_dev != n->dst_st.st_dev)
                    ? truncate_source
                    : 0;
  if (compare_to_source_time(n->destination, &n->dst_st, &n->src_st, options) <
      0)
    return NAME_NEXT;
  note_renamed(n);
  n->earlier = remember_copied(n->run->copied_inodes, n->destination,
                               n->src_st.st_ino, n->src_st.st_dev);
  if (n->earlier != nullptr &&
      !make_hard_link(n->earlier, n->destination, true, co->verbose))
    return NAME_UNDO;
  return NAME_DONE;
}

// Whether the policy lets the existing destination be replaced: skipped
// names are done, asked ones wait for the answer.  In rename mode a source
// that is only another name of the destination is removed instead.
static NameStep apply_overwrite_policy(NameSteps *n) {
  const CopyOptions *co = n->co;
  if (!co->rename_mode) {
    if (n->src_is_dir)
      return NAME_NEXT;
    if (co->overwrite_policy == OVERWRITE_NEVER)
      return NAME_DONE;
    if (co->overwrite_policy == OVERWRITE_ASK) {
      ask_overwrite(n->destination, &n->dst_st);
      if (!read_yes_answer())
        return NAME_DONE;
    }
    return NAME_NEXT;
  }
  bool ask = co->overwrite_policy == OVERWRITE_ASK ||
             (co->overwrite_policy == OVERWRITE_DEFAULT && co->input_is_tty &&
              !dest_is_writable(n->destination, n->dst_st.st_mode));
  bool skip = co->overwrite_policy == OVERWRITE_NEVER;
  if (ask) {
    ask_overwrite(n->destination, &n->dst_st);
    skip = !read_yes_answer();
  }
  if (skip) {
    note_renamed(n);
    return NAME_DONE;
  }
  if (!n->same.remove_source)
    return NAME_NEXT;
  if (unlink(n->source) != 0) {
    error(0, errno, _("cannot remove %s"), quote_name(n->source));
    return NAME_FAILED;
  }
  note_renamed(n);
  if (co->verbose)
    print_removed(n->source);
  return NAME_DONE;
}

// Refuses to put a directory and a non-directory in each other's place,
// and to overwrite what this run created.
static NameStep refuse_conflicts(NameSteps *n) {
  const CopyOptions *co = n->co;
  bool dst_is_dir = S_ISDIR(n->dst_st.st_mode);
  bool rename_with_backups = co->rename_mode && co->backup_type != no_backups;
  if (!dst_is_dir && n->src_is_dir && !rename_with_backups) {
    error(0, 0, _("cannot overwrite non-directory %s with directory %s"),
          quote_name_n(0, n->destination), quote_name_n(1, n->source));
    return NAME_FAILED;
  }
  if (!dst_is_dir && n->top_level && co->backup_type != numbered_backups &&
      name_set_contains(n->run->created_dests, n->destination, &n->dst_st)) {
    error(0, 0, _("will not overwrite just-created %s with %s"),
          quote_name_n(0, n->destination), quote_name_n(1, n->source));
    return NAME_FAILED;
  }
  if (!n->src_is_dir && dst_is_dir && !rename_with_backups) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"),
          quote_name(n->destination));
    return NAME_FAILED;
  }
  return NAME_NEXT;
}

// The backup name of the destination, in *NAME; with a replacement, found
// relative to its directory (*RELATIVE) and written after the destination's
// directory part.  False when no name could be made (errno set).
static bool backup_name_for(const NameSteps *n, FreeOnExit *name,
                            const char **relative) {
  BackupType type = n->co->backup_type;
  if (n->into == nullptr) {
    name->p = make_backup_name(n->destination, type);
    *relative = name->p;
    return name->p != nullptr;
  }
  const Replacement *r = n->into;
  FreeOnExit in_dir;
  in_dir.p = make_backup_name_at(r->dir->fd, r->base, type);
  if (in_dir.p == nullptr)
    return false;
  size_t prefix = strlen(n->destination) - strlen(r->base);
  size_t length = strlen(in_dir.p);
  name->p = static_cast<char *>(checked_alloc(prefix + length + 1));
  memcpy(name->p, n->destination, prefix);
  memcpy(name->p + prefix, in_dir.p, length + 1);
  *relative = name->p + prefix;
  return true;
}

// Moves the old destination to its backup name (kept for the undo); with a
// replacement, the backup is the replacement's, and the old file may keep
// its name until the new one takes it.
static NameStep make_backup(NameSteps *n) {
  const CopyOptions *co = n->co;
  FreeOnExit name;
  const char *relative;
  if (!backup_name_for(n, &name, &relative)) {
    error(0, errno, _("cannot backup %s"), quote_name(n->destination));
    return NAME_FAILED;
  }
  if (strcmp(name.p, n->source) == 0) {
    error(0, 0,
          co->rename_mode
              ? _("backing up %s would destroy source;  %s not moved")
              : _("backing up %s would destroy source;  %s not copied"),
          quote_name_n(0, n->destination), quote_name_n(1, n->source));
    return NAME_FAILED;
  }
  BackupResult result;
  int e = 0;
  if (n->into) {
    result = replacement_back_up(n->into, &n->dst_st, relative);
    e = n->into->backup.error;
  } else if (rename(n->destination, name.p) == 0) {
    result = BackupResult::made;
  } else {
    // ENOENT: the old file is gone since it was examined, or the backup
    // name's directory part is missing, which keeps nothing.
    e = errno;
    struct stat st;
    result = e == ENOENT && lstat(n->destination, &st) != 0 && errno == ENOENT
                 ? BackupResult::no_old_file
                 : BackupResult::failed;
  }
  switch (result) {
  case BackupResult::made:
    n->backup_name.p = std::exchange(name.p, nullptr);
    n->new_dst = true;
    return NAME_NEXT;
  case BackupResult::no_old_file: // nothing to back up
    n->new_dst = true;
    return NAME_NEXT;
  case BackupResult::refused:
  case BackupResult::failed:
    break;
  }
  error(0, e, _("cannot backup %s"), quote_name(n->destination));
  return NAME_FAILED;
}

// Removes the old destination where it must make way for a new file.  With
// a replacement the old file keeps its name until the new one takes it: it
// is only recorded as to be replaced, and a sticky directory that will
// refuse that is told from its owner and the old file's.
static NameStep remove_old_destination(NameSteps *n) {
  const CopyOptions *co = n->co;
  if (n->into) {
    if (replacement_replaces(n->into, &n->dst_st,
                             co->backup_type == no_backups) != 0) {
      error(0, errno, _("cannot remove %s"), quote_name(n->destination));
      return NAME_FAILED;
    }
    n->replaces_old = true;
  } else if (unlink(n->destination) != 0 && errno != ENOENT) {
    // ENOENT: the destination vanished after it was examined, which is
    // as good as removed.
    error(0, errno, _("cannot remove %s"), quote_name(n->destination));
    return NAME_FAILED;
  } else if (co->verbose) {
    print_removed(n->destination);
  }
  n->new_dst = true;
  return NAME_NEXT;
}

// Makes the new file that is to replace an old one, while the old one keeps
// its name, so that a directory that refuses the replacing refuses it here,
// with the removal's message.  A new name's file is made where it is
// written (the regular copy).
static NameStep make_replacing_file(NameSteps *n) {
  Replacement *r = n->into;
  if (!n->replaces_old || r->file.state == NewFileState::open)
    return NAME_NEXT;
  // EACCES, EPERM and EROFS say that the directory takes no change at all;
  // any other failure is met again, and reported, where the file is made.
  if (replacement_create(r, new_file_mode(n->co, &n->src_st)) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    error(0, errno, _("cannot remove %s"), quote_name(n->destination));
    return NAME_FAILED;
  }
  if (n->co->verbose)
    print_removed(n->destination);
  return NAME_NEXT;
}

// Backs up the old destination, or removes it where it would be in the way.
static NameStep back_up_or_remove(NameSteps *n) {
  const CopyOptions *co = n->co;
  bool dst_is_dir = S_ISDIR(n->dst_st.st_mode);
  if (co->backup_type != no_backups && !ends_in_dot_or_dotdot(n->source)) {
    if (co->rename_mode || !dst_is_dir)
      return make_backup(n);
    return NAME_NEXT;
  }
  if (!dst_is_dir && !co->rename_mode &&
      (co->remove_dest_first ||
       (co->copy_hard_links && n->dst_st.st_nlink > 1) ||
       (co->link_follow == FOLLOW_NONE && !S_ISREG(n->src_st.st_mode))))
    return remove_old_destination(n);
  return NAME_NEXT;
}

// The questions an existing destination raises, in their order.
static NameStep settle_existing_destination(NameSteps *n) {
  n->same =
      check_same_file(n->source, &n->src_st, n->destination, &n->dst_st, n->co);
  if (!n->same.ok)
    return NAME_FAILED;
  NameStep step = skip_if_up_to_date(n);
  if (step == NAME_NEXT)
    step = apply_overwrite_policy(n);
  if (step == NAME_NEXT && n->same.return_now)
    step = NAME_DONE;
  if (step == NAME_NEXT)
    step = refuse_conflicts(n);
  if (step == NAME_NEXT)
    step = back_up_or_remove(n);
  return step;
}

// Refuses to write through a symbolic link that this run created.
static NameStep refuse_just_created_symlink(NameSteps *n) {
  const CopyOptions *co = n->co;
  HashTable *created = n->run->created_dests;
  if (!n->top_level || created == nullptr || co->rename_mode ||
      co->backup_type != no_backups)
    return NAME_NEXT;
  struct stat own_st;
  const struct stat *link_st = &own_st;
  bool have_status;
  if (n->dst_lstat_used) {
    // Taken without following already; nothing there means no link.
    link_st = &n->dst_st;
    have_status = !n->dst_missing;
  } else {
    have_status = lstat(n->destination, &own_st) == 0;
  }
  if (have_status && S_ISLNK(link_st->st_mode) &&
      name_set_contains(created, n->destination, link_st)) {
    error(0, 0, _("will not copy %s through just-created symlink %s"),
          quote_name_n(0, n->source), quote_name_n(1, n->destination));
    return NAME_FAILED;
  }
  return NAME_NEXT;
}

// Where this source was copied before in the run, recording it now where
// later names may need it; null when nowhere (or not looked for).
static const char *find_earlier_copy(const NameSteps *n) {
  const CopyOptions *co = n->co;
  HashTable *copied = n->run->copied_inodes;
  const struct stat *s = &n->src_st;
  if (co->rename_mode && s->st_nlink == 1)
    return lookup_copied(copied, s->st_ino, s->st_dev);
  if (co->copy_hard_links && !co->hard_link &&
      (s->st_nlink >= 2 || co->link_follow == FOLLOW_ALL ||
       (n->top_level && co->link_follow == FOLLOW_OPERANDS)))
    return remember_copied(copied, n->destination, s->st_ino, s->st_dev);
  if (co->recurse && n->src_is_dir)
    return n->top_level
               ? lookup_copied(copied, s->st_ino, s->st_dev)
               : remember_copied(copied, n->destination, s->st_ino, s->st_dev);
  return nullptr;
}

// A source copied before becomes a hard link of that copy; a directory met
// again is either inside itself, copied again through a followed link, or
// refused.
static NameStep reproduce_hard_link(NameSteps *n) {
  n->earlier = find_earlier_copy(n);
  if (n->earlier == nullptr)
    return NAME_NEXT;
  if (!n->src_is_dir)
    return make_hard_link(n->earlier, n->destination, true, n->co->verbose)
               ? NAME_DONE
               : NAME_UNDO;
  if (names_same_entry(n->source, n->earlier)) {
    error(0, 0, _("cannot copy a directory, %s, into itself, %s"),
          quote_name_n(0, n->run->top_source),
          quote_name_n(1, n->run->top_dest));
    *n->copy_into_self = true;
    return NAME_UNDO;
  }
  if (n->co->link_follow == FOLLOW_ALL) {
    // The same directory reached again through a followed link is copied
    // again.
    n->earlier = nullptr;
    return NAME_NEXT;
  }
  error(0, 0, _("will not create hard link %s to directory %s"),
        quote_name_n(0, n->destination), quote_name_n(1, n->earlier));
  return NAME_UNDO;
}

// In rename mode, moves the source by renaming it.
static NameStep move_by_rename(NameSteps *n) {
  const CopyOptions *co = n->co;
  if (!co->rename_mode)
    return NAME_NEXT;
  if (rename(n->source, n->destination) == 0) {
    if (co->verbose && n->src_is_dir)
      print_copy_line(n->source, n->destination, n->backup_name.p);
    note_renamed(n);
    if (n->top_level)
      name_set_add(n->run->created_dests, n->destination, &n->src_st);
    return NAME_DONE;
  }
  if (errno == EINVAL) {
    // The kernel refuses to move a directory below itself.
    error(0, 0, _("cannot move %s to a subdirectory of itself, %s"),
          quote_name_n(0, n->run->top_source),
          quote_name_n(1, n->run->top_dest));
    *n->copy_into_self = true;
    return NAME_DONE;
  }
  if (errno != EXDEV) {
    error(0, errno, _("cannot move %s to %s"), quote_name_n(0, n->source),
          quote_name_n(1, n->destination));
    forget_copied(n->run->copied_inodes, n->src_st.st_ino, n->src_st.st_dev);
    return NAME_FAILED;
  }
  // Across file systems the source is copied instead; the destination
  // must make way first (ENOENT: there was none).
  if (unlink(n->destination) != 0 && errno != ENOENT) {
    error(0, errno,
          _("inter-device move failed: %s to %s; unable to remove target"),
          quote_name_n(0, n->source), quote_name_n(1, n->destination));
    forget_copied(n->run->copied_inodes, n->src_st.st_ino, n->src_st.st_dev);
    return NAME_FAILED;
  }
  n->new_dst = true;
  return NAME_NEXT;
}

// Creates the destination by the source's type.
static NameStep create_by_type(NameSteps *n) {
  switch (create_destination(n)) {
  case CREATE_DONE:
    return NAME_DONE;
  case CREATE_FAILED:
    return NAME_FAILED;
  case CREATE_UNDO:
    break;
  }
  return NAME_UNDO;
}

// After a failure that left things half done: the default creation context
// again, the source forgotten unless it was met before, and the backup put
// back in the destination's place.
static void undo_failed_copy(NameSteps *n) {
  if (n->co->copy_context)
    restore_default_create_context();
  if (n->earlier == nullptr)
    forget_copied(n->run->copied_inodes, n->src_st.st_ino, n->src_st.st_dev);
  const char *backup = n->backup_name.p;
  if (backup == nullptr)
    return;
  if ((n->into ? replacement_roll_back(n->into)
               : rename(backup, n->destination)) != 0)
    error(0, errno, _("cannot un-backup %s"), quote_name(n->destination));
  else if (n->co->verbose)
    printf(_("%s -> %s (unbackup)\n"), quote_name_n(0, backup),
           quote_name_n(1, n->destination));
}

// The steps of the procedure, in their order; the first that does not say
// NAME_NEXT ends it.
static NameStep run_name_steps(NameSteps *n) {
  NameStep step = examine_source(n);
  if (step == NAME_NEXT)
    step = note_top_level_source(n);
  if (step == NAME_NEXT)
    step = examine_destination(n);
  if (step == NAME_NEXT && !n->new_dst)
    step = settle_existing_destination(n);
  if (step == NAME_NEXT)
    step = make_replacing_file(n);
  if (step == NAME_NEXT)
    step = refuse_just_created_symlink(n);
  if (step == NAME_NEXT) {
    if (n->co->verbose && !n->src_is_dir)
      print_copy_line(n->source, n->destination, n->backup_name.p);
    step = reproduce_hard_link(n);
  }
  if (step == NAME_NEXT)
    step = move_by_rename(n);
  if (step == NAME_NEXT)
    step = create_by_type(n);
  return step;
}

bool copy_one_name(const char *source, const char *destination,
                   bool dest_known_absent, dev_t parent_device,
                   const DirAncestor *ancestors, const CopyOptions *co,
                   CopyRun *run, Replacement *into, bool top_level,
                   bool *first_dir_noted, bool *copy_into_self,
                   bool *rename_succeeded) {
  NameSteps n;
  n.source = source;
  n.destination = destination;
  n.co = co;
  n.run = run;
  n.top_level = top_level;
  n.parent_device = parent_device;
  n.ancestors = ancestors;
  n.first_dir_noted = first_dir_noted;
  n.copy_into_self = copy_into_self;
  n.rename_succeeded = rename_succeeded;
  n.into = into;
  n.new_dst = dest_known_absent;

  if (co->rename_mode && rename_succeeded != nullptr)
    *rename_succeeded = false;
  *copy_into_self = false;
  NameStep step = run_name_steps(&n);
  if (n.source_fd >= 0) // a step before the creation ended the name
    close_keeping_errno(n.source_fd);
  switch (step) {
  case NAME_NEXT:
    REQUIRE(false, "0"); // creation, the last step, always decides
    return false;
  case NAME_DONE:
    return true;
  case NAME_FAILED:
    return false;
  case NAME_UNDO:
    break;
  }
  undo_failed_copy(&n);
  return false;
}
