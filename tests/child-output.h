// child-output: running a piece of a unit test in a forked child named
// "prog", to see byte for byte what it writes to standard error and how the
// child ends (a diagnostic that exits or aborts ends only the child).
#pragma once

#include <functional>
#include <optional>
#include <string>

struct ChildOutput {
  int status = -1;      // the exit status, or 128 + the signal that ended it
  std::string err;      // everything written to standard error
  std::string out;      // everything written to standard output
  std::string report;   // what the child wrote to its report descriptor
  int wait_status = -1; // the status as waitpid gave it
};

// The status of a child that was to run as uid 65534 and could not.
inline constexpr int child_cannot_drop_status = 77;

// How a child of run_in_child starts, beside its captured streams.
struct ChildStart {
  // The name its diagnostics begin with.
  const char *program = "prog";
  // Entered first when not empty; a child that cannot says so on standard
  // error and ends with 125.
  std::string cwd;
  // Standard input reads exactly these bytes; when unset it is left as is.
  std::optional<std::string> input;
  // Becomes uid and gid 65534 (drop_privileges) last before BODY, and ends
  // with child_cannot_drop_status when that fails.
  bool as_nobody = false;
};

// Runs BODY in a child whose program name is "prog"; the child exits 0 when
// BODY returns.  Failed expectations inside BODY fail the child with 125.
ChildOutput run_in_child(const std::function<void()> &body);

// Runs BODY in a child started as START, its standard output and error
// captured; BODY is given a descriptor whose contents come back as `report`
// (its own children share it), and the child exits with BODY's result, or
// 125 when an expectation inside BODY failed.  BODY may change its
// directory, umask, identity, limits and standard streams freely.
ChildOutput run_in_child(const ChildStart &start,
                         const std::function<int(int report_fd)> &body);

// Runs WORK in a child (as uid 65534 when AS_NOBODY) and returns the text
// it produced, or "child failed with ..." and how the child ended.
std::string child_text(const std::function<std::string()> &work,
                       bool as_nobody = false);

// In a forked child: becomes uid and gid 65534 with no supplementary
// groups; false when a step fails (an ordinary user cannot).
bool drop_privileges();
// "exit N", "signal N" or "other N" for a status from waitpid.
std::string describe_wait(int status);
