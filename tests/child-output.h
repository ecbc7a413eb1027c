// child-output: running a piece of a unit test in a forked child named
// "prog", to see byte for byte what it writes to standard error and how the
// child ends (a diagnostic that exits or aborts ends only the child).
#pragma once

#include <functional>
#include <string>

struct ChildOutput {
  int status = -1; // the exit status, or 128 + the signal that ended it
  std::string err; // everything written to standard error
  std::string out; // everything written to standard output
};

// Runs BODY in a child whose program name is "prog"; the child exits 0 when
// BODY returns.  Failed expectations inside BODY fail the child with 125.
ChildOutput run_in_child(const std::function<void()> &body);

// In a forked child: becomes uid and gid 65534 with no supplementary
// groups; false when a step fails (an ordinary user cannot).
bool drop_privileges();
// "exit N", "signal N" or "other N" for a status from waitpid.
std::string describe_wait(int status);
