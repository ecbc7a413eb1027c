#include "mounted-fs.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "run-program.h"
#include "test-files.h"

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

// The device that the file system mounted at DIR is read from, as this
// process sees its mounts, or "".
static std::string mount_source(const std::string &dir) {
  std::string table = contents_of("/proc/self/mountinfo");
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    std::string line = table.substr(at, end - at);
    at = end == std::string::npos ? table.size() : end + 1;
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ...
    size_t point = 0;
    for (int field = 0; field < 4; field++)
      point = line.find(' ', point) + 1;
    if (line.compare(point, dir.size() + 1, dir + " ") != 0)
      continue;
    size_t type = line.find(" - ") + 3;
    size_t source = line.find(' ', type) + 1;
    return line.substr(source, line.find(' ', source) - source);
  }
  return "";
}

// A test process killed with a loop-mounted image in place leaves no mount
// and no loop device: the mount lived in the process's own namespace, and
// the device went with it.
TEST(MountedFs, NothingOutlivesAKilledProcess) {
  if (!running_as_root())
    GTEST_SKIP() << "mounting an image needs root";
  ScratchDir leftovers; // holds what the killed process cannot remove
  ChildOutput r = run_in_child(ChildStart{}, [&](int report_fd) {
    setenv("TMPDIR", leftovers.path.c_str(), 1);
    MountedFs fs(MOUNT_EXT4_IMAGE);
    std::string text = fs.dir.empty()
                           ? fs.skip_reason
                           : fs.dir + "\n" + mount_source(fs.dir) + "\n";
    (void)!write(report_fd, text.data(), text.size());
    if (fs.dir.empty())
      return 77;
    raise(SIGKILL); // no destructor runs
    return 1;
  });
  if (r.status == 77)
    GTEST_SKIP() << r.report;
  ASSERT_EQ(describe_wait(r.wait_status), "signal 9") << r.err << r.report;
  size_t newline = r.report.find('\n');
  std::string dir = r.report.substr(0, newline);
  std::string device = r.report.substr(newline + 1);
  device.pop_back();
  ASSERT_EQ(device.compare(0, 9, "/dev/loop"), 0) << r.report;
  EXPECT_EQ(mount_source(dir), "") << dir << " is mounted here";
  // The device is cleared as the mount goes: no longer backed by the image
  // (another test may have taken the device again since).
  std::string image = dir.substr(0, dir.rfind('/')) + "/image";
  std::string backing = "/sys/block/" + device.substr(5) + "/loop/backing_file";
  bool cleared = false;
  for (int i = 0; i < 500 && !cleared; i++) {
    cleared = contents_of(backing) != image + "\n"; // or "<missing>"
    if (!cleared)
      usleep(10000);
  }
  EXPECT_TRUE(cleared) << device << " still holds " << image;
}
