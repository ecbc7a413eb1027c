// make-path: make a directory and its missing ancestors one component at a
// time, entering each through the working-directory saver, then give the
// directory its owner, group and mode.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "savewd.h"

// Makes COMPONENT, relative to the working directory, as a directory;
// FULL_NAME names the same ancestor from where the walk started.  Returns 0
// when it made the directory, -1 with errno set when it did not.
typedef int (*MakeAncestorFunction)(const char *full_name,
                                    const char *component, void *data);

// Told NAME after the final directory was made.
typedef void (*AnnounceFunction)(const char *name, void *data);

// The mkdir mode given to fix_dir_owner_and_mode for a directory that the
// caller did not create.
inline constexpr mode_t NOT_MADE_MODE = static_cast<mode_t>(-1);

// Makes (through MAKE_ANCESTOR) and enters every ancestor of NAME, leaving
// the working directory in the last one.  Prints nothing.  Returns the
// offset in NAME of its last component (which is not made); -1 with errno
// set, NAME then cut after the ancestor that failed (the mkdir error is
// given when that ancestor could not be made and then did not exist); or -2
// in a parent whose child does the work (go straight to savewd_restore).
[[nodiscard]] ptrdiff_t
make_missing_ancestors(char *name, WorkingDirSave *wd,
                       MakeAncestorFunction make_ancestor, void *data);

// Makes NAME with its missing ancestors and gives it MODE for the bits of
// NAMED_BITS (the others keep what the directory has), OWNER and GROUP
// (-1: unchanged); an existing directory is adjusted the same way.
// ANNOUNCE (not null) is told of a new NAME.  Returns true when done or when
// a child of the saver does the work; false after one diagnostic.
[[nodiscard]] bool make_directory_path(char *name, WorkingDirSave *wd,
                                       MakeAncestorFunction make_ancestor,
                                       void *data, mode_t mode,
                                       AnnounceFunction announce,
                                       mode_t named_bits, uid_t owner,
                                       gid_t group);

// make_directory_path for the directory COMPONENT in the directory open as
// PARENT_FD (for lookups is enough), NAME naming it in the one diagnostic
// and to ANNOUNCE: made and given MODE, OWNER and GROUP as there, never
// through a link put in its place.  Returns a descriptor of it for lookups
// (O_PATH), or -1 after one diagnostic.
[[nodiscard]] int make_directory_at(int parent_fd, const char *component,
                                    const char *name, mode_t mode,
                                    AnnounceFunction announce, void *data,
                                    mode_t named_bits, uid_t owner,
                                    gid_t group);

// Gives the directory FD (when >= 0, closed here) or else NAME the owner,
// group and mode described for make_directory_path.  MKDIR_MODE is the mode
// it was just created with, or NOT_MADE_MODE.  Prints nothing; returns 0, or
// -1 with errno set (ENOTDIR when it is not a directory).
[[nodiscard]] int fix_dir_owner_and_mode(int fd, const char *name,
                                         mode_t mkdir_mode, uid_t owner,
                                         gid_t group, mode_t mode,
                                         mode_t named_bits);
