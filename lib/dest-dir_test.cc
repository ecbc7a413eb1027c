#include "dest-dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scratch-dir.h"
#include "test-files.h"

// The old file is opened only when it is the regular file examined, and
// never blocks: a fifo, a link or another file put in its place is refused.
TEST(DestDirOpenFile, OnlyTheFileExamined) {
  ScratchDir scratch;
  DestDir dir;
  dest_dir_open(&dir, scratch.path.c_str());
  ASSERT_GE(dir.fd, 0);
  write_file(scratch / "old", "old\n", 0644);
  struct stat old = stat_of(scratch / "old");
  int fd = dest_dir_open_file(&dir, "old", O_RDONLY, &old);
  EXPECT_GE(fd, 0) << strerror(errno);
  close(fd);
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("old", (scratch / "link").c_str()), 0);
  write_file(scratch / "other", "other\n", 0644);
  struct Case {
    const char *name;
    int error;
  };
  for (const Case &c : {Case{"fifo", EEXIST}, Case{"link", ELOOP},
                        Case{"other", EEXIST}, Case{"none", ENOENT}}) {
    errno = 0;
    EXPECT_EQ(dest_dir_open_file(&dir, c.name, O_RDONLY, &old), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  dest_dir_close(&dir);
}

// The default access list is asked of the directory opened, not of whatever
// has its name since, and once: the answer holds for the directory's life.
TEST(DestDirDefaultAcl, AsksTheOpenedDirectoryOnce) {
  ScratchDir scratch;
  std::string with = scratch / "with", without = scratch / "without";
  ASSERT_EQ(mkdir(with.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(without.c_str(), 0755), 0);
  // "u::rwx,g::r-x,m::rwx,o::r-x,u:65534:rwx" in the kernel's form.
  const uint16_t list[] = {2,      0,      1,    7, 0xffff, 0xffff, 2,    7,
                           65534,  0,      4,    5, 0xffff, 0xffff, 0x10, 7,
                           0xffff, 0xffff, 0x20, 5, 0xffff, 0xffff};
  if (setxattr(with.c_str(), "system.posix_acl_default", list, sizeof list,
               0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);

  DestDir a, b;
  dest_dir_open(&a, with.c_str());
  dest_dir_open(&b, without.c_str());
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  // Each name now leads to the other directory.
  std::string swap = scratch / "swap";
  ASSERT_EQ(rename(with.c_str(), swap.c_str()), 0);
  ASSERT_EQ(rename(without.c_str(), with.c_str()), 0);
  ASSERT_EQ(rename(swap.c_str(), without.c_str()), 0);
  EXPECT_TRUE(dest_dir_has_default_acl(&a));
  EXPECT_FALSE(dest_dir_has_default_acl(&b));
  // Asked once: a list given to the directory since changes nothing.
  ASSERT_EQ(
      setxattr(with.c_str(), "system.posix_acl_default", list, sizeof list, 0),
      0);
  EXPECT_FALSE(dest_dir_has_default_acl(&b));
  dest_dir_close(&a);
  dest_dir_close(&b);

  // The working directory, which the process holds already.
  DestDir here;
  dest_dir_open(&here, nullptr);
  EXPECT_EQ(dest_dir_has_default_acl(&here),
            getxattr(".", "system.posix_acl_default", nullptr, 0) >= 0);
}
