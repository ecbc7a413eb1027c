// replacement: one file put under one name of a destination directory as a
// transaction: whatever the name holds keeps it, whole, until the finished
// new file takes it in one step; every failure puts back what was there,
// backups included.  Composed of the directory's facts (dest-dir), the
// backup (backup-step), the new file (new-file) and the names that must
// not outlive the process (lasting-names).
//
// Calling sequence, with the states each step takes and leaves:
//
//   replacement_begin                         -> BEGUN
//   replacement_lookup, replacement_open_old     BEGUN (the old file)
//   replacement_back_up                          BEGUN (a BackupResult)
//   replacement_replaces                         BEGUN (the old file known)
//   replacement_create                  BEGUN -> OPEN (write through fd)
//   replacement_strip_begin              OPEN -> STRIPPING
//   replacement_strip_end           STRIPPING -> OPEN
//   replacement_commit                   OPEN -> COMMITTED
//   replacement_roll_back  BEGUN, OPEN, STRIPPING -> ROLLED_BACK
//   replacement_end         any: rolls back unless COMMITTED; always last
//
// What each failure leaves: before COMMITTED, the name holds what it held
// and the backups are as they were once replacement_roll_back succeeded
// (where it fails, the backup made stays, and is said); after it, the new
// file and the backup are for good.
#pragma once

#include <sys/stat.h>

#include "backup-step.h"
#include "new-file.h"

struct DestDir;

enum class ReplacementState : unsigned char {
  begun,       // nothing placed; the new file is F's state
  committed,   // the new file has the name, the backup is for good
  rolled_back, // the new file is gone, the backup put back
};

// The step of replacement_commit that failed.
enum class CommitFailure : unsigned char {
  naming,     // giving the unnamed file a name
  closing,    // its close: a delayed write error
  replacing,  // putting it under the name
  backing_up, // moving the older backup aside for the new one
};

// Every field is written by this unit's functions alone.
struct Replacement {
  ReplacementState state = ReplacementState::begun;
  DestDir *dir = nullptr;
  const char *base = "";     // the name in DIR; the caller keeps it
  bool strip = false;        // the new file will be stripped
  bool replacing = false;    // an old file holds BASE until the placing
  bool may_free_old = false; // it may be removed to make room
  struct stat old_status;    // the old file, when replacing or backed up
  BackupStep backup;
  NewFile file;
  // The source as the copy examined it, through the descriptor it read;
  // handed over open by the caller, until the copy takes it.
  struct stat source_status;
  int source_fd = -1;
};

// -> BEGUN: a replacement of BASE in DIR; with STRIP, the new file is to be
// stripped before it is placed.
void replacement_begin(Replacement *r, DestDir *dir, const char *base,
                       bool strip);

// BEGUN: the status of what BASE holds, never followed.  0, or -1 with errno.
[[nodiscard]] int replacement_lookup(const Replacement *r, struct stat *st);

// BEGUN: opens the regular file under BASE with FLAGS, never blocking,
// when it still is the file of status EXPECTED (when given).  A descriptor,
// or -1 with errno set (EEXIST: another file holds the name now).
[[nodiscard]] int replacement_open_old(const Replacement *r, int flags,
                                       const struct stat *expected);

// BEGUN: backs the old file of status OLD up as NAME, relative to DIR, as
// backup_take says.  *ERROR gets the reason of refused and failed.
[[nodiscard]] BackupResult
replacement_back_up(Replacement *r, const struct stat *old, const char *name);

// BEGUN: the old file of status OLD holds BASE and is to be replaced; with
// MAY_FREE it may be removed to make room.  -1 with errno EPERM when the
// directory will refuse the replacing, else 0.
[[nodiscard]] int replacement_replaces(Replacement *r, const struct stat *old,
                                       bool may_free);

// BEGUN, the new file NONE -> OPEN: makes it with MODE.  0, or -1 with
// errno set.
[[nodiscard]] int replacement_create(Replacement *r, mode_t mode);

// OPEN: the new file's descriptor, for writing and finishing it.
inline int replacement_fd(const Replacement *r) {
  return r->file.fd;
}

// Records the status of the source that the new file is copied from, as
// read through its descriptor.
void replacement_note_source(Replacement *r, const struct stat *st);

// Hands the copy the source, open as FD (owned from now on) with status ST
// from that descriptor, at its start: it is read without opening it again.
void replacement_hand_source(Replacement *r, int fd, const struct stat *st);

// The source handed over, with its status in *ST, once; -1 when none was
// (or R is null).  The caller owns the descriptor.
[[nodiscard]] int replacement_take_source(Replacement *r, struct stat *st);

// OPEN: takes the new file away after a failed write; the state stays BEGUN
// (the old file, the backup untouched), so that the copy may begin anew.
void replacement_discard(Replacement *r);

// After a write of the new file was refused for lack of room (the file
// discarded since): removes the old file where the copy of a source of
// status S does not fit beside it and fits in its place.  0 when it did,
// -1 otherwise (errno then unchanged).
[[nodiscard]] int replacement_make_room(Replacement *r, const struct stat *s);

// OPEN -> STRIPPING: the new file under BASE in a private directory, closed,
// for a program to work on there: replacement_strip_dir and BASE name it.
// 0, or -1 with errno and *CLOSE_FAILED as new_file_strip_begin says.
[[nodiscard]] int replacement_strip_begin(Replacement *r, bool *close_failed);
inline int replacement_strip_dir(const Replacement *r) {
  return r->file.strip_fd;
}

// STRIPPING -> OPEN: what the program left, once it is a regular file of
// this user.  0, or -1 with errno set.
[[nodiscard]] int replacement_strip_end(Replacement *r);

// OPEN -> COMMITTED: puts the finished new file under BASE in one step,
// closing it first so that no late write error follows it there; the
// backup is then for good.  0; or -1 with errno set and *FAILED the step,
// the state still BEGUN, the name holding what it held.
[[nodiscard]] int replacement_commit(Replacement *r, CommitFailure *failed);

// -> ROLLED_BACK (COMMITTED stays): the new file goes, the backup is put
// back.  0; or -1 with errno set when the backup could not be put back (it
// then stays, and so does the older one it replaced).
[[nodiscard]] int replacement_roll_back(Replacement *r);

// The end of every replacement: rolls back what is not committed, keeping
// errno.  0, or -1 as replacement_roll_back when that failed.
[[nodiscard]] int replacement_end(Replacement *r);
