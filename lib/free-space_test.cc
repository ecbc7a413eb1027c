#include "free-space.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <string.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "descriptor.h"
#include "fault-child.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

static const uint64_t kib = 1024;

// FreeSpace found in DIR by a child running as uid and gid 65534, or the
// errno of the failure; the child reports the record through a descriptor.
struct NobodyRoom {
  int result = -2;
  int error = 0;
  FreeSpace room = {};
};

static NobodyRoom room_for_nobody(const std::string &dir) {
  ChildStart start;
  start.as_nobody = true;
  ChildOutput c = run_in_child(start, [&](int report_fd) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    NobodyRoom found;
    found.result = free_space_of(fd, false, geteuid(), getegid(), &found.room);
    found.error = errno;
    if (write(report_fd, &found, sizeof found) != sizeof found)
      return 1;
    return 0;
  });
  NobodyRoom found;
  EXPECT_EQ(c.status, 0) << c.err;
  if (c.report.size() == sizeof found)
    memcpy(&found, c.report.data(), sizeof found);
  return found;
}

// Opens the parent of the mount point of FS to everyone, so that an
// ordinary user reaches what the test makes inside.
static void open_the_way(const MountedFs &fs) {
  std::string parent = fs.dir.substr(0, fs.dir.rfind('/'));
  ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
}

// Without quotas the room is the free space: the blocks kept back count
// only when asked for, and nothing limits the user or the group.
TEST(FreeSpace, WithoutQuotasIsTheFreeSpace) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 8);
  UniqueFd dir{open(fs.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(dir.fd, 0);
  struct statvfs v;
  ASSERT_EQ(fstatvfs(dir.fd, &v), 0);
  ASSERT_LT(v.f_bavail, v.f_bfree); // ext4 keeps blocks back
  for (bool reserved : {false, true}) {
    FreeSpace room;
    ASSERT_EQ(free_space_of(dir.fd, reserved, geteuid(), getegid(), &room), 0);
    EXPECT_EQ(room.fs_bytes,
              (reserved ? v.f_bfree : v.f_bavail) * uint64_t{v.f_frsize});
    EXPECT_EQ(room.user_bytes, UINT64_MAX);
    EXPECT_EQ(room.group_bytes, UINT64_MAX);
    EXPECT_EQ(room.user, geteuid());
    EXPECT_EQ(room.group, getegid());
  }
  // An ordinary user, on a file system that keeps quotas (ext4) and on one
  // that keeps none (ramfs).
  open_the_way(fs);
  NobodyRoom n = room_for_nobody(fs.dir);
  EXPECT_EQ(n.result, 0) << strerror(n.error);
  EXPECT_EQ(n.room.fs_bytes, v.f_bavail * uint64_t{v.f_frsize});
  EXPECT_EQ(n.room.user_bytes, UINT64_MAX);
  EXPECT_EQ(n.room.group_bytes, UINT64_MAX);
  EXPECT_EQ(n.room.user, 65534u);
  EXPECT_EQ(n.room.group, 65534u);

  MOUNT_OR_SKIP(ram, MOUNT_RAMFS);
  open_the_way(ram);
  n = room_for_nobody(ram.dir);
  EXPECT_EQ(n.result, 0) << strerror(n.error);
  EXPECT_EQ(n.room.user_bytes, UINT64_MAX);
  EXPECT_EQ(n.room.group_bytes, UINT64_MAX);
}

// Under enforced quotas an ordinary user gets what is left under its user
// and group limits; the super-user, whom quotas do not bind, gets no limit;
// a set-group-ID directory charges its own group.
TEST(FreeSpace, QuotasLimitAnOrdinaryUser) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_QUOTA_IMAGE, 32);
  std::string why = set_block_quota(fs.dir, USRQUOTA, 65534, 1000);
  if (!why.empty())
    GTEST_SKIP() << why;
  ASSERT_EQ(set_block_quota(fs.dir, GRPQUOTA, 65534, 2000), "");
  open_the_way(fs);
  std::string d = fs / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  write_file(d + "/f", std::string(100 * kib, 'f'), 0644);
  ASSERT_EQ(chown((d + "/f").c_str(), 65534, 65534), 0);
  // The directory's block and the file's 100 KiB are charged to both.
  uint64_t used = stat_of(d).st_blocks * 512 + 100 * kib;

  NobodyRoom n = room_for_nobody(d);
  ASSERT_EQ(n.result, 0) << strerror(n.error);
  EXPECT_EQ(n.room.user_bytes, 1000 * kib - used);
  EXPECT_EQ(n.room.group_bytes, 2000 * kib - used);
  EXPECT_EQ(n.room.user, 65534u);
  EXPECT_EQ(n.room.group, 65534u);

  UniqueFd dir{open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  FreeSpace room;
  ASSERT_EQ(free_space_of(dir.fd, true, geteuid(), getegid(), &room), 0);
  EXPECT_EQ(room.user_bytes, UINT64_MAX);
  EXPECT_EQ(room.group_bytes, UINT64_MAX);

  // Files made in a set-group-ID directory of group 0 are charged to
  // group 0, whose quota an ordinary user may not read.
  ASSERT_EQ(chown(d.c_str(), 65534, 0), 0);
  ASSERT_EQ(chmod(d.c_str(), 02777), 0);
  n = room_for_nobody(d);
  EXPECT_EQ(n.result, -1);
  EXPECT_EQ(n.error, EPERM) << strerror(n.error);
  EXPECT_EQ(n.room.group, 0u);
}

