// creation: the records of one destination being created, which
// create-destination fills and the units that create each type share.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "descriptor.h"

struct CopyOptions;
struct CopyRun;
struct Replacement;

// One directory being copied; the chain leads out to the top-level name.
struct DirAncestor {
  const DirAncestor *next; // the enclosing directory's record, or null
  uint64_t inode;
  uint64_t device;
};

// One name being copied: how copy_one_name was called, and what its steps
// found of the two files.  The engine hands it down by pointer to the
// creation by type; the steps' own bookkeeping stays with copy-name.
struct NameCopy {
  const char *source;
  const char *destination;
  const CopyOptions *co;
  CopyRun *run;
  bool top_level;
  dev_t parent_device;
  const DirAncestor *ancestors;
  bool *first_dir_noted;
  bool *copy_into_self;
  bool *rename_succeeded; // or null
  Replacement *into;      // the caller's replacement of the destination, or
                          // null (also once the name is no file read as data)
  bool new_dst;           // nothing is in the destination's way (any more)
  struct stat src_st {};
  struct stat dst_st {}; // examined, unless new_dst was known from the start
  bool src_is_dir = false;
  int source_fd = -1; // the source opened to be read as data, or -1; the
                      // creation takes it, and whoever holds it closes it
};

// How a creation ended; every failure has been reported.
enum CreateOutcome : int {
  CREATE_FAILED = 0, // returned by copy_one_name as it is
  CREATE_DONE = 1,   // made, attributes given or their failures tolerated
  CREATE_UNDO = 2,   // copy_one_name puts a backup back and forgets the source
};

// One destination being created: create_destination's arguments and what
// its steps decide on the way.
struct Creation {
  const char *source;
  const char *destination;
  const struct stat *src_st;
  struct stat *dst_st;
  bool new_dst;
  const CopyOptions *co;
  CopyRun *run;
  Replacement *into; // the caller's replacement of the destination, or null
  // The source opened already to be read as data, src_st its status, or -1:
  // closed with the record unless the regular copy takes it.
  UniqueFd source_fd{-1};
  bool top_level;
  dev_t parent_device;
  const DirAncestor *ancestors;
  bool *first_dir_noted;
  bool *copy_into_self;
  mode_t dest_mode;    // the permission bits the new file is to have
  mode_t omitted;      // bits withheld until the attributes are given
  mode_t restore_mode; // a new directory's own mode, when restore is set:
  bool restore;        //   it was opened up to its owner for filling
  bool entries_ok;     // a directory's entries were all copied
};
