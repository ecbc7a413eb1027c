// mounted-fs: a private file system mounted for one test: ext4 (with or
// without quotas), btrfs (with or without ACLs) and xfs (with reflink) images
// on loop devices, a tmpfs (which keeps no extent map; small ones run out of
// space) or a ramfs (which keeps no extended attributes).  Needs root.
// The first one of a process moves it into a mount namespace of its own,
// so that no mount or loop device outlives the process, whatever ends it.
#pragma once

#include <memory>
#include <string>

#include "scratch-dir.h"

enum MountedFsKind {
  MOUNT_EXT4_IMAGE, // a fresh ext4 image file, mounted through a loop device
  MOUNT_TMPFS,      // a memory file system
  MOUNT_BTRFS_NOACL_IMAGE, // a btrfs image mounted -o noacl: no ACLs
  MOUNT_RAMFS,             // a memory file system without extended attributes
  MOUNT_BTRFS_IMAGE,       // a btrfs image: clones, ACLs
  MOUNT_XFS_REFLINK_IMAGE, // an xfs image made with reflink: clones
  MOUNT_EXT4_QUOTA_IMAGE,  // an ext4 image enforcing user and group quotas
  MOUNT_EXT4_TINY_IMAGE, // an ext4 image of 4 KiB blocks, 64 inodes, none kept
  MOUNT_EXT2_IMAGE,      // an ext2 image of 1 KiB blocks with 70000 inodes
};

struct MountedFs {
  std::string dir;         // the mount point; empty when nothing is mounted
  std::string skip_reason; // why not, when dir is empty
  // Makes and mounts a file system of KIND and MEGABYTES in a new
  // directory under TMPDIR (or /tmp).
  explicit MountedFs(MountedFsKind kind, int megabytes = 32);
  ~MountedFs(); // unmounts and removes everything it made
  MountedFs(const MountedFs &) = delete;
  MountedFs &operator=(const MountedFs &) = delete;
  std::string operator/(const std::string &name) const {
    return dir + "/" + name;
  }

private:
  std::unique_ptr<ScratchDir> base_; // holds the image and the mount point
};

// Gives ID the hard limit of KIB kibibytes under the quota of TYPE (USRQUOTA,
// GRPQUOTA) on the file system of DIR; "" or why it cannot.
std::string set_block_quota(const std::string &dir, int type, unsigned id,
                            unsigned long long kib);

// Declares MountedFs VAR of KIND (and MEGABYTES, when given), or skips the
// test with the reason.
#define MOUNT_OR_SKIP(var, ...)                                                \
  MountedFs var(__VA_ARGS__);                                                  \
  if (var.dir.empty())                                                         \
  GTEST_SKIP() << var.skip_reason
