// copy-options: the copy engine's record of choices, which the caller fixes
// once for a run, and the record of what one run has met and made; every
// unit of the engine works on them, and only copy_path's callers set them.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "backup.h"

struct HashTable;

// The enumerations are stored as 32-bit values; a record holding a value
// outside them is a broken contract that valid_options reports.

enum SparseMode : int {
  SPARSE_NEVER = 1,  // never create holes in the destination
  SPARSE_AUTO = 2,   // holes where the source has them
  SPARSE_ALWAYS = 3, // a hole for every run of zero bytes
};

enum ReflinkMode : int {
  REFLINK_NEVER = 0,  // always copy the data
  REFLINK_AUTO = 1,   // clone, or copy when cloning fails
  REFLINK_ALWAYS = 2, // clone or fail
};

enum LinkFollow : int {
  FOLLOW_NONE = 2,     // sources examined with lstat, opened O_NOFOLLOW
  FOLLOW_OPERANDS = 3, // follow the caller's names, not directory entries
  FOLLOW_ALL = 4,      // always follow
};

enum OverwritePolicy : int {
  OVERWRITE_FORCE = 1,   // replace without asking
  OVERWRITE_NEVER = 2,   // skip the source, successfully
  OVERWRITE_ASK = 3,     // ask on standard error first
  OVERWRITE_DEFAULT = 4, // replace, but ask in rename mode on a terminal
};

// The engine's choices; zero-filled by the caller, then set field by field,
// and read-only for the whole run.
struct CopyOptions {
  BackupType backup_type;
  LinkFollow link_follow;
  OverwritePolicy overwrite_policy;
  SparseMode sparse_mode;
  mode_t forced_mode;               // low 12 bits, with use_forced_mode
  bool specials_as_regular;         // read fifos, devices, sockets as data
  bool remove_dest_first;           // remove an existing non-directory
  bool remove_dest_on_open_failure; // remove and recreate when unopenable
  bool hard_link;                   // link instead of copying
  bool rename_mode;                 // rename, copying across file systems
  bool privileged_chown;            // EPERM/EINVAL of chown is an error
  bool privileged_chmod;            // report EPERM/EINVAL of pre-chown chmod
  bool same_fs_only;                // skip contents of other file systems
  bool copy_owner;
  bool copy_perms;
  bool copy_times;
  bool copy_hard_links;
  bool copy_contents;          // false: create and set attributes, no data
  bool fail_on_preserve_error; // times, permissions, owner
  bool copy_context;
  bool fail_on_context_error;
  bool copy_xattrs;
  bool fail_on_xattr_error;
  bool quiet_unsupported; // context and xattr failures not reported
  bool recurse;
  bool use_forced_mode;
  bool symbolic_link;
  bool only_if_newer;
  bool verbose;
  bool input_is_tty;
  bool follow_dangling_dest;
  ReflinkMode reflink_mode;
};

// What one run of the engine, over any number of names, has met and made,
// and the names of the top-level copy in progress.  The caller sets it up once
// with copy_run_init and passes it to every copy_path of the run; it lives
// until exit.
struct CopyRun {
  HashTable *copied_inodes; // sources copied, by identity (copy-identity.h)
  HashTable *created_dests; // (name, device, inode) made this run, or null
  HashTable *seen_sources;  // top-level sources copied, or null
  // The names given to the copy_path call in progress, for the messages
  // about a directory copied or moved into itself.
  const char *top_source;
  const char *top_dest;
};

// Stops the program with an assertion failure when CO breaks one of the
// record's invariants; returns true otherwise.
bool valid_options(const CopyOptions *co);

// Sets RUN up with an empty map of copied sources and no sets (a null set
// switches off the checks that use it); running out of memory ends the
// program.
void copy_run_init(CopyRun *run);
