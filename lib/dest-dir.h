// dest-dir: one destination directory, opened once, and replacing files in
// it: every name there is looked up, made, linked and renamed relative to
// its descriptor; a new file is finished without a usable name and then put
// in place in one step, the old file keeping its name until then.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// A directory that files are installed into.  The caller opens it once with
// dest_dir_open and closes it with dest_dir_close.
struct DestDir {
  int fd = -1;          // the directory, AT_FDCWD, or -1 when not opened
  int open_errno = 0;   // why fd is -1
  int refuses = -1;     // a DirRefusal once known; -1 unknown
  int sync_fd = -1;     // opened for syncing it, once asked to
  int default_acl = -1; // 1 when it has a default access list, 0 when not;
                        // -1 not asked yet
  // What every file made in it shares, learnt from the first one: the
  // device, the block size and the group a new file gets.
  bool learnt = false;
  dev_t device = 0;
  blksize_t block_size = 0;
  gid_t new_group = 0;
  int close_may_fail = -1; // a close there may report a delayed write
                           // error: 1, 0, or -1 not asked yet
};

// What a directory refuses to let this process replace.
enum DirRefusal : int {
  REFUSES_NOTHING = 0,
  REFUSES_OTHERS = 1, // sticky: other users' files
  REFUSES_ALL = 2,    // append-only: every file
};

// Opens the directory NAME (null: the working directory, which the process
// holds already) as D; a failure is kept in D, for the first file's message.
void dest_dir_open(DestDir *d, const char *name);
// Opens the directory that holds the file DEST as D, as dest_dir_open.
void dest_dir_open_parent(DestDir *d, const char *dest);
void dest_dir_close(DestDir *d);

// Whether a file made in D may inherit access-list entries from D's default
// access list: asked of the directory once.  True also where that cannot be
// told.
[[nodiscard]] bool dest_dir_has_default_acl(DestDir *d);

// Writes D's entries to the disk (fsync).  0, or -1 with errno set.
[[nodiscard]] int dest_dir_sync(DestDir *d);

// The process's effective user ID, asked for once.
uid_t effective_uid();
// Makes the next effective_uid ask again: for a forked child that has
// changed its identity since (a test's child that became another user).
void forget_effective_uid();

// Room for the names this unit makes: ".fenwood-", ten letters and NUL.
inline constexpr int DOT_NAME_SIZE = 20;

// One file to be put under the name BASE of DIR: the new file from its
// creation to its placement, the old file it replaces and its backup.
// Every field is written by this unit's functions alone; pending_init
// starts it, pending_end ends it whatever happened.
struct PendingFile {
  DestDir *dir = nullptr;
  const char *base = "";
  int fd = -1;                   // the new file; -1: none made (yet)
  char temp[DOT_NAME_SIZE];      // its named temporary in DIR, or ""
  struct stat status;            // the new file, as pending_create made it
  bool identified = false;       // status holds its inode and times too
  bool replacing = false;        // an old file holds BASE until the placing
  bool may_free_old = false;     // the old file may be removed to make room
  struct stat old_status;        // the old file, when replacing
  char *backup = nullptr;        // the backup made, relative to DIR, or null
  bool backup_renamed = false;   // made by renaming the old file, not linking
  char prior[DOT_NAME_SIZE];     // the older backup it replaced, kept, or ""
  int strip_fd = -1;             // the private directory while stripping
  char strip_dir[DOT_NAME_SIZE]; // its name in DIR, or ""
};

void pending_init(PendingFile *p, DestDir *dir, const char *base);

// Takes away whatever P made and did not place (the new file, its
// temporary, the strip directory with what is left in it).  The backup is
// not touched: pending_undo_backup is for that.  Keeps errno.
void pending_end(PendingFile *p);

// fstatat of BASE in DIR, never following it.  0, or -1 with errno set.
[[nodiscard]] int pending_lookup(const PendingFile *p, struct stat *st);

// openat of BASE in DIR with FLAGS and O_NOFOLLOW, above the standard
// streams.  A descriptor, or -1 with errno set.
[[nodiscard]] int pending_open_old(const PendingFile *p, int flags);

// Makes the new file with MODE in DIR: unnamed where the kernel and the
// file system allow it, else under a fresh exclusive dot-name with mode
// 0600, removed on exit and on the signals that end a build.  Its status is
// known from the making: the first file made in DIR is asked for it, and
// every later one is an empty regular file of this user with the
// permission bits asked for (the process's file-creation mask not applied)
// and the device, block size and group of the first, its inode and times
// known only once pending_identify asked.  0, or -1 with errno set.
[[nodiscard]] int pending_create(PendingFile *p, mode_t mode);

// Completes the new file's status with what only the file itself can tell
// (its inode and times; fstat, once): what tells this file from any other
// that may take its name later.  0, or -1 with errno set.
[[nodiscard]] int pending_identify(PendingFile *p);

// Records that an old file of status OLD holds BASE and is to be replaced;
// with MAY_FREE it may be removed to make room.  -1 with errno EPERM when
// the directory's sticky bit will refuse the replacing, else 0.
[[nodiscard]] int pending_replaces(PendingFile *p, const struct stat *old,
                                   bool may_free);

// Closes and takes away the new file (not the old one, nor the backup).
void pending_discard(PendingFile *p);

// After a write of the new file, beside the old one, was refused for lack
// of room (the file discarded since): removes the old file where the copy
// of a source of status S does not fit beside it and fits in its place.  0
// when it did, -1 otherwise (errno then unchanged).
[[nodiscard]] int pending_make_room(PendingFile *p, const struct stat *s);

// Backs the old file of status OLD up as BACKUP, the whole backup name made
// from DESTINATION, whose last part is BASE (so relative to DIR it is BACKUP
// less DESTINATION's directory part): by a link, so that BASE keeps the old
// file until the new one replaces it; where no link can be made, by the
// rename that frees BASE.  A backup name that is BASE itself would keep
// nothing: EEXIST.  0, or -1 with errno set (ENOENT: no old file).
[[nodiscard]] int pending_back_up(PendingFile *p, const struct stat *old,
                                  const char *destination, const char *backup);

// Puts the backup back the way it was made: a link of this run goes (when it
// still holds the old file), a renamed file comes back under BASE.  Every
// path that gives up after a backup calls it.  0, or -1 with errno set.
[[nodiscard]] int pending_undo_backup(PendingFile *p);

// Moves the new file into a private directory made for it in DIR under the
// name BASE, for a program to work on by that name, and closes its
// descriptor.  0, or -1 with errno and *CLOSE_FAILED telling whether only
// the close failed.
[[nodiscard]] int pending_strip_begin(PendingFile *p, bool *close_failed);

// Opens what the program left under BASE in the private directory, once it
// is shown to be a regular file of this user; its descriptor is P's from
// then on.  0, or -1 with errno set.
[[nodiscard]] int pending_strip_end(PendingFile *p);

// The step of pending_place that failed.
enum PlaceFailure : int {
  PLACE_NAMING,    // giving the unnamed file a name
  PLACE_CLOSING,   // its close: a delayed write error
  PLACE_REPLACING, // putting it under BASE
};

// Puts the finished new file under BASE in one step, closing it first so
// that no late write error follows it there; the backup is then for good
// (pending_undo_backup leaves it).  0, or -1 with errno set and *FAILED the
// step; the file is then not under BASE.
[[nodiscard]] int pending_place(PendingFile *p, PlaceFailure *failed);

// In a child process just forked: the names P's unit made are the parent's.
void pending_forget_names();
