#include "private-dir.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// A test may leave directories without read or search permission: they are
// opened up first, so that the second walk can remove what is in them.
static int open_up_for_removal(const char *path, const struct stat *st,
                               int type, FTW *) {
  if (type == FTW_D || type == FTW_DNR)
    chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

static int remove_entry(const char *path, const struct stat *, int, FTW *) {
  remove(path);
  return 0;
}

void PrivateDirTest::SetUp() {
  start_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(start_fd_, 0) << strerror(errno);
  saved_umask_ = umask(test_umask_);
  std::string name = std::string("/tmp/") + name_prefix_ + "-XXXXXX";
  ASSERT_NE(mkdtemp(name.data()), nullptr) << strerror(errno);
  root = name;
  ASSERT_EQ(chmod(name.c_str(), 0755), 0) << strerror(errno);
  ASSERT_EQ(chdir(name.c_str()), 0) << strerror(errno);
}

void PrivateDirTest::TearDown() {
  if (start_fd_ >= 0) {
    EXPECT_EQ(fchdir(start_fd_), 0) << strerror(errno);
    close(start_fd_);
  }
  umask(saved_umask_);
  if (!root.empty()) {
    nftw(root.c_str(), open_up_for_removal, 16, FTW_PHYS);
    nftw(root.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
  }
}

std::string PrivateDirTest::where(const std::string &dir) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer))
    return std::string("getcwd: ") + strerror(errno);
  std::string cwd = buffer;
  if (cwd == dir)
    return ".";
  if (cwd.compare(0, dir.size() + 1, dir + "/") == 0)
    return cwd.substr(dir.size() + 1);
  return cwd;
}
