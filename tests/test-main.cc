// test-main: the main of both test programs.  Before the tests run, every
// process that a test forks from then on is made to die with the process
// that forked it: a watcher or an attacker left running by a test that
// failed, crashed or was killed at its time limit would otherwise go on
// for ever and hold ctest's pipe open, so that ctest waits with it.

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child-output.h"

namespace {

// The process that forks, noted before each fork.
pid_t forking_process;

void note_forking_process() {
  forking_process = getpid();
}

void die_with_forking_process() {
  if (!die_with_parent(forking_process))
    _exit(127);
}

} // namespace

int main(int argc, char **argv) {
  // A test program has one thread when it forks (threads of a test only
  // copy or change files), so the parent that the signal watches is the
  // process itself.
  if (pthread_atfork(note_forking_process, nullptr, die_with_forking_process) !=
      0)
    abort();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
