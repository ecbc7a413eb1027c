#include "free-space.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/dqblk_xfs.h>
#include <sys/quota.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "capability.h"
#include "descriptor.h"

// Set once the kernel has shown that it has no quotactl_fd.
static bool no_quotactl_fd = false;

// quotactl_fd (Linux 5.14) on the file system of FD, which the C library
// does not wrap.  0, or -1 with errno set.
static long quota_call(int fd, int command, int type, unsigned id, void *data) {
#ifdef SYS_quotactl_fd
  return syscall(SYS_quotactl_fd, fd, QCMD(command, type), id, data);
#else
  (void)fd, (void)command, (void)type, (void)id, (void)data;
  errno = ENOSYS; // headers older than the call: as a kernel without it
  return -1;
#endif
}

// Whether the process is free of quota limits: CAP_SYS_RESOURCE lets it
// pass both the hard and the expired soft limits.
static bool exempt_from_quotas() {
  static int exempt = -1;
  if (exempt < 0)
    exempt = has_capability(CAP_SYS_RESOURCE);
  return exempt;
}

// Whether ERROR from quotactl_fd means that no quota limits apply on that
// file system.  ENOSYS comes both from a kernel without the call and from
// a file system without quota support; a descriptor that cannot be valid
// tells them apart, and the first is remembered for the process.
static bool means_no_quota(int error) {
  switch (error) {
  case ENOSYS:
    if (quota_call(-1, Q_XGETQSTATV, USRQUOTA, 0, nullptr) != 0 &&
        errno == ENOSYS)
      no_quotactl_fd = true;
    return true;
  case ENOTTY:     // no quota operations behind the descriptor
  case EOPNOTSUPP: // the file system keeps no quotas of this kind
  case ESRCH:      // quotas of this kind are not turned on
  case ENOENT:     // no quota file
    return true;
  default:
    return false;
  }
}

// The room under the quota of ID of TYPE on the file system of DIR_FD into
// *ROOM (UINT64_MAX when there is no limit).  0, or -1 with errno set.
static int quota_room(int dir_fd, int type, unsigned id, uint64_t *room) {
  *room = UINT64_MAX;
  struct if_dqblk q = {};
  if (quota_call(dir_fd, Q_GETQUOTA, type, id, &q) != 0)
    return means_no_quota(errno) ? 0 : -1;
  // Limits are in blocks of QIF_DQBLKSIZE bytes; the usage is in bytes.
  if ((q.dqb_valid & QIF_BLIMITS) == 0)
    return 0;
  uint64_t used = (q.dqb_valid & QIF_SPACE) ? q.dqb_curspace : 0;
  if (q.dqb_bhardlimit != 0) {
    uint64_t hard = q.dqb_bhardlimit * QIF_DQBLKSIZE;
    *room = hard > used ? hard - used : 0;
  }
  // Past the soft limit with the grace time over, nothing more is given.
  if (q.dqb_bsoftlimit != 0 && used > q.dqb_bsoftlimit * QIF_DQBLKSIZE &&
      q.dqb_btime != 0 && static_cast<uint64_t>(time(nullptr)) >= q.dqb_btime)
    *room = 0;
  return 0;
}

// The room under the user and group quotas enforced on DIR_FD's file
// system into ROOM.  0, or -1 with errno set.
static int find_quota_rooms(int dir_fd, FreeSpace *room) {
  struct fs_quota_statv state = {};
  state.qs_version = FS_QSTATV_VERSION1;
  if (quota_call(dir_fd, Q_XGETQSTATV, USRQUOTA, 0, &state) != 0)
    return means_no_quota(errno) ? 0 : -1;
  // Quotas may be counted without being enforced.
  if ((state.qs_flags & FS_QUOTA_UDQ_ENFD) != 0 &&
      quota_room(dir_fd, USRQUOTA, room->user, &room->user_bytes) != 0)
    return -1;
  if ((state.qs_flags & FS_QUOTA_GDQ_ENFD) == 0)
    return 0;
  // A new file in a set-group-ID directory takes the directory's group.
  struct stat dir;
  if (fstat(dir_fd, &dir) != 0)
    return -1;
  if ((dir.st_mode & S_ISGID) != 0)
    room->group = dir.st_gid;
  return quota_room(dir_fd, GRPQUOTA, room->group, &room->group_bytes);
}

int free_space_of(int dir_fd, bool reserved, uid_t user, gid_t group,
                  FreeSpace *room) {
  struct statvfs fs;
  if ((dir_fd == AT_FDCWD ? statvfs(".", &fs) : fstatvfs(dir_fd, &fs)) != 0)
    return -1;
  uint64_t free_blocks = reserved ? fs.f_bfree : fs.f_bavail;
  room->fs_bytes = free_blocks * fs.f_frsize;
  room->user_bytes = UINT64_MAX;
  room->group_bytes = UINT64_MAX;
  room->user = user;
  room->group = group;
  if (no_quotactl_fd || exempt_from_quotas())
    return 0;
  UniqueFd cwd{-1};
  if (dir_fd == AT_FDCWD) {
    cwd.fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cwd.fd < 0)
      return -1;
    dir_fd = cwd.fd;
  }
  return find_quota_rooms(dir_fd, room);
}

// A + B, held at UINT64_MAX (no limit stays no limit).
static uint64_t add_capped(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t free_space_after(const FreeSpace *room, const struct stat *old,
                          uint64_t freed) {
  uint64_t fs = add_capped(room->fs_bytes, freed);
  uint64_t user =
      add_capped(room->user_bytes, old->st_uid == room->user ? freed : 0);
  uint64_t group =
      add_capped(room->group_bytes, old->st_gid == room->group ? freed : 0);
  uint64_t least = fs < user ? fs : user;
  return least < group ? least : group;
}
