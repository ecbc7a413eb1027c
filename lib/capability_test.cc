/*
 * Checks has_capability in two ways: against the CapEff mask that the kernel publishes for this
 * process, and in a forked child that has switched from root to an ordinary uid.
 */
#include "capability.h"

#include <linux/capability.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The effective set as the kernel shows it in /proc/self/status.
static uint64_t effective_set() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr)
    return 0;
  char line[256];
  uint64_t set = 0;
  // The mask is hexadecimal with one bit per capability number, so the caller shifts it right by
  // the number and tests the lowest bit.
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "CapEff:", 7) == 0)
      set = strtoull(line + 7, nullptr, 16);
  fclose(f);
  return set;
}

TEST(HasCapability, AgreesWithTheKernelsAccount) {
  if (access("/proc/self/status", R_OK) != 0)
    GTEST_SKIP() << "no /proc/self/status to compare with";
  uint64_t set = effective_set();
  for (int cap : {CAP_CHOWN, CAP_FOWNER, CAP_SYS_RESOURCE, CAP_SETUID})
    EXPECT_EQ(has_capability(cap), ((set >> cap) & 1) != 0) << "cap " << cap;
}

// A process that gives up root keeps none of these.
TEST(HasCapability, AnOrdinaryUserHasNone) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to become uid 65534";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the child may no longer change it. Status 2 keeps
    // a failed switch apart from 1, a capability still held.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    _exit(has_capability(CAP_FOWNER) || has_capability(CAP_SYS_RESOURCE) ? 1
                                                                         : 0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
