// test-main: the main of both test programs.  It runs the tests in a child
// process and stays beside it as its keeper, a subreaper: every process
// that a test starts and leaves behind (the watcher or attacker of a test
// that failed or crashed, one that became another user, one whose parent
// went first) is reparented to the keeper and ended once the tests'
// process has ended, however that ended; the keeper then ends as the tests'
// process did.  Without it such a process runs on for ever and holds
// ctest's pipe, and ctest waits with it.  At the time limit ctest ends the
// keeper with everything beneath it.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// The child that runs the tests; 0 until it is started.
pid_t tests_process;

// The signals that end a run from outside (an interrupted make check):
// passed on to the tests' process, which ends by them as it would have.
const int passed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void pass_on(int signal_number) {
  if (tests_process > 0)
    kill(tests_process, signal_number);
}

// The parent of process PID, or 0 when it cannot be read (it has gone).
pid_t parent_of(const char *pid) {
  char path[300], line[512];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  FILE *f = fopen(path, "re");
  if (!f)
    return 0;
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  // "PID (NAME) STATE PARENT ...", where NAME may hold anything.
  const char *end = strrchr(line, ')');
  char state;
  int parent;
  return end && sscanf(end + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// Kills every child of this process and reaps them until none is left.  A
// child's own children come here as it dies, before it can be reaped, so
// each round finds those that the last one left.
void end_leftovers() {
  for (;;) {
    if (DIR *proc = opendir("/proc")) {
      while (dirent *e = readdir(proc))
        if (parent_of(e->d_name) == getpid())
          kill(atoi(e->d_name), SIGKILL);
      closedir(proc);
    }
    if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD)
      return;
  }
}

} // namespace

int main(int argc, char **argv) {
  struct sigaction pass = {};
  pass.sa_handler = pass_on;
  pass.sa_flags = SA_RESTART;
  for (int s : passed_signals)
    sigaction(s, &pass, nullptr);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    abort();
  tests_process = fork();
  if (tests_process < 0)
    abort();
  if (tests_process == 0) {
    for (int s : passed_signals)
      signal(s, SIG_DFL);
    // Should the keeper be killed outright, the tests go with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  int status;
  while (waitpid(tests_process, &status, 0) < 0)
    if (errno != EINTR)
      abort();
  end_leftovers();
  if (WIFEXITED(status))
    _exit(WEXITSTATUS(status));
  // Ended by a signal: the same signal ends the keeper, so that ctest
  // reports the crash as the tests' process met it.
  int signal_number = WTERMSIG(status);
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}
