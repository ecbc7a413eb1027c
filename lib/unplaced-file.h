// unplaced-file: a new regular file made in its directory without a name
// that anyone else can use, finished through its descriptor, and then put
// under its real name in one step, or taken away leaving nothing behind.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "work-dir.h"

// One new file between its creation and its placement.  Caller-owned;
// starts empty, ends with unplaced_close and unplaced_place, or with
// unplaced_discard.
struct UnplacedFile {
  int dir_fd = -1;           // the directory it is made in (not owned)
  int fd = -1;               // the new file; -1: none
  int name_fd = -1;          // the directory holding its name, when named
  bool named = false;        // it has the name in name
  char name[FILE_NAME_SIZE]; // its name in name_fd, when named
};

// Makes a new regular file with MODE (exact: the mask is not applied by
// this unit's callers) in the directory DIR_FD, the entered one (see
// work-dir.h): unnamed where the kernel and the file system allow it, else
// under a fresh private name in the run's work directory, created
// exclusively.  Prints nothing; 0, or -1 with errno set and F empty.
[[nodiscard]] int unplaced_create(UnplacedFile *f, int dir_fd, mode_t mode);

// Whether F has a name (its private one, in the work directory).
inline bool unplaced_is_named(const UnplacedFile *f) {
  return f->named;
}

// Gives F the name NAME in the directory TO_FD, which nobody else may
// enter, and closes F's descriptor: the file is then reached through that
// name only (reopen it with unplaced_reopen).  0, or -1 with errno set: F
// unchanged, or moved when only the close failed.
[[nodiscard]] int unplaced_move_to(UnplacedFile *f, int to_fd,
                                   const char *name);

// Opens F's file again from its name, for reading; its descriptor is F's
// from then on.  0, or -1 with errno set.
[[nodiscard]] int unplaced_reopen(UnplacedFile *f);

// Closes F's descriptor once everything has been written through it; an
// unnamed file first gets a fresh private name in the work directory, since
// a closed unnamed file would be gone.  0, or -1 with errno set and
// *NAMING_FAILED telling whether the naming failed rather than the close.
[[nodiscard]] int unplaced_close(UnplacedFile *f, bool *naming_failed);

// Puts the closed file F under NAME in its directory in one step, replacing
// whatever NAME held.  0, or -1 with errno set and the file still unplaced.
[[nodiscard]] int unplaced_place(UnplacedFile *f, const char *name);

// Puts the unnamed file F, finished, under NAME in its directory where no
// file has that name (EEXIST otherwise), then closes it; when the close
// fails, NAME is taken away again while it still holds the file of status
// ST (its device and inode).  0, or -1 with errno set and *CLOSE_FAILED
// telling whether the close failed rather than the placing.
[[nodiscard]] int unplaced_place_new(UnplacedFile *f, const char *name,
                                     const struct stat *st, bool *close_failed);

// Takes the unplaced file away: its private name is removed and its
// descriptor closed.  Keeps errno.
void unplaced_discard(UnplacedFile *f);

// Makes NEW_NAME in DIR_FD, the entered directory, another link of
// OLD_NAME there, replacing an existing NEW_NAME in one step.  A symbolic link
// is linked itself.  0, or -1 with errno set (EEXIST never).
[[nodiscard]] int link_replacing(int dir_fd, const char *old_name,
                                 const char *new_name);
