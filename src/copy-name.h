// copy-name: the decision procedure for one source name and one destination
// name, inside the engine: examining both, the same-file, overwrite, backup
// and hard-link questions, renaming, and the hand-over to creation by type.
#pragma once

#include <sys/types.h>

struct CopyOptions;
struct CopyRun;
struct DirAncestor;
struct Replacement;

// Copies one name of RUN: examines source and destination, settles
// same-file, overwrite, backup and hard-link questions, then creates the
// destination.  PARENT_DEVICE is the device of the directory being copied
// (0 at the top), ANCESTORS the directories being copied above this name
// (null at the top).  INTO is copy_path's (null below the top).
// *FIRST_DIR_NOTED tells whether the first directory
// made under this top-level name was remembered; *COPY_INTO_SELF is always
// written.  Result and messages as copy_path's.
[[nodiscard]] bool copy_one_name(const char *source, const char *destination,
                                 bool dest_known_absent, dev_t parent_device,
                                 const DirAncestor *ancestors,
                                 const CopyOptions *options, CopyRun *run,
                                 Replacement *into, bool top_level,
                                 bool *first_dir_noted, bool *copy_into_self,
                                 bool *rename_succeeded);
