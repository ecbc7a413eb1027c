// install-manifest: the record of what a run installs, one mtree line per
// file or directory appended to the manifest, and the staging directory
// below which every destination must lie.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// What -o or -g asked for, as the lines record it.
struct ManifestOwner {
  const char *name = nullptr; // by name, or null
  long long id = -1;          // by number, or -1
};

// Opens the manifest FILE (null: none), made with CREATE_MODE when it does
// not exist, and settles the staging directory DESTDIR (null: none); every
// line records OWNER and GROUP.  Ends the program after a diagnostic when
// either cannot be used.  Without both, every call below does nothing.
void manifest_start(const char *file, const char *destdir, mode_t create_mode,
                    ManifestOwner owner, ManifestOwner group);

// Checks that DEST, seen from the starting directory, lies in the staging
// directory once its links and ".." are followed (its last component only
// when FOLLOW_LAST).  True when it does or when there is none; then, when a
// manifest is written and ENTRY is not null, *ENTRY is the name DEST's line
// gives (the caller frees it), else null.  False after a diagnostic.
[[nodiscard]] bool manifest_check(const char *dest, bool follow_last,
                                  char **entry);

// Appends the line of the regular file open as FD under the name ENTRY;
// nothing when ENTRY is null.  False after a diagnostic naming the manifest.
[[nodiscard]] bool manifest_add_file(const char *entry, int fd);

// manifest_add_file for the file just placed as BASE in the directory
// DIR_FD (AT_FDCWD, or -1 to go by DEST), which must still be the file of
// status MADE.
[[nodiscard]] bool manifest_add_placed(const char *entry, int dir_fd,
                                       const char *base, const char *dest,
                                       const struct stat *made);

// Appends the line of the directory NAME, seen from the starting directory,
// when a manifest is written: with the owner and group asked for when
// WITH_OWNER (a -d operand), else without (a leading directory, which is
// given none).  False after a diagnostic.
[[nodiscard]] bool manifest_add_dir(const char *name, bool with_owner);

// Whether every line so far was written; a directory made by a walk that
// could not be recorded fails the run only at its end.
[[nodiscard]] bool manifest_all_written();