// What the kernel reports of a user quota, as the fault injector answers
// for it, read by an ordinary user: the hard limit less the usage; nothing
// past an expired soft limit; no limit where quotas are off or missing; a
// kernel without the call is remembered for the rest of the process.
TEST(FreeSpace, QuotaReports) {
  RUN_UNDER_FAULT_INJECTOR();
  if (!running_as_root())
    GTEST_SKIP() << "becoming an ordinary user needs root";
  ScratchDir s;
  ASSERT_EQ(chmod(s.path.c_str(), 0755), 0);
  struct Case {
    const char *quota; // FENWOOD_QUOTA
    int result;
    int error;
    uint64_t user_bytes;
  } cases[] = {
      {"604 1000", 0, 0, 396 * kib},
      {"1200 1000", 0, 0, 0},
      {"100 1000 50 1", 0, 0, 0},                  // grace time over
      {"100 1000 50 9999999999", 0, 0, 900 * kib}, // grace time running
      {"100 1000 500 1", 0, 0, 900 * kib},         // under the soft limit
      {"100 0 50 1", 0, 0, 0},                     // a soft limit alone
      {"100 0", 0, 0, UINT64_MAX},
      {"ESRCH", 0, 0, UINT64_MAX},
      {"EOPNOTSUPP", 0, 0, UINT64_MAX},
      {"ENOTTY", 0, 0, UINT64_MAX},
      {"ENOENT", 0, 0, UINT64_MAX},
      {"EIO", -1, EIO, 0},
      {"604 1000", 0, 0, 396 * kib}, // nothing of the above was kept
      {"ENOSYS", 0, 0, UINT64_MAX},
      {"604 1000", 0, 0, UINT64_MAX}, // no call: never asked again
  };
  ChildStart start;
  start.as_nobody = true;
  ChildOutput c = run_in_child(start, [&](int) {
    UniqueFd dir{open(s.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    for (const Case &k : cases) {
      SCOPED_TRACE(k.quota);
      setenv("FENWOOD_QUOTA", k.quota, 1);
      FreeSpace room;
      errno = 0;
      int result = free_space_of(dir.fd, false, geteuid(), getegid(), &room);
      EXPECT_EQ(result, k.result);
      if (result != 0) {
        EXPECT_EQ(errno, k.error) << strerror(errno);
        continue;
      }
      EXPECT_EQ(room.user_bytes, k.user_bytes);
      EXPECT_EQ(room.group_bytes, UINT64_MAX); // only user quotas simulated
    }
    return 0;
  });
  EXPECT_EQ(c.status, 0) << c.err;
}

// The freed bytes count toward each limit only when the old file is charged
// to that limit's user or group; no limit stays no limit.
TEST(FreeSpace, FreedBytesCountWhereTheOldFileIsCharged) {
  FreeSpace room = {5000, 300, 700, 10, 20};
  struct Case {
    uid_t owner;
    gid_t group;
    uint64_t freed;
    uint64_t expected;
  } cases[] = {
      {10, 20, 0, 300},     {10, 20, 200, 500},  {10, 20, 1000, 1300},
      {11, 20, 1000, 300},  {10, 21, 1000, 700}, {11, 21, 1000, 300},
      {10, 20, 9000, 9300},
  };
  for (const Case &c : cases) {
    struct stat old = {};
    old.st_uid = c.owner;
    old.st_gid = c.group;
    EXPECT_EQ(free_space_after(&room, &old, c.freed), c.expected)
        << c.owner << ":" << c.group << " freeing " << c.freed;
  }
  FreeSpace unlimited = {UINT64_MAX - 10, UINT64_MAX, UINT64_MAX, 10, 20};
  struct stat old = {};
  old.st_uid = 10;
  old.st_gid = 20;
  EXPECT_EQ(free_space_after(&unlimited, &old, 100), UINT64_MAX);
}
