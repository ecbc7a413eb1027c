// backup-step: the backup of the file that a new file is to replace, under
// a name relative to the destination directory: taken before the new file
// is made, then committed with the placing or rolled back.
//
//   NONE --take--> LINKED | RENAMED | AT_COMMIT | NONE (nothing to make)
//   LINKED | RENAMED --roll_back--> NONE      (the old file as it was)
//   AT_COMMIT: nothing is made until the replacement exchanges the names
//   any --commit--> NONE                      (the backup for good)
#pragma once

#include <sys/stat.h>

struct DestDir;

enum class BackupWay : unsigned char {
  none,      // nothing made: no backup, or its name held the old file
  linked,    // NAME is a link of the old file, which keeps its name
  renamed,   // the old file was renamed to NAME: its name is free
  at_commit, // NAME holds an older backup, which the placing replaces by
             // exchanging names (never with a directory)
};

enum class BackupResult : unsigned char {
  made,        // the backup is (or will be, AT_COMMIT) under NAME
  no_old_file, // the old file is gone since it was examined
  refused,     // never to be made: ERROR says why
  failed,      // the system refused: ERROR is its errno
};

struct BackupStep {
  BackupWay way = BackupWay::none;
  char *name = nullptr; // relative to the directory; owned; null: none
  int error = 0;        // refused, failed: for the message
};

// Takes the backup of the old file of status OLD under BASE in D as NAME
// (relative to D): by a link, so that BASE keeps the old file until the new
// one replaces it; where no link can be made, by the rename that frees
// BASE; where NAME holds an older backup, by exchanging names when the new
// file is placed.  Refused: NAME is BASE itself (EEXIST), a directory
// (EISDIR), a name whose directory part is missing (ENOENT), or D takes no
// removal (EPERM).  Prints nothing.
[[nodiscard]] BackupResult backup_take(BackupStep *b, DestDir *d,
                                       const char *base, const struct stat *old,
                                       const char *name);

// Puts what backup_take made back: a link of this run goes (while it still
// holds the old file), a renamed file comes back under BASE (nothing that
// took BASE meanwhile is replaced for it).  0, or -1 with errno set (the
// backup then stays).
[[nodiscard]] int backup_roll_back(BackupStep *b, DestDir *d, const char *base,
                                   const struct stat *old);

// The new file is placed: the backup is for good.
void backup_commit(BackupStep *b);
