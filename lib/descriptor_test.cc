#include "descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test-files.h"

TEST(UniqueFd, ClosesOnScopeExitKeepingErrno) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner{fd};
    errno = ENOSPC; // as left by a failure the scope returns after
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(fd_is_open(fd));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner{fd};
    EXPECT_EQ(owner.release(), fd);
    EXPECT_EQ(owner.fd, -1);
  }
  EXPECT_TRUE(fd_is_open(fd));
  EXPECT_EQ(close(fd), 0);
}

TEST(CloseKeepingErrno, ClosesAndKeepsErrno) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = EXDEV;
  close_keeping_errno(fd);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fd_is_open(fd));
  errno = EXDEV;
  close_keeping_errno(fd); // EBADF from close, not seen
  EXPECT_EQ(errno, EXDEV);
}
