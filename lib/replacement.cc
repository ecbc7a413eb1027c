#include "replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h> // renameat, renameat2
#include <unistd.h>

#include "contract.h"
#include "descriptor.h"
#include "dest-dir.h"
#include "free-space.h"
#include "lasting-names.h"

void replacement_begin(Replacement *r, DestDir *dir, const char *base,
                       bool strip) {
  *r = Replacement{};
  r->dir = dir;
  r->base = base;
  r->strip = strip;
}

int replacement_lookup(const Replacement *r, struct stat *st) {
  return dest_dir_lookup(r->dir, r->base, st);
}

int replacement_open_old(const Replacement *r, int flags,
                         const struct stat *expected) {
  return dest_dir_open_file(r->dir, r->base, flags, expected);
}

BackupResult replacement_back_up(Replacement *r, const struct stat *old,
                                 const char *name) {
  r->old_status = *old;
  BackupResult result = backup_take(&r->backup, r->dir, r->base, old, name);
  // A link or an exchange to come keeps the old file under BASE.
  if (result == BackupResult::made && r->backup.way != BackupWay::renamed)
    r->replacing = true;
  return result;
}

int replacement_replaces(Replacement *r, const struct stat *old,
                         bool may_free) {
  r->replacing = true;
  r->may_free_old = may_free;
  r->old_status = *old;
  if (dest_dir_refuses(r->dir, old)) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int replacement_create(Replacement *r, mode_t mode) {
  REQUIRE(r->file.state == NewFileState::none ||
              r->file.state == NewFileState::discarded,
          "no new file open");
  r->file = NewFile{};
  return new_file_create(&r->file, r->dir, mode, r->strip ? r->base : nullptr);
}

void replacement_note_source(Replacement *r, const struct stat *st) {
  r->source_status = *st;
}

void replacement_hand_source(Replacement *r, int fd, const struct stat *st) {
  r->source_fd = fd;
  replacement_note_source(r, st);
}

int replacement_take_source(Replacement *r, struct stat *st) {
  if (r == nullptr || r->source_fd < 0)
    return -1;
  *st = r->source_status;
  int fd = r->source_fd;
  r->source_fd = -1;
  return fd;
}

void replacement_discard(Replacement *r) {
  new_file_discard(&r->file, r->dir, r->base);
}

// The bytes the copy of a regular source of status S takes.
static uint64_t room_needed(const struct stat *s) {
  uint64_t needed = static_cast<uint64_t>(s->st_blocks) * 512;
  if (needed < static_cast<uint64_t>(s->st_size) && s->st_blocks == 0)
    needed = static_cast<uint64_t>(s->st_size); // data kept in the inode
  return needed;
}

// The bytes that removing the old file of status D gives back: only the
// last link of a regular file gives its blocks back.
static uint64_t room_freed(const struct stat *d) {
  return S_ISREG(d->st_mode) && d->st_nlink == 1
             ? static_cast<uint64_t>(d->st_blocks) * 512
             : 0;
}

// Removing the old file to make room is a removal by name in a directory
// others may write, and the old data is gone when the second copy fails
// too: it is done only when the room is known to be missing beside the old
// file and known to be there in its place.
int replacement_make_room(Replacement *r, const struct stat *s) {
  int saved_errno = errno;
  bool may = r->replacing && r->may_free_old && S_ISREG(s->st_mode);
  r->may_free_old = false;
  FreeSpace room;
  struct stat now;
  // The blocks kept back for privileged processes are not counted even for
  // them: some file systems count blocks there that no file may take.
  if (may && free_space_of(r->dir->fd, false, effective_uid(), getegid(),
                           &room) == 0) {
    const struct stat *old = &r->old_status;
    uint64_t needed = room_needed(s);
    if (needed > free_space_after(&room, old, 0) &&
        needed <= free_space_after(&room, old, room_freed(old))) {
      // ENOENT: gone since it was examined, which is as good as removed;
      // any other failure leaves NOW unknown, and the old file where it is.
      if (replacement_lookup(r, &now) != 0) {
        if (errno == ENOENT) {
          r->replacing = false;
          return 0;
        }
      } else if (same_inode(&now, old) &&
                 unlinkat(r->dir->fd, r->base, 0) == 0) {
        r->replacing = false;
        return 0;
      }
    }
  }
  errno = saved_errno;
  return -1;
}

int replacement_strip_begin(Replacement *r, bool *close_failed) {
  return new_file_strip_begin(&r->file, r->dir, r->base, close_failed);
}

int replacement_strip_end(Replacement *r) {
  return new_file_strip_end(&r->file, r->base);
}

// Gives the new file a name of its own where it has none, and closes it so
// that no late write error follows it into place: then it is *NAME in
// *AT_FD.  0, or -1 with errno set and *FAILED the step.
static int name_and_close(Replacement *r, int *at_fd, const char **name,
                          CommitFailure *failed) {
  *failed = CommitFailure::naming;
  if (new_file_name(&r->file, r->dir, r->base, at_fd, name) != 0)
    return -1;
  *failed = CommitFailure::closing;
  return new_file_close(&r->file);
}

// Renames the new file, named and closed, into place.
static int place_named(Replacement *r, CommitFailure *failed) {
  int at_fd;
  const char *name;
  if (name_and_close(r, &at_fd, &name, failed) != 0)
    return -1;
  *failed = CommitFailure::replacing;
  return renameat(at_fd, name, r->dir->fd, r->base);
}

// A new name for an unnamed file: linked there directly, so that the name
// holds the whole file from the start.
static int place_new(Replacement *r, CommitFailure *failed) {
  NewFile *f = &r->file;
  int dir_fd = r->dir->fd;
  *failed = CommitFailure::naming;
  // Where the close may still report a write error, the file placed then
  // has to be told from whatever took its name since.
  if ((!f->identified && dest_dir_close_may_fail(r->dir) &&
       new_file_identify(f) != 0) ||
      new_file_link(f->fd, dir_fd, r->base) != 0)
    // EEXIST: a file came by that name meanwhile, and is replaced as an
    // old one would be.
    return errno == EEXIST ? place_named(r, failed) : -1;
  if (new_file_close(f) == 0)
    return 0;
  // A delayed write error: what the name now holds may not be what was
  // written, and there was nothing there before.
  int saved_errno = errno;
  *failed = CommitFailure::closing;
  struct stat placed;
  if (fstatat(dir_fd, r->base, &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_inode(&placed, &f->status))
    (void)unlinkat(dir_fd, r->base, 0);
  errno = saved_errno;
  return -1;
}

// The lasting entry of the new file's one name.
static int name_slot(const NewFile *f) {
  return f->where == NewFileName::private_dir ? f->strip_slot : f->temp_slot;
}

// What becomes of the new file's name if the process dies: it is the new
// file and goes; or, once it may be exchanged, what it holds tells: the old
// file goes back under BASE, the new file or the older backup goes.
static void on_death(Replacement *r, bool holds_old) {
  NewFile *f = &r->file;
  bool in_private = f->where == NewFileName::private_dir;
  LastingAction action =
      holds_old ? (in_private ? LastingAction::exchange_back_from_directory
                              : LastingAction::exchange_back)
                : (in_private ? LastingAction::remove_directory
                              : LastingAction::remove_file);
  lasting_change(name_slot(f), action, in_private ? f->strip_fd : -1, r->base,
                 holds_old ? &r->old_status : nullptr);
}

// Where exchanging is refused (EINVAL: a file system without it), the older
// backup is replaced for good by a link of the old file, then the new file
// renamed over BASE: linkat, renameat, renameat.
static int place_without_exchange(Replacement *r, int at_fd, const char *name,
                                  CommitFailure *failed) {
  int dir_fd = r->dir->fd;
  char dot[DOT_NAME_SIZE];
  *failed = CommitFailure::backing_up;
  if (make_fresh_by(dot, [&](const char *n) {
        return linkat(dir_fd, r->base, dir_fd, n, 0);
      }) != 0)
    return -1;
  // Registered even though it lives between adjacent calls: a signal may
  // end the run between them.
  int slot = lasting_add(dir_fd, dot, LastingAction::remove_file, -1);
  if (renameat(dir_fd, dot, dir_fd, r->backup.name) != 0) {
    int saved_errno = errno;
    (void)unlinkat(dir_fd, dot, 0);
    lasting_forget(slot);
    errno = saved_errno;
    return -1;
  }
  lasting_forget(slot);
  *failed = CommitFailure::replacing;
  return renameat(at_fd, name, dir_fd, r->base);
}

// Undoes the exchange of the new file's name with BASE after a later step
// failed, keeping that step's errno: the name holds the new file again.
// Where that fails too, the name holds the old file, perhaps its only
// link: it is given up, never removed.
static void exchange_back(Replacement *r, int at_fd, const char *name) {
  int saved_errno = errno;
  if (renameat2(at_fd, name, r->dir->fd, r->base, RENAME_EXCHANGE) == 0)
    on_death(r, false);
  else
    new_file_give_up_name(&r->file);
  errno = saved_errno;
}

// The backup replaces an older one: the new file's name is exchanged with
// BASE (the new file placed, the old one under the new file's name), then
// with the backup's name (the old file the backup, the older backup under
// the new file's name), which then goes.  One name of this run lives in the
// directory throughout, and a run that dies midway puts the old file back
// before the second exchange, and keeps both files after it: its entry is
// set before the first exchange, and the name shows how far they went.
// Never with a directory: one that came by either name is put back.
static int place_exchanging(Replacement *r, CommitFailure *failed) {
  int at_fd;
  const char *name;
  if (name_and_close(r, &at_fd, &name, failed) != 0)
    return -1;
  int dir_fd = r->dir->fd;
  const char *backup = r->backup.name;
  *failed = CommitFailure::replacing;
  on_death(r, true);
  if (renameat2(at_fd, name, dir_fd, r->base, RENAME_EXCHANGE) != 0) {
    // ENOENT: the old file is gone since it was examined; nothing is left
    // to back up, and the older backup stays.
    if (errno == ENOENT)
      return renameat2(at_fd, name, dir_fd, r->base, RENAME_NOREPLACE);
    return errno == EINVAL ? place_without_exchange(r, at_fd, name, failed)
                           : -1;
  }
  // A directory put under BASE meanwhile is never moved aside for the new
  // file, as a rename over it would refuse.
  struct stat replaced;
  if (fstatat(at_fd, name, &replaced, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(replaced.st_mode)) {
    errno = EISDIR;
    exchange_back(r, at_fd, name);
    return -1;
  }
  *failed = CommitFailure::backing_up;
  if (renameat2(at_fd, name, dir_fd, backup, RENAME_EXCHANGE) != 0) {
    // ENOENT: the older backup is gone meanwhile; the name is free.
    if (errno == ENOENT &&
        renameat2(at_fd, name, dir_fd, backup, RENAME_NOREPLACE) == 0)
      return 0;
    exchange_back(r, at_fd, name);
    return -1;
  }
  struct stat older;
  if (fstatat(at_fd, name, &older, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(older.st_mode)) {
    (void)renameat2(at_fd, name, dir_fd, backup, RENAME_EXCHANGE);
    errno = EISDIR;
    exchange_back(r, at_fd, name);
    return -1;
  }
  // The older backup is replaced: were the process to die now, the new
  // file and its backup stand, and the older one goes.
  (void)unlinkat(at_fd, name, 0);
  return 0;
}

// Unnamed, over an old file: linked as a fresh name first, since a link
// cannot replace a name and a rename needs a name to move (one call more
// than a new name: the renameat).
static int place(Replacement *r, CommitFailure *failed) {
  if (r->backup.way == BackupWay::at_commit)
    return place_exchanging(r, failed);
  if (r->file.where != NewFileName::unnamed || r->replacing)
    return place_named(r, failed);
  return place_new(r, failed);
}

int replacement_commit(Replacement *r, CommitFailure *failed) {
  REQUIRE(r->state == ReplacementState::begun &&
              r->file.state == NewFileState::open,
          "a new file open to commit");
  if (place(r, failed) != 0)
    return -1;
  new_file_placed(&r->file, r->dir);
  // Once the new file has the name, the backup may hold the only link of
  // the old data: nothing undoes it any more.
  backup_commit(&r->backup);
  r->state = ReplacementState::committed;
  return 0;
}

int replacement_roll_back(Replacement *r) {
  if (r->state != ReplacementState::begun)
    return 0;
  new_file_discard(&r->file, r->dir, r->base);
  if (backup_roll_back(&r->backup, r->dir, r->base, &r->old_status) != 0)
    return -1;
  r->state = ReplacementState::rolled_back;
  return 0;
}

int replacement_end(Replacement *r) {
  int saved_errno = errno;
  if (r->source_fd >= 0) { // handed over, never taken
    close(r->source_fd);
    r->source_fd = -1;
  }
  int result = replacement_roll_back(r);
  if (result != 0) {
    // The backup stays where it could not be put back: it may hold the
    // only copy of the old data.
    backup_commit(&r->backup);
    r->state = ReplacementState::rolled_back;
    return -1;
  }
  errno = saved_errno;
  return 0;
}
