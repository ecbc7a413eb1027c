/*
 * Checks the descriptor helpers against real descriptors. The owner tests let a scope end with or
 * without a release, then look at errno and at whether the number is still open. The opening tests
 * first free low numbers, so that the kernel's lowest free choice is one that has to be moved, and
 * then check that the low number is free again. Lowered limits on open files make the duplication
 * fail.
 */
#include "descriptor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "private-dir.h"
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
    // With -1 left behind, the destructor closes nothing, which the check after the scope relies
    // on.
    EXPECT_EQ(owner.fd, -1);
  }
  EXPECT_TRUE(fd_is_open(fd));
  EXPECT_EQ(close(fd), 0);
}

TEST(DirStream, ClosesOnScopeExitKeepingErrnoOrHandsOver) {
  DIR *dir = opendir("/");
  ASSERT_NE(dir, nullptr);
  int fd = dirfd(dir);
  {
    DirStream owner{dir};
    errno = ENOSPC; // as left by a failure the scope returns after
  }
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(fd_is_open(fd));

  dir = opendir("/");
  ASSERT_NE(dir, nullptr);
  // Asked again, since the second stream need not get the number of the first.
  fd = dirfd(dir);
  {
    DirStream owner{dir};
    EXPECT_EQ(owner.release(), dir);
    EXPECT_EQ(owner.dir, nullptr);
  }
  EXPECT_TRUE(fd_is_open(fd));
  EXPECT_EQ(closedir(dir), 0);
}

// The second call is given a number already closed, so errno is shown to survive a failing close
// as well as a successful one.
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

// A private directory to open and create in (private-dir.h); standard input
// is given back afterwards too.
class OpenAboveStdio : public StdinKeepingDirTest {
public:
  OpenAboveStdio() : StdinKeepingDirTest("descriptor-test", 022) {}
};

