// dest-dir: one destination directory, opened once: every name there is
// looked up relative to its descriptor, and what the directory refuses or
// gives the files made in it is asked of it once and kept as a named fact.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// What the directory refuses to let this process replace.
enum class DirRefusal : unsigned char {
  unknown,      // not asked yet
  nothing,      // any file
  others_files, // sticky: another user's file, unless privileged
  everything,   // append-only: no removal or rename at all
};

// Whether the directory has a default access list, which a file made there
// may inherit entries from.
enum class DefaultAcl : unsigned char {
  unknown, // not asked yet
  present, // or it could not be told
  absent,
};

// Whether a close of a file there may report a delayed write error.
enum class CloseErrors : unsigned char {
  unknown,  // not asked yet
  possible, // or it could not be told
  never,    // a file system without a flush step
};

// Whether its file system keeps files made without a name.
enum class UnnamedFiles : unsigned char {
  unknown, // not tried yet
  kept,
  refused, // the file system said EOPNOTSUPP: each file gets a name
};

// A directory that files are installed into.  The caller opens it once with
// dest_dir_open and closes it with dest_dir_close; the facts are its own.
struct DestDir {
  int fd = -1;        // the directory, AT_FDCWD, or -1 when not opened
  int open_errno = 0; // why fd is -1
  int sync_fd = -1;   // opened for syncing it, once asked to
  DirRefusal refuses = DirRefusal::unknown;
  DefaultAcl default_acl = DefaultAcl::unknown;
  CloseErrors close_errors = CloseErrors::unknown;
  UnnamedFiles unnamed = UnnamedFiles::unknown;
  // What every file made in it shares, learnt from the first one: the
  // device, the block size and the group a new file gets.
  bool learnt = false;
  dev_t device = 0;
  blksize_t block_size = 0;
  gid_t new_group = 0;
};

// Opens the directory NAME (null: the working directory, which the process
// holds already) as D; a failure is kept in D, for the first file's message.
void dest_dir_open(DestDir *d, const char *name);
// Opens the directory that holds the file DEST as D, as dest_dir_open.
void dest_dir_open_parent(DestDir *d, const char *dest);
// Takes the directory already open as FD (or, when FD is -1, the failure
// ERRNUM to open it) as D, as dest_dir_open would have opened it.
void dest_dir_adopt(DestDir *d, int fd, int errnum);
void dest_dir_close(DestDir *d);

// fstatat of NAME in D, never following it.  0, or -1 with errno set (the
// open's errno when D could not be opened).
[[nodiscard]] int dest_dir_lookup(const DestDir *d, const char *name,
                                  struct stat *st);

// openat of NAME in D with FLAGS, O_NOFOLLOW and O_NONBLOCK (a fifo put
// there never blocks), above the standard streams; the descriptor only when
// it is of a regular file whose inode is EXPECTED's (when given).  A
// descriptor, or -1 with errno set (EEXIST: another file holds the name).
[[nodiscard]] int dest_dir_open_file(const DestDir *d, const char *name,
                                     int flags, const struct stat *expected);

// Whether a file made in D may inherit access-list entries from D's default
// access list: asked of the directory once.  True also where that cannot be
// told.
[[nodiscard]] bool dest_dir_has_default_acl(DestDir *d);

// Whether a close of a file in D may report a delayed write error: asked of
// the directory once; true where that cannot be told.
[[nodiscard]] bool dest_dir_close_may_fail(DestDir *d);

// Whether D refuses to let this process replace the file of status OLD
// there (any file when OLD is null, as for a backup that must be taken away
// again): asked of the directory once.
[[nodiscard]] bool dest_dir_refuses(DestDir *d, const struct stat *old);

// Writes D's entries to the disk (fsync).  0, or -1 with errno set.
[[nodiscard]] int dest_dir_sync(DestDir *d);

// The process's effective user ID, asked for once a process (a child
// forked since asks again).
uid_t effective_uid();
