// pending-replace: readying the old destination of a top-level copy that is
// left unplaced for its caller: its backup, which keeps the old file under its
// name meanwhile, and room for the new file beside it.
#pragma once

#include <sys/stat.h>

struct CopyOptions;
struct CopyRun;
struct PendingCopy;

// The record of RUN in which the copy of a source of status S is left
// unplaced: only a top-level file read as data, when the caller asked for
// that; else null.
[[nodiscard]] PendingCopy *pending_for(const CopyOptions *co,
                                       const CopyRun *run, bool top_level,
                                       const struct stat *s);

// Makes the old destination of P the backup NAME: by a link, so that the
// destination keeps its old file until the new one replaces it; where the
// file system cannot link it, by the rename that frees the name.  0, or -1
// with errno set (ENOENT: there is no old file).
[[nodiscard]] int back_up_pending(PendingCopy *p, const char *name);

// Puts the backup NAME of P, whose copy failed, back the way it was made:
// the link goes, a renamed file comes back.  0, or -1 with errno set.
[[nodiscard]] int undo_pending_backup(PendingCopy *p, const char *name);

// After the copy of SOURCE (status S) into a new file beside the old
// DESTINATION of P ran out of room (errno ENOSPC or EDQUOT) and the new
// file was discarded: removes the old file where the copy fits in the room
// that gives back, so that it can be made again in its place; true then.
// Else prints the write's diagnostic and returns false, the old file kept.
[[nodiscard]] bool make_room_in_place(PendingCopy *p, const char *destination,
                                      const struct stat *s);

// Readies P to replace the existing DESTINATION (status D) of SOURCE
// (status S) where it would be removed: the new file is made now, while the
// old one stays under its name, so that a directory that refuses the
// removal refuses it here, with the removal's message.  When the new copy
// fits only in place of the old file, the old file is removed first
// instead.  True when ready; false after one diagnostic.
[[nodiscard]] bool prepare_replacement(PendingCopy *p, const char *destination,
                                       const struct stat *s,
                                       const struct stat *d,
                                       const CopyOptions *co);
