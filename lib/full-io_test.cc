/*
 * Checks the retry wrappers and the full-count loops against real files, a pipe and /dev/full, and
 * against injected failures for cases the kernel seldom produces on demand. Tests of the second
 * kind start with RUN_UNDER_FAULT_INJECTOR, then put FaultRules in force around the calls under
 * test and compare results, errno and, in some, the logged sequence of system calls. Rules name
 * the descriptor they apply to, so each test opens its file first and builds the rule text from
 * the number it got.
 */
#include "full-io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "scratch-dir.h"
#include "test-files.h"

// Leaves PATH holding just DATA, with the offset back at 0 so that a read under test starts at the
// first byte. The caller closes the descriptor.
static int open_file_with(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

TEST(ReadFully, StopsAtEndOfFileWithErrnoZero) {
  ScratchDir dir;
  int fd = open_file_with(dir / "f", "0123456789");
  char buffer[100];
  // A stale errno shows that read_fully itself clears it: the first read gives 10 bytes, the
  // second gives 0 and ends the loop.
  errno = EBADF;
  EXPECT_EQ(read_fully(fd, buffer, sizeof buffer), 10u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  close(fd);
}

TEST(FullCounts, ZeroBytesMakeNoSystemCall) {
  // A call on a descriptor that is not open would fail with EBADF.
  errno = 0;
  EXPECT_EQ(read_fully(-1, nullptr, 0), 0u);
  EXPECT_EQ(write_fully(-1, "", 0), 0u);
  EXPECT_EQ(errno, 0);
}

// Here the error comes from write itself, unlike the write of 0 bytes, for which write_fully has
// to choose ENOSPC.
TEST(WriteFully, FullDeviceReportsItsError) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(write_fully(fd, "abc", 3), 0u);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

static volatile sig_atomic_t alarm_count;
static int alarm_write_fd = -1;

// Fills the pipe the interrupted read is waiting on, so that the repeated read finds its four
// bytes instead of blocking forever.
static void write_on_alarm(int) {
  alarm_count = alarm_count + 1;
  (void)!write(alarm_write_fd, "late", 4);
}

TEST(ReadFully, RetriesAReadInterruptedByASignal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  alarm_write_fd = p[1];
  alarm_count = 0;
  struct sigaction action = {}, old;
  action.sa_handler = write_on_alarm; // no SA_RESTART: the read fails
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  // The interval stays zero, so the alarm fires once, 50 ms after it is set, while the read waits
  // on the empty pipe.
  struct itimerval timer = {}, old_timer;
  timer.it_value.tv_usec = 50000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, &old_timer), 0);
  char buffer[4];
  EXPECT_EQ(read_fully(p[0], buffer, 4), 4u) << strerror(errno);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_EQ(alarm_count, 1);
  setitimer(ITIMER_REAL, &old_timer, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  close(p[0]);
  close(p[1]);
}

struct RetryCase {
  const char *name;
  bool writing;
  size_t count;
  const char *rules;            // "%d" stands for the descriptor
  ssize_t result;               // -1: failure
  int error;                    // errno after a failure
  std::vector<std::string> log; // the calls made, "%d" for the descriptor
};

// Replaces every "%d" in TEXT with FD: for descriptor 7, "read:1:EINTR:fd=%d" becomes
// "read:1:EINTR:fd=7". The extra step of i skips the 'd'.
static std::string with_fd(const std::string &text, int fd) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text.compare(i, 2, "%d") == 0) {
      out += std::to_string(fd);
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

static const size_t huge = 3221225472; // 3 GiB, above the int range

// The files read hold 10 bytes, so even the shrunk read returns 10. The oversized write gets an
// injected result of 5, which spares writing 2 GiB. A count equal to LARGEST_IO_COUNT must fail at
// its first EINVAL, since only larger ones are shrunk.
const RetryCase retry_cases[] = {
    {"interrupted read",
     false,
     10,
     "read:1:EINTR:fd=%d",
     10,
     0,
     {"read fd=%d count=10 -> -1 EINTR injected", "read fd=%d count=10 -> 10"}},
    {"interrupted write",
     true,
     10,
     "write:1:EINTR:fd=%d;write:2:EINTR:fd=%d",
     10,
     0,
     {"write fd=%d count=10 -> -1 EINTR injected",
      "write fd=%d count=10 -> -1 EINTR injected",
      "write fd=%d count=10 -> 10"}},
    {"oversized read shrunk once",
     false,
     huge,
     "read:1:EINVAL:fd=%d",
     10,
     0,
     {"read fd=%d count=3221225472 -> -1 EINVAL injected",
      "read fd=%d count=2147475456 -> 10"}},
    {"oversized write shrunk once",
     true,
     huge,
     "write:1:EINVAL:fd=%d;write:2:ret=5:fd=%d",
     5,
     0,
     {"write fd=%d count=3221225472 -> -1 EINVAL injected",
      "write fd=%d count=2147475456 -> 5 injected"}},
    {"shrunk read refused again",
     false,
     huge,
     "read:1+:EINVAL:fd=%d",
     -1,
     EINVAL,
     {"read fd=%d count=3221225472 -> -1 EINVAL injected",
      "read fd=%d count=2147475456 -> -1 EINVAL injected"}},
    {"read of the largest count is not shrunk",
     false,
     2147475456,
     "read:1:EINVAL:fd=%d",
     -1,
     EINVAL,
     {"read fd=%d count=2147475456 -> -1 EINVAL injected"}},
    {"other errors are returned",
     true,
     10,
     "write:1:EIO:fd=%d",
     -1,
     EIO,
     {"write fd=%d count=10 -> -1 EIO injected"}},
};

TEST(ReadWriteRetrying, RetriesInterruptionsAndShrinksOnce) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  // The buffer stays untouched past what the file holds, so reserving the
  // address range is enough.
  char *buffer = static_cast<char *>(
      mmap(nullptr, huge, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(buffer, MAP_FAILED);
  memcpy(buffer, "abcdefghij", 10);
  for (const RetryCase &c : retry_cases) {
    int fd = open_file_with(dir / "f", c.writing ? "" : "0123456789");
    ssize_t result;
    int error;
    {
      FaultLog log(dir / "log", c.writing ? "write" : "read");
      FaultRules rules(with_fd(c.rules, fd));
      errno = 0;
      result = c.writing ? write_retrying(fd, buffer, c.count)
                         : read_retrying(fd, buffer, c.count);
      // Saved at once, because reading the log may change errno.
      error = errno;
      std::vector<std::string> expected;
      for (const std::string &line : c.log)
        expected.push_back(with_fd(line, fd));
      EXPECT_EQ(log.lines(), expected) << c.name;
    }
    EXPECT_EQ(result, c.result) << c.name;
    // After a success errno means nothing: a retried call can leave the EINTR of its first attempt
    // behind.
    if (c.result < 0) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    close(fd);
  }
  munmap(buffer, huge);
}

TEST(WriteFully, WriteOfZeroBytesCountsAsFullDevice) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int fd = open_file_with(dir / "f", "");
  // The first write is cut to 4 bytes and the second, for the remaining 6, returns 0, so the total
  // stops at 4.
  FaultRules rules("write:2:ret=0:fd=" + std::to_string(fd) +
                   ";write:1+:max=4:fd=" + std::to_string(fd));
  errno = 0;
  EXPECT_EQ(write_fully(fd, "0123456789", 10), 4u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(contents_of(dir / "f"), "0123");
  close(fd);
}

TEST(FullCounts, ShortTransfersAreContinued) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int fd = open_file_with(dir / "f", "");
  std::string fd_text = std::to_string(fd);
  // The log outlives both rule blocks, so it collects the writes and the reads in one sequence.
  FaultLog log(dir / "log", "read,write");
  {
    FaultRules rules("write:1+:max=4:fd=" + fd_text);
    EXPECT_EQ(write_fully(fd, "0123456789", 10), 10u);
  }
  EXPECT_EQ(contents_of(dir / "f"), "0123456789");
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char buffer[10];
  {
    FaultRules rules("read:1+:max=3:fd=" + fd_text);
    EXPECT_EQ(read_fully(fd, buffer, 10), 10u);
  }
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  std::string w = "write fd=" + fd_text, r = "read fd=" + fd_text;
  // Each call asks only for what is left: writes of 4, 4 and 2 bytes, then reads of 3, 3, 3 and 1.
  // No further call follows once the count is reached.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                w + " count=10 -> 4 injected", w + " count=6 -> 4 injected",
                w + " count=2 -> 2 injected", r + " count=10 -> 3 injected",
                r + " count=7 -> 3 injected", r + " count=4 -> 3 injected",
                r + " count=1 -> 1 injected"}));
  close(fd);
}
