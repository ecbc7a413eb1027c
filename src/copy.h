// copy: copying one source name to one destination name under a record of
// choices that the caller fixes once for the whole run.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "backup.h"
#include "unplaced-file.h"

struct HashTable;
struct DirAncestor;

// How install replaces a file: the engine makes the new regular file of a
// top-level copy unplaced in the destination's directory and leaves it
// open here, for the caller to finish and put in place; the old
// destination stays under its name meanwhile.
struct PendingCopy {
  int dir_fd = -1;             // in: the destination's directory, or AT_FDCWD
  int dir_errno = 0;           // in: why there is none, when dir_fd is -1
  const char *base = "";       // in: the destination's name in it
  UnplacedFile file;           // out: the new file (file.fd -1: none made)
  struct stat status;          // out: the new file's status when it was made
  bool replacing = false;      // out: an old destination stays until placed
  char *backup = nullptr;      // out: the backup name made (malloc'd), or null
  bool backup_renamed = false; // the old file was renamed to it, not linked
};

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
// and never changed by the engine.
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
  HashTable *created_dests; // (name, device, inode) made this run, or null
  HashTable *seen_sources;  // top-level sources copied, or null
  PendingCopy *pending;     // install's unplaced top-level file, or null
};

// Stops the program with an assertion failure when CO breaks one of the
// record's invariants; returns true otherwise.
bool valid_options(const CopyOptions *co);

// Fills CO with the settings that install uses for every file.
void set_install_copy_options(CopyOptions *co);

// Copies SOURCE to DESTINATION, the engine's entry for its callers: checks
// OPTIONS, then copies the name as a top-level one.  *COPY_INTO_SELF is set
// to whether a directory would have been copied into itself; in rename mode
// *RENAME_SUCCEEDED (when not null) to whether the source was moved by
// renaming.  True when the name was copied or skipped without an error; on
// false a diagnostic has been printed.  REQUIRES: copied_inodes_init has
// been called.
[[nodiscard]] bool copy_path(const char *source, const char *destination,
                             bool dest_known_absent, const CopyOptions *options,
                             bool *copy_into_self, bool *rename_succeeded);

// Copies one name: examines source and destination, settles same-file,
// overwrite, backup and hard-link questions, then creates the destination.
// PARENT_DEVICE is the device of the directory being copied (0 at the top),
// ANCESTORS the directories being copied above this name (null at the top).
// *FIRST_DIR_NOTED tells whether the first directory made under this
// top-level name was remembered; *COPY_INTO_SELF is always written.
// Result as copy_path's.
[[nodiscard]] bool copy_one_name(const char *source, const char *destination,
                                 bool dest_known_absent, dev_t parent_device,
                                 const DirAncestor *ancestors,
                                 const CopyOptions *options, bool top_level,
                                 bool *first_dir_noted, bool *copy_into_self,
                                 bool *rename_succeeded);

// True when a file of MODE named NAME may be replaced without asking about
// its permissions: a symbolic link, a super-user process, or NAME writable.
bool dest_is_writable(const char *name, mode_t mode);

// Asks on standard error whether NAME, of status ST, is to be overwritten,
// naming its mode when it is not writable.  Prints no newline.
void ask_overwrite(const char *name, const struct stat *st);

// Reads one line from standard input; true when it is an affirmative answer
// (false also at end of input).
bool read_yes_answer();

// Writes MODE as a type letter, nine permission letters, a space and a NUL
// into BUFFER.
void format_mode_string(mode_t mode, char buffer[12]);

// Prints the verbose line SOURCE -> DESTINATION on standard output, with the
// BACKUP name when it is not null.
void print_copy_line(const char *source, const char *destination,
                     const char *backup);

// Makes NEW_NAME a hard link of EXISTING (a symbolic link is linked itself);
// with REPLACE an existing NEW_NAME is removed first ("removed" printed when
// VERBOSE).  On false a diagnostic has been printed.
[[nodiscard]] bool make_hard_link(const char *existing, const char *new_name,
                                  bool replace, bool verbose);
