// create-destination: making the new name of one copy according to the
// source's type, a directory with all its entries, and giving it the
// attributes the options ask for.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "copy.h"

// One directory being copied; the chain leads out to the top-level name.
struct DirAncestor {
  const DirAncestor *next; // the enclosing directory's record, or null
  uint64_t inode;
  uint64_t device;
};

// How a creation ended; every failure has been reported.
enum CreateOutcome : int {
  CREATE_FAILED = 0, // returned by copy_one_name as it is
  CREATE_DONE = 1,   // made, attributes given or their failures tolerated
  CREATE_UNDO = 2,   // copy_one_name puts a backup back and forgets the source
};

// Makes DESTINATION from SOURCE, of status SRC_ST; DST_ST is the status of
// the existing destination when NEW_DST is false (refreshed for a new
// directory).  The other arguments are copy_one_name's.
[[nodiscard]] CreateOutcome
create_destination(const char *source, const char *destination,
                   const struct stat *src_st, struct stat *dst_st, bool new_dst,
                   const CopyOptions *options, CopyRun *run, bool top_level,
                   dev_t parent_device, const DirAncestor *ancestors,
                   bool *first_dir_noted, bool *copy_into_self);

// Gives file creation back the default security context; ends the program
// when that fails.
void restore_default_create_context();

// The target of the symbolic link NAME in a new text (the caller frees it),
// SIZE_HINT being its expected length; null with errno set on failure.
[[nodiscard]] char *read_link_target(const char *name, size_t size_hint);

// The names in directory NAME, without "." and "..", each ended by a NUL and
// the list by an empty name, in a new block (the caller frees it); null with
// errno set on failure.
[[nodiscard]] char *read_directory_names(const char *name);
