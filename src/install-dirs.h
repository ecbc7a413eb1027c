// install-dirs: the two ways install makes directories: every operand as a
// directory with its ancestors (-d), and the missing leading directories of
// one destination before the file is installed there (-D).
#pragma once

#include "savewd.h"

struct CopyOptions;
struct CopyRun;

// Makes each of the COUNT OPERANDS as a directory with its missing
// ancestors, in order, each relative name seen from the starting directory;
// the operand gets dir_mode, owner_uid and group_gid, its ancestors 0755.
// Announced on standard output when OPTIONS asks to be verbose.  Returns
// the exit status: the largest of any operand (0, 1 or a child's status).
[[nodiscard]] int make_directories(int count, char **operands,
                                   const CopyOptions *options);

// Makes the missing leading directories of DEST (0755, announced when
// verbose), returns to the starting directory, then installs SOURCE as
// DEST as a file of RUN.  Returns true when all of it succeeded; false
// after a diagnostic.
[[nodiscard]] bool install_with_leading_dirs(const char *source,
                                             const char *dest,
                                             const CopyOptions *options,
                                             CopyRun *run);

// Makes DIRECTORY and its missing ancestors as the leading directories of a
// destination are made (0755, announced when verbose), for -t.  True when
// done; false after a diagnostic.
[[nodiscard]] bool make_target_directory(const char *directory,
                                         const CopyOptions *options);

// The directory-walk callbacks; DATA is the CopyOptions record.

// mkdir(COMPONENT, 0755), announcing FULL_NAME when it was made.  Returns 0,
// or -1 with errno set.
[[nodiscard]] int make_ancestor_dir(const char *full_name,
                                    const char *component, void *data);

// Writes "PROGRAM: creating directory NAME" to standard output when the
// options ask to be verbose.
void announce_new_dir(const char *name, void *data);

// Makes NAME as a -d operand.  Returns the exit status: 0, or 1 after a
// diagnostic.
[[nodiscard]] int make_one_directory(char *name, WorkingDirSave *wd,
                                     void *data);
