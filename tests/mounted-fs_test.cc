/*
 * Mounts real file systems through MountedFs, compares the type the kernel reports and tries
 * writes; a mount that cannot be made skips the test.
 */
#include "mounted-fs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Each kind mounts the file system it names, with room to write in.
TEST(MountedFs, MakesEachKind) {
  struct {
    MountedFsKind kind;
    long magic;
  } cases[] = {
      {MOUNT_EXT4_IMAGE, EXT4_SUPER_MAGIC},
      {MOUNT_TMPFS, TMPFS_MAGIC},
      {MOUNT_BTRFS_NOACL_IMAGE, BTRFS_SUPER_MAGIC},
      {MOUNT_RAMFS, RAMFS_MAGIC},
      {MOUNT_BTRFS_IMAGE, BTRFS_SUPER_MAGIC},
      {MOUNT_XFS_REFLINK_IMAGE, XFS_SUPER_MAGIC},
  };
  for (const auto &c : cases) {
    // A skip returns from the whole test, so the first kind that cannot be mounted also leaves the
    // later ones unchecked.
    MOUNT_OR_SKIP(fs, c.kind);
    struct statfs st;
    ASSERT_EQ(statfs(fs.dir.c_str(), &st), 0) << c.kind;
    EXPECT_EQ(st.f_type, c.magic) << c.kind;
    int fd = open((fs / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << c.kind;
    EXPECT_EQ(write(fd, "x", 1), 1) << c.kind;
    close(fd);
  }
}

TEST(MountedFs, SmallTmpfsRunsOutOfSpace) {
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 1);
  int fd = open((fs / "big").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  static char block[65536];
  ssize_t n = 0;
  // 64 blocks of 64 KiB make 4 MiB against a 1 MiB limit; after a short write the next one fails.
  for (int i = 0; i < 64 && (n = write(fd, block, sizeof block)) > 0; i++)
    ;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}
