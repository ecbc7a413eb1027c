// fault-child: running a unit test again in a child process that has the
// fault injector (fault-inject.c) preloaded, and steering the injector from
// inside that test.
//
// A test that needs the injector starts with RUN_UNDER_FAULT_INJECTOR():
// in the normal run this re-executes the test binary for just this test
// with LD_PRELOAD set, fails when the child fails (its output shown) or
// skips when it skipped, and returns; in the child it does nothing and the
// body runs, setting rules with FaultRules just around the call it tests.
// Program tests pass fault_injector_env() to run_program instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// NAME=VALUE settings that preload the injector into a program; in a
// sanitizer build the sanitizer runtime is preloaded before it.
std::vector<std::string> fault_injector_env();

enum FaultRerun {
  FAULT_CHILD_SIDE,     // this is the child: run the body
  FAULT_PARENT_DONE,    // the child ran; its failure, if any, is recorded
  FAULT_PARENT_SKIPPED, // the child skipped the test; *SKIP_REASON says why
};

// Runs the current test again in a child with the injector preloaded and
// ENV (NAME=VALUE) added, unless this is that child already.
FaultRerun rerun_under_fault_injector(const std::vector<std::string> &env,
                                      std::string *skip_reason);

#define RUN_UNDER_FAULT_INJECTOR(...)                                          \
  do {                                                                         \
    std::string fault_skip_reason_;                                            \
    switch (rerun_under_fault_injector({__VA_ARGS__}, &fault_skip_reason_)) {  \
    case FAULT_CHILD_SIDE:                                                     \
      break;                                                                   \
    case FAULT_PARENT_DONE:                                                    \
      return;                                                                  \
    case FAULT_PARENT_SKIPPED:                                                 \
      GTEST_SKIP() << fault_skip_reason_;                                      \
    }                                                                          \
  } while (0)

// The rule that makes the kernel refuse to clone data (FICLONE), as on a
// file system that shares no extents.  A test of the reads, writes or
// extent map of a copy adds it: where the scratch directory's file system
// clones (btrfs, xfs), the copy would make none of them.
inline constexpr const char *refuse_clones =
    "ioctl:1+:EOPNOTSUPP:request=0x40049409";

// Sets the injector's rules (FENWOOD_FAULTS) for the object's lifetime; the
// counts start from 0 at construction.
struct FaultRules {
  explicit FaultRules(const std::string &rules);
  ~FaultRules();
  FaultRules(const FaultRules &) = delete;
  FaultRules &operator=(const FaultRules &) = delete;
};

// Traces the calls named in CALLS (comma-separated) into the file PATH for
// the object's lifetime.
struct FaultLog {
  std::string path;
  FaultLog(const std::string &path, const char *calls);
  ~FaultLog();
  FaultLog(const FaultLog &) = delete;
  FaultLog &operator=(const FaultLog &) = delete;
  // The lines logged so far that begin with PREFIX, without their newlines.
  std::vector<std::string> lines(const std::string &prefix = "") const;
};

// Answers FS_IOC_FIEMAP from the crafted list TEXT (format in
// fault-inject.c), written to a new file named from PATH, for the object's
// lifetime, for descriptors whose name
// ends with ONLY_PATH when it is not empty.
struct FakeExtentMap {
  FakeExtentMap(const std::string &path, const std::string &text,
                const std::string &only_path = "");
  ~FakeExtentMap();
  FakeExtentMap(const FakeExtentMap &) = delete;
  FakeExtentMap &operator=(const FakeExtentMap &) = delete;
};

// The test's end of the injector's hold rules (hold, hold-after): a socket
// that a program held at a call reports to, for as long as the object
// lives.  Give the program env(); wait_for_hold tells when it stands still
// at the call, and release lets it go on.
class FaultHold {
public:
  FaultHold();
  ~FaultHold();
  FaultHold(const FaultHold &) = delete;
  FaultHold &operator=(const FaultHold &) = delete;
  // FENWOOD_HOLD_SOCKET=NAME, for the program's environment.
  std::string env() const;
  // Waits until the program is held: true with *LINE its report ("held
  // CALL path=TEXT before"), or false once ENDED_FD (a descriptor that
  // becomes readable when the program has ended) says it ended first.  The
  // program stays held until release.
  bool wait_for_hold(int ended_fd, std::string *line);
  void release();
  // The process held now (its credentials on the connection), or -1.
  pid_t held_process() const;

private:
  std::string name_;
  int listening_ = -1;
  int held_ = -1;
};

// The TEXT of the field "path=TEXT" of a held program's report; empty when
// it has none.
std::string held_path(const std::string &line);
