// free-space: how many bytes the calling process may still allocate on the
// file system of a directory: the free space, narrowed by the disk quotas
// that limit the process.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// What a new file in one directory may take, in bytes.
struct FreeSpace {
  uint64_t fs_bytes;    // the file system's free space open to the process
  uint64_t user_bytes;  // room under the quota of `user`; UINT64_MAX: none
  uint64_t group_bytes; // room under the quota of `group`; UINT64_MAX: none
  uid_t user;           // whom a new file there is charged to
  gid_t group;
};

// Finds the room for a new file of USER and GROUP (the process's effective
// IDs, which the caller knows) in the directory DIR_FD (AT_FDCWD: the
// working directory), counting the blocks kept back for privileged
// processes when RESERVED.  Quotas that are off, unsupported or not binding
// on the process give no limit.  Prints nothing; 0, or -1 with errno set.
[[nodiscard]] int free_space_of(int dir_fd, bool reserved, uid_t user,
                                gid_t group, FreeSpace *room);

// The bytes a new file may take once a file of status OLD, holding FREED
// bytes, is removed: the freed bytes count toward a quota only when OLD is
// charged to the same user or group (FREED 0: the room as it is now).
uint64_t free_space_after(const FreeSpace *room, const struct stat *old,
                          uint64_t freed);
