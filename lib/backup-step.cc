#include "backup-step.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h> // renameat, renameat2
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "descriptor.h"
#include "dest-dir.h"

static BackupResult refused(BackupStep *b, int error) {
  b->error = error;
  return BackupResult::refused;
}

static BackupResult failed(BackupStep *b, int error) {
  b->error = error;
  return BackupResult::failed;
}

static BackupResult made(BackupStep *b, BackupWay way, const char *name) {
  b->way = way;
  b->name = checked_strdup(name);
  return BackupResult::made;
}

// After a link or rename said ENOENT: the old file is gone, or NAME's
// directory part is missing (ENOENT too, and then nothing is to be lost).
static BackupResult missing(BackupStep *b, DestDir *d, const char *base) {
  struct stat st;
  if (dest_dir_lookup(d, base, &st) != 0 && errno == ENOENT)
    return BackupResult::no_old_file;
  return refused(b, ENOENT);
}

// NAME exists: an older backup, the old file itself, or something no backup
// may replace.  Only fstatat: the exchange is made with the placing.
static BackupResult over_older(BackupStep *b, DestDir *d,
                               const struct stat *old, const char *name) {
  struct stat st;
  if (dest_dir_lookup(d, name, &st) != 0)
    return errno == ENOENT ? failed(b, EEXIST) : failed(b, errno);
  if (S_ISDIR(st.st_mode))
    return refused(b, EISDIR);
  if (same_inode(&st, old)) {
    b->name = checked_strdup(name); // holds the old file already
    return BackupResult::made;
  }
  return made(b, BackupWay::at_commit, name);
}

// After the link or the rename of the old file to NAME failed with E.
static BackupResult not_made(BackupStep *b, DestDir *d, const char *base,
                             const struct stat *old, const char *name, int e) {
  switch (e) {
  case EEXIST:
    return over_older(b, d, old, name);
  case ENOENT:
    return missing(b, d, base);
  default:
    return failed(b, e);
  }
}

BackupResult backup_take(BackupStep *b, DestDir *d, const char *base,
                         const struct stat *old, const char *name) {
  int dir_fd = d->fd;
  if (dir_fd == -1)
    return failed(b, d->open_errno);
  if (strcmp(name, base) == 0)
    return refused(b, EEXIST); // the file itself: no second copy of the data
  if (dest_dir_refuses(d, nullptr))
    return refused(b, EPERM); // the backup could never be taken away again
  if (linkat(dir_fd, base, dir_fd, name, 0) == 0)
    return made(b, BackupWay::linked, name);
  // EPERM, EMLINK, EOPNOTSUPP: no (further) hard link can be made here.
  if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP)
    return not_made(b, d, base, old, name, errno);
  // The rename frees BASE: never over something that has NAME.
  if (renameat2(dir_fd, base, dir_fd, name, RENAME_NOREPLACE) == 0 ||
      (errno == EINVAL && renameat(dir_fd, base, dir_fd, name) == 0))
    return made(b, BackupWay::renamed, name);
  return not_made(b, d, base, old, name, errno);
}

int backup_roll_back(BackupStep *b, DestDir *d, const char *base,
                     const struct stat *old) {
  int dir_fd = d->fd;
  int result = 0;
  switch (b->way) {
  case BackupWay::none:
  case BackupWay::at_commit:
    break;
  case BackupWay::renamed:
    // Whatever took the name meanwhile is not removed for it.
    result = renameat2(dir_fd, b->name, dir_fd, base, RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) // a file system without the flag
      result = renameat(dir_fd, b->name, dir_fd, base);
    break;
  case BackupWay::linked: {
    struct stat st;
    if (fstatat(dir_fd, b->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(&st, old))
      result = unlinkat(dir_fd, b->name, 0);
    break;
  }
  }
  if (result == 0)
    backup_commit(b);
  return result;
}

void backup_commit(BackupStep *b) {
  free(b->name);
  b->name = nullptr;
  b->way = BackupWay::none;
}
