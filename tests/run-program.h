// run-program: runs a built program by its explicit path in a child process
// and captures its exit status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

#include "scratch-dir.h" // ScratchDir, once declared here

// The path of program NAME in the build tree's bin/ directory.
std::string program_path(const char *name);
// The path of the test-only helper program NAME built beside the tests.
std::string helper_path(const char *name);

enum StreamSetup {
  STREAM_PIPE,     // captured (stdout, stderr) or fed from `input` (stdin)
  STREAM_CLOSED,   // the descriptor is not open in the child
  STREAM_DEV_FULL, // /dev/full, where every write fails with ENOSPC
  STREAM_DEV_NULL, // /dev/null
  STREAM_TTY,      // a pseudo-terminal (stdin only)
};

struct RunOptions {
  std::string input; // fed to standard input with STREAM_PIPE
  StreamSetup in = STREAM_DEV_NULL;
  StreamSetup out = STREAM_PIPE;
  StreamSetup err = STREAM_PIPE;
  std::string cwd;              // empty: the test's own
  std::vector<std::string> env; // NAME=VALUE added to (or replacing)
                                // LC_ALL=C and PATH
  bool as_nobody = false;       // through setpriv as uid and gid 65534
  bool ignore_sigchld = false;  // SIGCHLD ignored, as an invoker may leave it
  size_t stack_limit = 0;       // the soft stack limit in bytes; 0: unchanged
};

struct RunResult {
  int status = -1; // the exit status, or 128 + the signal that ended it
  std::string out, err;
  std::string command; // the command line, for failure messages
};

// Runs PATH with ARGV (ARGV[0] is the name the program sees).
RunResult run_program(const std::string &path,
                      const std::vector<std::string> &argv,
                      const RunOptions &options = {});

// True when the tests run as the super-user.
bool running_as_root();

// Why a pseudo-terminal (STREAM_TTY) cannot be had here, as in a chroot
// without /dev/pts, or "" when it can.
std::string terminal_unavailable();

// The path of a copy of the file PATH that every user can read and run,
// made once per test process in a scratch directory of its own.  A run as
// uid 65534 reaches nothing through the build tree, which may lie under a
// directory only its owner enters (a clone in /root or under mktemp -d):
// run_program starts such a run from this copy of the program, with copies
// of the build's preload libraries, and the program names itself by it.
// A path that is such a copy already is its own copy.
std::string copy_for_other_users(const std::string &path);
