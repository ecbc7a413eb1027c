// Black-box tests of the frame's at-exit closers, through closer-probe:
// lost output, exit statuses, and unread input given back to a shared
// descriptor.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run-program.h"
#include "scratch-dir.h"

namespace {

struct CloserCase {
  std::vector<std::string> options;
  StreamSetup out;
  int status;
  std::string out_text, err;
};

RunResult run_probe(const std::vector<std::string> &options,
                    const RunOptions &run = {}) {
  std::vector<std::string> argv = {"closer-probe"};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_program(helper_path("closer-probe"), argv, run);
}

} // namespace

TEST(FrameClosers, StandardOutput) {
  const std::string bad_fd = "closer-probe: write error: Bad file descriptor\n";
  const std::string full =
      "closer-probe: write error: No space left on device\n";
  const CloserCase cases[] = {
      // Written and kept: the program's own status.
      {{"--write=hello"}, STREAM_PIPE, 0, "hello", ""},
      {{"--write=hello", "--exit=7"}, STREAM_PIPE, 7, "hello", ""},
      {{"--failure-status=2", "--exit=1"}, STREAM_PIPE, 1, "", ""},
      // Output lost: reported, and the failure status replaces the
      // program's own.
      {{"--write=hello"}, STREAM_CLOSED, 1, "", bad_fd},
      {{"--write=hello", "--failure-status=2"}, STREAM_CLOSED, 2, "", bad_fd},
      {{"--write=hello", "--failure-status=5", "--exit=3"},
       STREAM_CLOSED,
       5,
       "",
       bad_fd},
      {{"--write=hello"}, STREAM_DEV_FULL, 1, "", full},
      {{"--write=hello", "--failure-status=2", "--exit=0"},
       STREAM_DEV_FULL,
       2,
       "",
       full},
      // Nothing written: nothing lost, whatever the descriptor.
      {{}, STREAM_CLOSED, 0, "", ""},
      {{"--exit=3"}, STREAM_CLOSED, 3, "", ""},
      {{"--failure-status=2", "--exit=1"}, STREAM_CLOSED, 1, "", ""},
      {{}, STREAM_DEV_FULL, 0, "", ""},
      {{"--exit=4"}, STREAM_DEV_FULL, 4, "", ""},
      // The input closer ends with the output closer.
      {{"--stdin-closer", "--write=hello"}, STREAM_CLOSED, 1, "", bad_fd},
      {{"--stdin-closer", "--write=hi", "--exit=6"}, STREAM_PIPE, 6, "hi", ""},
  };
  for (const CloserCase &c : cases) {
    RunOptions run;
    run.out = c.out;
    RunResult r = run_probe(c.options, run);
    EXPECT_EQ(r.status, c.status) << r.command;
    EXPECT_EQ(r.out, c.out_text) << r.command;
    EXPECT_EQ(r.err, c.err) << r.command;
  }
}

TEST(FrameClosers, UnreadInputGoesBackToASharedDescriptor) {
  ScratchDir dir;
  const std::string path = dir / "input";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  struct {
    std::vector<std::string> options;
    off_t offset; // of the shared descriptor once the probe has exited
  } cases[] = {
      {{"--stdin-closer", "--read=3"}, 3},
      {{"--stdin-closer", "--read=0"}, 0},
      {{"--stdin-closer", "--read=10"}, 10},
      {{"--stdin-closer", "--read=3", "--unget=2"}, 2}, // the byte just read
      {{"--stdin-closer", "--read=1", "--unget=0"}, 0},
      // Another byte than the one read: it is held apart from the buffer.
      {{"--stdin-closer", "--read=3", "--unget=x"}, 2},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // The probe gets a descriptor that shares this one's open file and
    // offset.
    int shared = fcntl(fd, F_DUPFD, 10);
    ASSERT_GE(shared, 0);
    std::vector<std::string> options = c.options;
    options.insert(options.begin(), "--stdin-fd=" + std::to_string(shared));
    RunResult r = run_probe(options);
    close(shared);
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "") << r.command;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.offset) << r.command;
  }
  close(fd);
}

TEST(FrameClosers, UnseekableOrClosedInput) {
  RunOptions pipe_in;
  pipe_in.in = STREAM_PIPE;
  pipe_in.input = "abcdef";
  RunResult r = run_probe({"--stdin-closer", "--read=2"}, pipe_in);
  EXPECT_EQ(r.status, 0) << r.command;
  EXPECT_EQ(r.err, "") << r.command;

  RunOptions closed_in;
  closed_in.in = STREAM_CLOSED;
  for (const char *status : {"--exit=0", "--exit=3"}) {
    r = run_probe({"--stdin-closer", status}, closed_in);
    EXPECT_EQ(r.status, status[7] - '0') << r.command;
    EXPECT_EQ(r.err, "") << r.command;
  }
}
