// install-manifest: the record of what a run installs, one mtree line per
// file or directory appended to the manifest, and the staging directory
// below which every destination must lie: every directory a file goes
// into, or that is made, there is opened or made beneath the staging
// directory's descriptor, the kernel refusing any way out of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "make-path.h"

struct DestDir;

// What -o or -g asked for, as the lines record it.
struct ManifestOwner {
  const char *name = nullptr; // by name, or null
  long long id = -1;          // by number, or -1
};

// Opens the manifest FILE (null: none), which must be this user's regular
// file with no other links (made 0600 when it does not exist), and settles
// the staging directory DESTDIR (null: none); the lines of files and -d
// directories record OWNER and GROUP.  UNPRIVILEGED: the lines describe
// the package rather than the disk: root's owner and group where none was
// asked for, and the modes asked for.  Ends the program after a diagnostic
// when either cannot be used.  Without both, every call below does nothing
// (manifest_open_dir and manifest_open_parent open by name).
void manifest_start(const char *file, const char *destdir, ManifestOwner owner,
                    ManifestOwner group, bool unprivileged);

// Checks that DEST, seen from the starting directory, lies in the staging
// directory once its links and ".." are followed (its last component only
// when FOLLOW_LAST).  True when it does or when there is none; then, when a
// manifest is written and ENTRY is not null, *ENTRY is the name DEST's line
// gives (the caller frees it), else null.  False after a diagnostic, also
// when the kernel found DEST's directory leads out of the staging directory
// as it opened it.  The walk of a directory's names is made once for all
// the files asked about in it, one after the other.
[[nodiscard]] bool manifest_check(const char *dest, bool follow_last,
                                  char **entry);

// Whether a staging directory guards this run: then directories are made
// through manifest_make_dirs and manifest_make_operand only.
[[nodiscard]] bool manifest_staged();

// dest_dir_open of the directory NAME, and dest_dir_open_parent of the one
// that holds DEST; with a staging directory, opened beneath it (a failure
// kept in D as there).  The name's place is worked out once for all the
// files of the directory that manifest_check is asked about next.
void manifest_open_dir(DestDir *d, const char *name);
void manifest_open_parent(DestDir *d, const char *dest);

// Beneath the staging directory (made first, as named, when missing):
// makes the missing directories of NAME, its last component too when
// WHOLE, else those of its directory; each is made 0755, told to ANNOUNCE
// with DATA, and recorded.  With D not null, opens the last of them as D.
// False after a diagnostic, nothing made when NAME lies outside.
[[nodiscard]] bool manifest_make_dirs(DestDir *d, const char *name, bool whole,
                                      AnnounceFunction announce, void *data);

// -d beneath the staging directory: makes NAME's missing ancestors as
// manifest_make_dirs does, then NAME with dir_mode, owner_uid and
// group_gid (make_directory_at), and records it.  Returns the exit status:
// 0, or 1 after a diagnostic.
[[nodiscard]] int manifest_make_operand(const char *name,
                                        AnnounceFunction announce, void *data);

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