TEST_F(OpenAboveStdio, NeverReturnsStandardDescriptors) {
  ASSERT_EQ(close(STDIN_FILENO), 0); // TearDown puts it back
  // Lets the requested mode arrive whole: under a mask of 077 the new file would be 0600 and the
  // comparison with 0640 would fail.
  umask(0);
  int fd = open_above_stdio(".", O_RDONLY | O_DIRECTORY, 0);
  EXPECT_GE(fd, 3);
  EXPECT_FALSE(fd_is_open(STDIN_FILENO));
  close(fd);

  fd = open_above_stdio("new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  EXPECT_GE(fd, 3);
  EXPECT_FALSE(fd_is_open(STDIN_FILENO));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  close(fd);

  // Cleared so that ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(open_above_stdio("missing", O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(fd_is_open(STDIN_FILENO));
}

TEST_F(OpenAboveStdio, MoveAndDuplicate) {
  int high = open(".", O_RDONLY);
  ASSERT_GE(high, 3);
  EXPECT_EQ(move_fd_above_stdio(high), high);
  EXPECT_TRUE(fd_is_open(high));
  EXPECT_EQ(move_fd_above_stdio(-1), -1);

  ASSERT_EQ(close(STDIN_FILENO), 0);
  // Found before duplicating, as F_DUPFD takes the lowest free number from 3 up: with 3 and 4 open
  // it gives 5. The duplicate is closed again below, so the later move must land on the same
  // number.
  int lowest_free = 3;
  while (fd_is_open(lowest_free))
    lowest_free++;
  int dup = dup_above_stdio(high);
  EXPECT_EQ(dup, lowest_free);
  EXPECT_FALSE(fd_is_open(STDIN_FILENO));
  close(dup);

  // Puts the directory of high on descriptor 0, so that the inode comparison below can show that
  // the moved descriptor still leads to it.
  ASSERT_EQ(dup2(high, STDIN_FILENO), STDIN_FILENO);
  int moved = move_fd_above_stdio(STDIN_FILENO);
  EXPECT_EQ(moved, lowest_free);
  EXPECT_FALSE(fd_is_open(STDIN_FILENO)) << "the low descriptor stayed open";
  struct stat a, b;
  ASSERT_EQ(fstat(moved, &a), 0);
  ASSERT_EQ(fstat(high, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(moved);
  close(high);
}

// A failed duplication leaves nothing open and keeps its errno.
TEST_F(OpenAboveStdio, DuplicationFailure) {
  // The lowered limit and the filled descriptor table stay in the child and cannot disturb later
  // tests.
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    rlimit limit = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return 1;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    // Leaves 0 as the one free number below the limit of 32. The open succeeds there, but the
    // duplicate needs a number from 3 to 31 and finds none, so the call fails with EMFILE after
    // closing 0 again.
    close(0);
    errno = 0;
    int fd = open_above_stdio(".", O_RDONLY, 0);
    // Copied before the string work and the later calls, which may change errno.
    int e = errno;
    std::string text = std::to_string(fd) + " " + strerror(e) + " " +
                       std::to_string(fd_is_open(0)) + "\n";
    (void)!write(out, text.data(), text.size());
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "-1 Too many open files 0\n");
}

TEST(OpenDirAboveStdio, NeverUsesTheStandardDescriptors) {
  ScratchDir dir;
  std::string path = dir.path;
  // Only standard input closed: the scan must not take descriptor 0.
  EXPECT_EQ(child_text([&] {
              close(STDIN_FILENO);
              DIR *d = open_dir_above_stdio(path.c_str());
              if (d == nullptr)
                return std::string("null: ") + strerror(errno);
              // The comparisons print as 1 when they hold, so the expected text means a stream at
              // 3 or above and descriptor 0 closed.
              std::string text = "fd " + std::to_string(dirfd(d) >= 3);
              text += " stdin " +
                      std::to_string(fcntl(STDIN_FILENO, F_GETFD) == -1);
              closedir(d);
              return text;
            }),
            "fd 1 stdin 1");
  // All three closed.
  EXPECT_EQ(child_text([&] {
              close(STDIN_FILENO);
              close(STDOUT_FILENO);
              close(STDERR_FILENO);
              DIR *d = open_dir_above_stdio(path.c_str());
              if (d == nullptr)
                return std::string("null");
              std::string text = "fd " + std::to_string(dirfd(d) >= 3);
              for (int fd = 0; fd <= 2; fd++)
                text += " " + std::to_string(fcntl(fd, F_GETFD) == -1);
              closedir(d);
              return text;
            }),
            "fd 1 1 1 1");
  // A standard descriptor that cannot be moved away is given back.
  EXPECT_EQ(child_text([&] {
              // Descriptor 3 has to be occupied for the failure below; it is filled from standard
              // input only when nothing holds it yet.
              if (fcntl(3, F_GETFD) == -1 && dup2(STDIN_FILENO, 3) != 3)
                return std::string("cannot hold descriptor 3");
              close(STDIN_FILENO);
              // A limit of 4 allows the numbers 0 to 3. With 3 held and 0 just closed, opendir can
              // use 0, but a duplicate at 3 or above has no room and fails with EMFILE.
              struct rlimit limit = {4, 4};
              if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return std::string("setrlimit failed");
              errno = 0;
              DIR *d = open_dir_above_stdio(path.c_str());
              int saved = errno;
              std::string text = d == nullptr ? "null" : "stream";
              text += std::string(" ") + strerror(saved);
              text += " stdin " +
                      std::to_string(fcntl(STDIN_FILENO, F_GETFD) == -1);
              return text;
            }),
            std::string("null ") + strerror(EMFILE) + " stdin 1");
  errno = 0;
  EXPECT_EQ(open_dir_above_stdio((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The name leads to what the descriptor is open on, for every width of its
// number.
TEST(ProcFdName, LeadsToTheOpenFile) {
  // The largest number tried has ten digits, so the name takes 14 + 10 + 1 = 25 of the 32 bytes.
  char name[PROC_FD_NAME_SIZE];
  for (int fd : {0, 7, 10, 99, 123456, 2147483647})
    EXPECT_EQ(std::string(proc_fd_name(fd, name)),
              "/proc/self/fd/" + std::to_string(fd));
  ScratchDir dir;
  write_file(dir / "f", "x", 0600);
  UniqueFd fd{open((dir / "f").c_str(), O_RDONLY)};
  ASSERT_GE(fd.fd, 0);
  struct stat by_name, by_fd;
  // stat follows the /proc entry to the file itself, so its inode must equal the one fstat reports
  // for the descriptor.
  ASSERT_EQ(stat(proc_fd_name(fd.fd, name), &by_name), 0);
  ASSERT_EQ(fstat(fd.fd, &by_fd), 0);
  EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
}
