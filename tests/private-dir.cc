/*
 * Moves a test into a scratch directory and back, holding the old working directory and standard
 * input as descriptors to restore from.
 */
#include "private-dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

void PrivateDirTest::SetUp() {
  start_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(start_fd_, 0) << strerror(errno);
  saved_umask_ = umask(test_umask_);
  dir_ = std::make_unique<ScratchDir>(name_prefix_);
  root = dir_->path;
  ASSERT_EQ(chdir(root.c_str()), 0) << strerror(errno);
}

void PrivateDirTest::TearDown() {
  if (start_fd_ >= 0) {
    EXPECT_EQ(fchdir(start_fd_), 0) << strerror(errno);
    close(start_fd_);
  }
  umask(saved_umask_);
  dir_.reset();
}

std::string PrivateDirTest::where(const std::string &dir) {
  char buffer[4096];
  if (!getcwd(buffer, sizeof buffer))
    return std::string("getcwd: ") + strerror(errno);
  std::string cwd = buffer;
  if (cwd == dir)
    return ".";
  // The added slash keeps siblings out: for "/tmp/a", "/tmp/a/b" gives "b" but "/tmp/ab" comes
  // back whole.
  if (cwd.compare(0, dir.size() + 1, dir + "/") == 0)
    return cwd.substr(dir.size() + 1);
  return cwd;
}

void StdinKeepingDirTest::SetUp() {
  PrivateDirTest::SetUp();
  // The copy gets number 3 or above, clear of the standard streams.
  stdin_copy_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
}

void StdinKeepingDirTest::TearDown() {
  PrivateDirTest::TearDown();
  if (stdin_copy_ >= 0) {
    // dup2 clears close-on-exec on descriptor 0, so programs run later inherit it.
    dup2(stdin_copy_, STDIN_FILENO);
    close(stdin_copy_);
  }
}
