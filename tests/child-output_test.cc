#include "child-output.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "run-program.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

void put(int fd, const std::string &text) {
  (void)!write(fd, text.data(), text.size());
}

} // namespace

// Each stream and the report come back apart, byte for byte, with the
// status BODY returned and the program name asked for.
TEST(RunInChild, CapturesStreamsReportAndStatus) {
  ChildStart start;
  start.program = "named";
  ChildOutput r = run_in_child(start, [](int report_fd) {
    printf("to stdout");
    error(0, 0, "to %s", "stderr");
    put(report_fd, std::string("to the report\0.", 15));
    return 7;
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(describe_wait(r.wait_status), "exit 7");
  EXPECT_EQ(r.out, "to stdout");
  EXPECT_EQ(r.err, "named: to stderr\n");
  EXPECT_EQ(r.report, std::string("to the report\0.", 15));
}

// The report descriptor is shared with the child's own children: what a
// grandchild writes comes before what is written after it ended.
TEST(RunInChild, ReportIsSharedWithGrandchildren) {
  ChildOutput r = run_in_child(ChildStart{}, [](int report_fd) {
    put(report_fd, "first\n");
    pid_t pid = fork();
    if (pid == 0) {
      put(report_fd, "grandchild\n");
      _exit(0);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
      return 1;
    put(report_fd, "last\n");
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "first\ngrandchild\nlast\n");
}

// Standard input reads exactly the bytes given, more than a pipe holds,
// then its end; the child starts in the directory given.
TEST(RunInChild, InputAndDirectory) {
  ScratchDir dir;
  ChildStart start;
  start.input = std::string(1 << 20, 'x') + "end";
  start.cwd = dir.path;
  ChildOutput r = run_in_child(start, [](int report_fd) {
    std::string in;
    char buffer[4096];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
      in.append(buffer, n);
    char cwd[4096];
    put(report_fd, std::to_string(in.size()) + " " + in.substr(in.size() - 3) +
                       " " + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
    return n == 0 ? 0 : 1;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, std::to_string((1 << 20) + 3) + " end " + dir.path);
}

// A directory that cannot be entered ends the child before BODY runs.
TEST(RunInChild, MissingDirectoryStopsBeforeTheBody) {
  ScratchDir dir;
  ChildStart start;
  start.cwd = dir / "missing";
  ChildOutput r = run_in_child(start, [](int report_fd) {
    put(report_fd, "ran");
    return 0;
  });
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.report, "");
  EXPECT_EQ(r.err, "entering " + dir.path +
                       "/missing: No such file or "
                       "directory\n");
}

// A failed expectation inside the child fails it, whatever BODY returns;
// a signal is reported as 128 + its number.
TEST(RunInChild, FailuresAndSignals) {
  ChildOutput failed = run_in_child(ChildStart{}, [](int) {
    ADD_FAILURE() << "inside the child";
    return 0;
  });
  EXPECT_EQ(failed.status, 125);
  EXPECT_NE(failed.out.find("inside the child"), std::string::npos)
      << failed.out;

  ChildOutput plain = run_in_child([] { EXPECT_EQ(1, 2); });
  EXPECT_EQ(plain.status, 125);

  ChildOutput killed = run_in_child(ChildStart{}, [](int) {
    signal(SIGUSR1, SIG_DFL);
    raise(SIGUSR1);
    return 0;
  });
  EXPECT_EQ(killed.status, 128 + SIGUSR1);
  EXPECT_EQ(describe_wait(killed.wait_status),
            "signal " + std::to_string(SIGUSR1));
}

TEST(RunInChild, AsNobody) {
  if (geteuid() != 0)
    GTEST_SKIP() << "becoming uid 65534 needs root";
  ChildStart start;
  start.as_nobody = true;
  ChildOutput r = run_in_child(start, [](int report_fd) {
    put(report_fd, std::to_string(geteuid()) + ":" + std::to_string(getegid()) +
                       " groups " + std::to_string(getgroups(0, nullptr)));
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "65534:65534 groups 0");
}

// Whether process PID has ended (gone, or a zombie not yet reaped).
static bool process_ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH)
    return true;
  std::string stat = contents_of("/proc/" + std::to_string(pid) + "/stat");
  size_t state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z';
}

// Starts a child that forks a helper (which becomes uid 65534 first when
// AS_NOBODY) and ends without stopping it: the helper must end with it.
static void expect_helper_dies_with_its_parent(bool as_nobody) {
  ChildOutput r = run_in_child(ChildStart{}, [&](int report_fd) {
    int ready[2];
    if (pipe(ready) != 0)
      return 1;
    pid_t helper = fork();
    if (helper == 0) {
      // Off the captured streams, whose end the test waits for.
      int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
          (as_nobody && !drop_privileges()))
        _exit(1);
      (void)!write(ready[1], "", 1);
      for (;;)
        pause();
    }
    if (helper < 0)
      return 1;
    put(report_fd, std::to_string(helper));
    char byte;
    return read(ready[0], &byte, 1) == 1 ? 0 : 1;
  });
  ASSERT_FALSE(r.report.empty()) << "no helper was started\n" << r.err;
  pid_t helper = std::stoi(r.report);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; i++) {
    ended = process_ended(helper);
    if (!ended)
      usleep(10000);
  }
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0") << r.err;
  EXPECT_TRUE(ended) << "the helper " << helper << " outlived its parent";
  if (!ended)
    kill(helper, SIGKILL);
}

// A process that a test forks dies with the process that forked it: a
// helper left running by a test that ended (or crashed) never outlives it,
// nor holds the harness's pipes open.
TEST(ForkedChildren, DieWithTheirParent) {
  expect_helper_dies_with_its_parent(false);
}

// ... also after becoming another user, which clears the request.
TEST(ForkedChildren, DieWithTheirParentAsAnotherUser) {
  if (!running_as_root())
    GTEST_SKIP() << "becoming uid 65534 needs root";
  expect_helper_dies_with_its_parent(true);
}
