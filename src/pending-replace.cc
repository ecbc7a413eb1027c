#include "pending-replace.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "copy-attributes.h"
#include "copy-regular.h"
#include "copy.h"
#include "filename.h"
#include "free-space.h"
#include "quote.h"
#include "translate.h"
#include "unplaced-file.h"

PendingCopy *pending_for(const CopyOptions *co, const CopyRun *run,
                         bool top_level, const struct stat *s) {
  if (run->pending == nullptr || !top_level || co->rename_mode ||
      co->hard_link || co->symbolic_link)
    return nullptr;
  bool read_as_file =
      S_ISREG(s->st_mode) ||
      (co->specials_as_regular && !S_ISDIR(s->st_mode) && !S_ISLNK(s->st_mode));
  return read_as_file ? run->pending : nullptr;
}

int back_up_pending(PendingCopy *p, const char *name) {
  if (p->dir_fd == -1) {
    errno = p->dir_errno;
    return -1;
  }
  const char *backup_base = last_name_component(name);
  if (link_replacing(p->dir_fd, p->base, backup_base) == 0) {
    p->replacing = true;
    return 0;
  }
  // EPERM, EMLINK, EOPNOTSUPP: no (further) hard link can be made here.
  if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP)
    return -1;
  if (renameat(p->dir_fd, p->base, p->dir_fd, backup_base) != 0)
    return -1;
  p->backup_renamed = true;
  return 0;
}

int undo_pending_backup(PendingCopy *p, const char *name) {
  const char *backup_base = last_name_component(name);
  if (p->backup_renamed)
    return renameat(p->dir_fd, backup_base, p->dir_fd, p->base);
  return unlinkat(p->dir_fd, backup_base, 0);
}

// The bytes the copy of a regular source of status S takes.
static uint64_t room_needed(const struct stat *s) {
  uint64_t needed = static_cast<uint64_t>(s->st_blocks) * 512;
  if (needed < static_cast<uint64_t>(s->st_size) && s->st_blocks == 0)
    needed = static_cast<uint64_t>(s->st_size); // data kept in the inode
  return needed;
}

// The bytes that removing the old destination of status D gives back: only
// the last link of a regular file gives its blocks back.
static uint64_t room_freed(const struct stat *d) {
  return S_ISREG(d->st_mode) && d->st_nlink == 1
             ? static_cast<uint64_t>(d->st_blocks) * 512
             : 0;
}

// Whether the copy of a source of status S fits beside the old destination
// of status D in the room the process has in the directory DIR_FD (free
// space and quotas); false only when it does not but fits in the room that
// removing D gives back.  Unknown sizes and failures to find out count as
// fitting.
static bool fits_beside_old(int dir_fd, const struct stat *s,
                            const struct stat *d) {
  if (!S_ISREG(s->st_mode))
    return true;
  // The super-user may use the blocks kept back from others.
  FreeSpace room;
  if (free_space_of(dir_fd, process_is_super_user(), &room) != 0)
    return true;
  uint64_t needed = room_needed(s);
  if (needed <= free_space_after(&room, d, 0))
    return true;
  return needed > free_space_after(&room, d, room_freed(d));
}

// Whether the copy of a source of status S fits in the room the process has
// in the directory DIR_FD once the old destination of status D is removed.
// Unknown sizes and failures to find out count as fitting.
static bool fits_in_place_of_old(int dir_fd, const struct stat *s,
                                 const struct stat *d) {
  FreeSpace room;
  if (!S_ISREG(s->st_mode) ||
      free_space_of(dir_fd, process_is_super_user(), &room) != 0)
    return true;
  return room_needed(s) <= free_space_after(&room, d, room_freed(d));
}

bool make_room_in_place(PendingCopy *p, const char *destination,
                        const struct stat *s) {
  int write_errno = errno;
  p->may_free_old = false;
  // ENOENT: gone since it was examined, which is as good as removed.
  if (fits_in_place_of_old(p->dir_fd, s, &p->old_status) &&
      (unlinkat(p->dir_fd, p->base, 0) == 0 || errno == ENOENT)) {
    p->replacing = false;
    return true;
  }
  error(0, write_errno, _("writing %s"), quote_name(destination));
  return false;
}

bool prepare_replacement(PendingCopy *p, const char *destination,
                         const struct stat *s, const struct stat *d,
                         const CopyOptions *co) {
  if (p->dir_fd == -1) {
    error(0, p->dir_errno, _("cannot remove %s"), quote_name(destination));
    return false;
  }
  if (!fits_beside_old(p->dir_fd, s, d)) {
    // ENOENT: gone since it was examined, which is as good as removed.
    if (unlinkat(p->dir_fd, p->base, 0) != 0 && errno != ENOENT) {
      error(0, errno, _("cannot remove %s"), quote_name(destination));
      return false;
    }
    return true;
  }
  if (unplaced_create(&p->file, p->dir_fd, new_file_mode(co, s)) != 0) {
    // These say that the directory takes no change at all; any other
    // failure is met again, and reported, where the file is created.
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      error(0, errno, _("cannot remove %s"), quote_name(destination));
      return false;
    }
    return true;
  }
  p->replacing = true;
  p->may_free_old = co->backup_type == no_backups;
  p->old_status = *d;
  return true;
}
