#include "scratch-dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test-files.h"

// What a test may leave behind: directories without read or search
// permission inside each other, and links out of the directory, which must
// not lead the removal (or its opening up) outside.
TEST(ScratchDir, RemovesWhatATestLeavesWithoutFollowingLinks) {
  ScratchDir outside("fenwood-outside");
  write_file(outside / "kept", "data");
  make_dir(outside / "sub", 0555);
  std::string path;
  {
    ScratchDir dir;
    path = dir.path;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    write_file(dir / "a/b/f", "x");
    ASSERT_EQ(mkdir((dir / "a/b/c").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "a/b/c").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "a/b").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "a").c_str(), 0300), 0); // search, no read
    ASSERT_EQ(mkdir((dir / "r").c_str(), 0400), 0); // read, no search
    write_file(dir / "file", "x", 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), (dir / "to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside / "sub").c_str(), (dir / "to-sub").c_str()), 0);
    ASSERT_EQ(symlink((outside / "kept").c_str(), (dir / "to-file").c_str()),
              0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  }
  EXPECT_FALSE(exists(path)) << path;
  EXPECT_EQ(contents_of(outside / "kept"), "data");
  EXPECT_EQ(stat_of(outside.path).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(outside / "sub").st_mode & 07777, 0555u);
}

// The name is the one the working directory reads inside it, whatever
// links and slashes TMPDIR is given with.
TEST(ScratchDir, NamedWithoutLinksUnderTmpdir) {
  ScratchDir base("fenwood-base");
  ASSERT_EQ(symlink(base.path.c_str(), (base / "link").c_str()), 0);
  const char *saved = getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", (base / "link//").c_str(), 1);
  {
    ScratchDir dir("named");
    EXPECT_EQ(dir.path.compare(0, base.path.size() + 7, base.path + "/named-"),
              0)
        << dir.path;
    EXPECT_EQ(stat_of(dir.path).st_mode & 07777, 0755u);
    char cwd[4096];
    int start = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(start, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), dir.path.c_str());
    ASSERT_EQ(fchdir(start), 0);
    close(start);
  }
  if (saved)
    setenv("TMPDIR", saved_value.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A file system left mounted inside (a test that failed before its
// unmount) is not emptied: only its mount point is tried.
TEST(ScratchDir, DoesNotEnterAMountLeftInside) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string path, point;
  {
    ScratchDir dir;
    path = dir.path;
    point = dir / "mnt";
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    if (mount("fenwood-test", point.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    write_file(point + "/f", "on the mount");
  }
  EXPECT_EQ(contents_of(point + "/f"), "on the mount");
  EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0) << strerror(errno);
  EXPECT_EQ(rmdir(point.c_str()), 0) << strerror(errno);
  EXPECT_EQ(rmdir(path.c_str()), 0) << strerror(errno);
}
