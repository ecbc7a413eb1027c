#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "run-program.h"
#include "test-files.h"

namespace {

// Set in the run of this test that plays the test that leaves a helper.
const char inner_marker[] = "FENWOOD_TEST_MAIN_LEAVES";

// Whether process PID has ended (gone, or a zombie not yet reaped).
bool process_ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH)
    return true;
  std::string stat = contents_of("/proc/" + std::to_string(pid) + "/stat");
  size_t state = stat.rfind(") ");
  return state == std::string::npos || stat[state + 2] == 'Z';
}

// The inner run: starts a helper that would run for ever, as an attacker
// does (as uid 65534 through setuid, which clears a parent-death signal,
// when HOW says "nobody"; its own child when it says "orphan"), says its
// number on standard output and ends as HOW says ("exit" or "abort").
void leave_a_helper(const std::string &how) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t helper = fork();
  if (helper == 0) {
    if (how.find("nobody") != std::string::npos &&
        (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(1);
    if (how.find("orphan") != std::string::npos && fork() != 0)
      _exit(0); // its child goes on, without a parent
    printf("helper %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    // Off the captured streams, so that a helper left running fails the
    // test with its number instead of holding the run until its limit.
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
      _exit(1);
    (void)!write(ready[1], "", 1);
    for (;;)
      pause();
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  if (how.find("abort") != std::string::npos)
    abort();
}

} // namespace

// Whatever a test leaves running ends with the test's process, however
// that ends and whatever the helper became: the run of the test program
// returns with the helper gone, and ends as the test's process did.
TEST(TestMain, NothingATestStartsOutlivesIt) {
  if (const char *how = getenv(inner_marker)) {
    leave_a_helper(how);
    return;
  }
  struct Case {
    const char *how;
    int status; // of the test program
    bool needs_root;
  };
  const Case cases[] = {
      {"exit", 0, false},
      {"abort", 128 + SIGABRT, false},
      {"exit orphan", 0, false},
      {"exit nobody", 0, true},
      {"abort nobody", 128 + SIGABRT, true},
  };
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const Case &c : cases) {
    if (c.needs_root && !running_as_root())
      continue; // becoming uid 65534 needs root
    RunOptions options;
    options.env = {std::string(inner_marker) + "=" + c.how};
    RunResult r = run_program(
        self, {self, "--gtest_filter=TestMain.NothingATestStartsOutlivesIt"},
        options);
    EXPECT_EQ(r.status, c.status) << c.how << "\n" << r.out << r.err;
    size_t at = r.out.find("helper ");
    ASSERT_NE(at, std::string::npos) << c.how << "\n" << r.out << r.err;
    pid_t helper = atoi(r.out.c_str() + at + 7);
    EXPECT_TRUE(process_ended(helper)) << c.how << ": helper " << helper;
    if (!process_ended(helper))
      kill(helper, SIGKILL);
  }
}
