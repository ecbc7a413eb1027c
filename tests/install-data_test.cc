// Black-box tests of how bin/install moves a file's data: shared extents
// where the file system clones, the kernel's copy on ext4, holes kept
// exactly on tmpfs, and files whose size says nothing of their contents.

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

namespace {

const off_t KiB = 1024, MiB = 1 << 20;

// Callers pass only what follows the program's name: "install" is put in front as argv[0], while
// program_path picks the binary that is run.
RunResult install(const std::vector<std::string> &args,
                  const RunOptions &options = {}) {
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(program_path("install"), argv, options);
}

TEST(InstallData, CopiesShareExtentsWhereTheFileSystemClones) {
  struct Case {
    MountedFsKind kind;
    const char *name;
  } cases[] = {{MOUNT_BTRFS_IMAGE, "btrfs"}, {MOUNT_XFS_REFLINK_IMAGE, "xfs"}};
  FixtureCount fixtures;
  // A file system that cannot be mounted is passed over with its reason noted; the test as a whole
  // is skipped only when neither could be used.
  for (const Case &c : cases) {
    MountedFs fs(c.kind);
    if (!fixtures.count(!fs.dir.empty(), c.name, fs.skip_reason))
      continue;
    std::string src = fs / "src", dst = fs / "dst";
    // Data in the first and last MiB leaves a hole of 2 MiB between them, so comparing data runs
    // below also shows whether the hole survived.
    make_sparse_file(src, 4 * MiB, {{0, MiB}, {3 * MiB, 4 * MiB}});
    RunResult r = install({"-m", "644", src, dst});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.command;
    EXPECT_EQ(r.out + r.err, "") << c.name;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of contents on a
    // mismatch.
    EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.name;
    EXPECT_EQ(data_runs(dst), data_runs(src)) << c.name;
    EXPECT_EQ(stat_of(dst).st_mode & 07777, 0644u) << c.name;
    auto [extents, shared] = shared_extents(dst);
    // Without this check, a copy with no extents at all would pass the next one as 0 == 0.
    EXPECT_GT(extents, 0) << c.name;
    EXPECT_EQ(shared, extents) << c.name;
  }
  if (fixtures.none())
    GTEST_SKIP() << fixtures.reasons;
}

TEST(InstallData, TheKernelMovesTheDataOnExt4) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  std::string src = fs / "src", dst = fs / "dst", log = fs / "log";
  // The odd last byte makes the size no multiple of a block: 3 * 1048576 + 1 = 3145729, the count
  // looked for in the log.
  make_sparse_file(src, 3 * MiB + 1, {{0, 3 * MiB + 1}});
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back("FENWOOD_FAULT_LOG=" + log);
  options.env.push_back("FENWOOD_FAULT_TRACE=copy_file_range");
  RunResult r = install({"-m", "600", src, dst}, options);
  EXPECT_EQ(r.status, 0) << r.command;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(contents_of(dst) == contents_of(src));
  std::string calls = contents_of(log);
  // Equal contents do not tell who copied them. The log must show a single copy_file_range call
  // that returned the whole size; the same total spread over several calls would fail here.
  EXPECT_NE(calls.find("-> 3145729\n"), std::string::npos) << calls;
}

TEST(InstallData, SparseFileOnTmpfsKeepsExactlyItsHoles) {
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 64);
  std::string src = fs / "src", dst = fs / "dst";
  // One run of 4 KiB and one of 40 KiB, with holes before, between and after them, since the file
  // goes on to 32 MiB.
  const Runs runs = {{12 * KiB, 16 * KiB}, {20 * MiB, 20 * MiB + 40 * KiB}};
  make_sparse_file(src, 32 * MiB, runs);
  RunResult r = install({"-m", "644", src, dst});
  EXPECT_EQ(r.status, 0) << r.command;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(contents_of(dst) == contents_of(src));
  // Checked against the literal runs, not those read back from the source, so a source laid out
  // differently cannot hide a mistake.
  EXPECT_EQ(data_runs(dst), runs);
  EXPECT_EQ(stat_of(dst).st_blocks, stat_of(src).st_blocks);
}

TEST(InstallData, FileThatReportsNoSizeIsCopiedWhole) {
  // /proc/version reports 0 bytes; /sys files report 4096.  A bare chroot
  // may have neither.
  ScratchDir dir;
  FixtureCount fixtures;
  for (const char *src :
       {"/proc/version", "/sys/devices/system/cpu/possible"}) {
    bool readable = access(src, R_OK) == 0;
    // The errno text has meaning only when access has just failed.
    if (!fixtures.count(readable, src, strerror(errno)))
      continue;
    std::string dst = dir / "dst";
    RunResult r = install({src, dst});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out + r.err, "") << src;
    std::string copied = contents_of(dst);
    // If both files read as empty, the equality below would hold and prove nothing.
    EXPECT_FALSE(copied.empty()) << src;
    EXPECT_EQ(copied, contents_of(src)) << src;
    // Removed so that the next source is installed under a fresh name, not over this copy.
    unlink(dst.c_str());
  }
  if (fixtures.none())
    GTEST_SKIP() << fixtures.reasons;
}

} // namespace
