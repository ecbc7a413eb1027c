#include "child-output.h"

#include <error.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scratch-dir.h"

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
