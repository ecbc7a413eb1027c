/*
 * Drives the savewd calls and run_for_each_operand against real directories, and checks result,
 * errno, phase, working directory and open descriptors. Plain cases sit in tables that one test
 * body walks. Tests that give up root, fork, use up descriptors or close the standard ones run
 * their body through run_in_child; it writes a text report, which the test compares as a whole.
 * Where savewd_chdir forks, parent and child both return from the same call, so the code compares
 * getpid() with a value taken earlier to know which one it is. The child must then end inside
 * savewd_restore or by _exit, or it would go on to run the parent's half.
 */
#include "savewd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "private-dir.h"
#include "test-files.h"

namespace {

// Owner given to directories that the process must still control after it has dropped root, as
// when it changes their mode.
const uid_t nobody_id = 65534;

// Indexed by the numeric value of the phase, so the order must follow WorkingDirPhase.
const char *const phase_names[] = {"UNSAVED", "FD_SAVED", "FD_MOVED",
                                   "CHILD",   "FAILED",   "FINISHED"};

// The conversion to unsigned lets one comparison cover both ends: -1 becomes a huge number and
// gives "?", just as 6 does.
const char *phase_name(WorkingDirPhase phase) {
  unsigned p = phase;
  return p < 6 ? phase_names[p] : "?";
}

// Writes straight to the descriptor, with no stdio buffer that a fork could duplicate. The result
// is dropped on purpose: a short or failed write shows up as a mismatch in the report that the
// test compares.
void put(int fd, const std::string &text) {
  (void)!write(fd, text.data(), text.size());
}

// In a child: becomes uid and gid 65534 when running as root (root reads
// any directory); an ordinary user stays as is.
bool become_ordinary_user() {
  // An ordinary user passes without a call to drop_privileges, so false means that a root process
  // failed to drop.
  return geteuid() != 0 || drop_privileges();
}

// True when the child ended because it could not become uid 65534.
bool could_not_drop(const ChildOutput &r) {
  return describe_wait(r.wait_status) ==
         "exit " + std::to_string(child_cannot_drop_status);
}

// Asserted expressions hold characters that are special in a regular expression: "wd->val.child ==
// 0" becomes "wd->val\.child == 0", and the parentheses and star of an expanded errno are escaped
// too.
std::string regex_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (strchr(".[]()*+?{}|^$\\", c))
      out += '\\';
    out += c;
  }
  return out;
}

// The assertion report of the C library for a failure in FUNCTION.
std::string assertion_report(const char *function, const char *text) {
  // The line number is left as a pattern, so savewd.cc can be edited freely. The anchors at both
  // ends require this message to be all that the dying process prints on standard error.
  return "^" + regex_escape(program_invocation_short_name) +
         ": lib/savewd\\.cc:[0-9]+: " + function + ": Assertion `" +
         regex_escape(text) + "' failed\\.\n$";
}

// A private directory that the test works in (private-dir.h); standard
// input is given back afterwards too.
class WorkDirTest : public StdinKeepingDirTest {
public:
  WorkDirTest() : StdinKeepingDirTest("savewd-test", 022) {}

  // The ASSERT macros return from this helper but not from the test that called it; a failure here
  // is recorded and the test runs on.
  void make_dir(const std::string &name, mode_t mode = 0755,
                bool for_nobody = false) {
    ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name << strerror(errno);
    // mkdir masks the mode with the umask; chmod sets the exact bits, which the tests with 0311 or
    // 0711 depend on.
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
    // Without root the caller already owns the new directory, and chown to another user would be
    // refused.
    if (for_nobody && geteuid() == 0) {
      ASSERT_EQ(chown(path(name).c_str(), nobody_id, nobody_id), 0) << name;
    }
  }

  // "@x" stands for the absolute name of x in the private directory.
  std::vector<std::string>
  operand_names(const std::vector<const char *> &operands) const {
    // The returned strings own the bytes. Callers build an argv of pointers into them, so the
    // vector must outlive the run and stay unchanged during it.
    std::vector<std::string> names;
    for (const char *o : operands)
      names.push_back(o[0] == '@' ? path(o + 1) : o);
    return names;
  }

  // Inverse of the "@x" notation. The slash after the root is part of the comparison: with root
  // "/t/w", "/t/w/x" becomes "@x" while "/t/wide" stays as it is.
  std::string label(const std::string &name) const {
    if (name.compare(0, root.size() + 1, root + "/") == 0)
      return "@" + name.substr(root.size() + 1);
    return name;
  }
};

// The three empty classes share one set-up and differ in the suite name under which their tests
// are listed and filtered.
class SavewdChdir : public WorkDirTest {};
class SavewdRestore : public WorkDirTest {};
class RunForEachOperand : public WorkDirTest {};

// One call on a fresh record and the state expected after it. The directory in cwd is written
// relative to the private directory, which itself is ".".
struct ChdirCase {
  const char *dir;
  int options;
  bool want_open_result;
  int result, error; // error: errno when result is -1
  const char *cwd;   // afterwards
  WorkingDirPhase phase;
};

// The phase column tells how far a call got. WD_FD_MOVED means saved and changed, WD_FD_SAVED
// means the start was saved but the change failed, and WD_UNSAVED means the call ended before
// saving, either because an open failed or because an open was all that was asked.
const ChdirCase chdir_cases[] = {
    {"a", 0, false, 0, 0, "a", WD_FD_MOVED},
    {"a", 0, true, 0, 0, "a", WD_FD_MOVED},
    {"a/b", WD_CHDIR_NOFOLLOW, false, 0, 0, "a/b", WD_FD_MOVED},
    {"link", 0, false, 0, 0, "a", WD_FD_MOVED},
    {"link", WD_CHDIR_NOFOLLOW, false, -1, ENOTDIR, ".", WD_UNSAVED},
    // Entered by name: the start is saved before the attempt.
    {"missing", 0, false, -1, ENOENT, ".", WD_FD_SAVED},
    // The open fails first, so nothing is saved.
    {"missing", 0, true, -1, ENOENT, ".", WD_UNSAVED},
    {"file", 0, true, -1, ENOTDIR, ".", WD_UNSAVED},
    {"file", WD_CHDIR_NOFOLLOW, false, -1, ENOTDIR, ".", WD_UNSAVED},
    {"a", WD_CHDIR_OPEN_ONLY, true, 0, 0, ".", WD_UNSAVED},
    {"a", WD_CHDIR_OPEN_ONLY | WD_CHDIR_NOFOLLOW, false, 0, 0, ".", WD_UNSAVED},
    // Without an open there is nothing to use instead of the change.
    {"a", WD_CHDIR_OPEN_ONLY, false, 0, 0, "a", WD_FD_MOVED},
    {"missing", WD_CHDIR_OPEN_ONLY, true, -1, ENOENT, ".", WD_UNSAVED},
    {"a", WD_CHDIR_MUST_READ, true, 0, 0, "a", WD_FD_MOVED},
};

TEST_F(SavewdChdir, EntersOpensAndRestores) {
  make_dir("a");
  make_dir("a/b");
  // The target is relative, and the cases that enter through the link expect to be in "a": the
  // directory reached is reported, not the name used.
  ASSERT_EQ(symlink("a", "link"), 0);
  int fd = open("file", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);

  for (const ChdirCase &c : chdir_cases) {
    std::string what = std::string(c.dir) + " options " +
                       std::to_string(c.options) +
                       (c.want_open_result ? " with open result" : "");
    // Counted afresh for each case, so a leak is reported against the case that caused it.
    int fds_before = count_open_fds();
    WorkingDirSave wd;
    // -7 is neither a descriptor nor the -1 of a failed open, so a call that leaves the array
    // untouched is noticed.
    int open_result[2] = {-7, -7};
    errno = 0;
    int r = savewd_chdir(&wd, c.dir, c.options,
                         c.want_open_result ? open_result : nullptr);
    // Copied at once, because the expectations and the strings built below may change errno.
    int e = errno;
    EXPECT_EQ(r, c.result) << what;
    if (c.result == -1) {
      EXPECT_EQ(e, c.error) << what << ": " << strerror(e);
    }
    EXPECT_EQ(where(), c.cwd) << what;
    EXPECT_STREQ(phase_name(wd.phase), phase_name(c.phase)) << what;
    // In these two phases dir_fd is the union member in use; reading it in another phase would
    // take an error code or a process ID for a descriptor.
    if (wd.phase == WD_FD_SAVED || wd.phase == WD_FD_MOVED) {
      struct stat saved, start;
      ASSERT_EQ(fstat(wd.val.dir_fd, &saved), 0) << what;
      ASSERT_EQ(stat(root.c_str(), &start), 0) << what;
      EXPECT_EQ(saved.st_ino, start.st_ino) << what;
    }
    if (c.want_open_result) {
      if (c.result == 0) {
        struct stat opened, named;
        // 0, 1 and 2 are refused even for a successful open, since the descriptors are to stay
        // clear of the standard streams.
        ASSERT_GE(open_result[0], 3) << what;
        ASSERT_EQ(fstat(open_result[0], &opened), 0) << what;
        ASSERT_EQ(stat(path(c.dir).c_str(), &named), 0) << what;
        EXPECT_EQ(opened.st_ino, named.st_ino) << what;
        EXPECT_EQ(opened.st_dev, named.st_dev) << what;
        // The caller owns this descriptor; it must be closed before the count below or it would
        // look like a leak.
        EXPECT_EQ(close(open_result[0]), 0) << what;
      } else {
        EXPECT_EQ(open_result[0], -1) << what;
        EXPECT_EQ(open_result[1], c.error) << what;
      }
    }
    EXPECT_EQ(savewd_restore(&wd, 0), 0) << what;
    EXPECT_EQ(where(), ".") << what;
    savewd_finish(&wd);
    EXPECT_EQ(wd.phase, WD_FINISHED) << what;
    EXPECT_EQ(count_open_fds(), fds_before) << what << ": a descriptor leaked";
    // A case whose restore failed would leave the process elsewhere, and the relative names of the
    // next case would then miss.
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
}

TEST_F(SavewdChdir, OnceFinishedNothingIsSavedOrRestored) {
  make_dir("a");
  make_dir("a/b");
  WorkingDirSave wd;
  // Finishing a record on which nothing was done is allowed and puts it in its final phase before
  // the first change.
  savewd_finish(&wd);
  int fds_before = count_open_fds();
  EXPECT_EQ(savewd_chdir(&wd, "a", 0, nullptr), 0);
  // The name "b" is found because the first change was kept: it is looked up from "a", not from
  // the start.
  EXPECT_EQ(savewd_chdir(&wd, "b", WD_CHDIR_NOFOLLOW, nullptr), 0);
  EXPECT_EQ(where(), "a/b");
  EXPECT_EQ(wd.phase, WD_FINISHED);
  EXPECT_EQ(count_open_fds(), fds_before);
}

// The second call finds the record in WD_FD_MOVED and must leave dir_fd alone. Saving again would
// record "a", and the restore would end there. After a restore the phase is back at WD_FD_SAVED,
// so the same descriptor can serve further changes.
TEST_F(SavewdChdir, SecondChangeKeepsTheFirstStart) {
  make_dir("a");
  make_dir("a/b");
  WorkingDirSave wd;
  ASSERT_EQ(savewd_chdir(&wd, "a", 0, nullptr), 0);
  ASSERT_EQ(savewd_chdir(&wd, "b", 0, nullptr), 0);
  EXPECT_EQ(where(), "a/b");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  EXPECT_EQ(where(), ".");
  EXPECT_EQ(wd.phase, WD_FD_SAVED);
  EXPECT_EQ(savewd_restore(&wd, 0), 0); // nothing moved since
  EXPECT_EQ(where(), ".");
  savewd_finish(&wd);
}

TEST_F(SavewdChdir, DescriptorsAvoidClosedStandardInput) {
  make_dir("a");
  // With 0 free, a plain open would return 0, the lowest unused number, so both descriptors below
  // have to be moved up.
  ASSERT_EQ(close(STDIN_FILENO), 0); // TearDown puts it back
  WorkingDirSave wd;
  int open_result[2];
  ASSERT_EQ(savewd_chdir(&wd, "a", 0, open_result), 0);
  EXPECT_GE(open_result[0], 3);
  ASSERT_EQ(wd.phase, WD_FD_MOVED);
  EXPECT_GE(wd.val.dir_fd, 3);
  // Moving a descriptor up must also close the low one, or the program would find the directory on
  // its standard input.
  EXPECT_FALSE(fd_is_open(STDIN_FILENO)) << "the low descriptor stayed open";
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  savewd_finish(&wd);
  close(open_result[0]);
}

// Without read permission on a directory (as uid 65534 when run as root).
TEST_F(SavewdChdir, UnreadableDirectory) {
  // As root the directory stays owned by root, and uid 65534 gets the last digit of 0711, search
  // without read. An ordinary user owns the directory, so there the first digit of 0311 must lack
  // the read bit.
  make_dir("locked", geteuid() == 0 ? 0711 : 0311);
  // Root cannot be regained after the drop, so it happens in a process of its own; the value
  // returned by the lambda is its exit status.
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    if (!become_ordinary_user())
      return child_cannot_drop_status;
    std::ostringstream s;
    WorkingDirSave wd;
    int open_result[2];
    errno = 0;
    int got = savewd_chdir(&wd, "locked", WD_CHDIR_MUST_READ, open_result);
    s << "must-read: " << got << " " << strerror(errno) << " ["
      << open_result[0] << " " << strerror(open_result[1]) << "] "
      << phase_name(wd.phase) << " " << where() << "\n";
    // Same record and directory, without the must-read bit: the open still fails and open_result
    // says so, but search permission is enough to enter by name, so the call succeeds.
    got = savewd_chdir(&wd, "locked", 0, open_result);
    s << "by name: " << got << " [" << open_result[0] << " "
      << strerror(open_result[1]) << "] " << phase_name(wd.phase) << " "
      << where() << "\n";
    got = savewd_restore(&wd, 0);
    s << "restore: " << got << " " << where() << "\n";
    savewd_finish(&wd);
    put(out, s.str());
    return 0;
  });
  if (could_not_drop(r))
    GTEST_SKIP() << "cannot become uid 65534 here";
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "must-read: -1 Permission denied [-1 Permission denied] "
                      "UNSAVED .\n"
                      "by name: 0 [-1 Permission denied] FD_MOVED locked\n"
                      "restore: 0 .\n");
}

// A starting directory that can be searched but not read makes a child do
// the change, while the parent stays; the parent gets the child's status.
TEST_F(SavewdChdir, UnreadableStartForksAChild) {
  // Opening "." needs read permission, which the process will lack here, so the start cannot be
  // held by a descriptor.
  make_dir("start", geteuid() == 0 ? 0711 : 0311);
  make_dir("start/a", 0755, true);
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    if (!become_ordinary_user())
      return child_cannot_drop_status;
    if (chdir("start") != 0)
      return 1;
    std::ostringstream s;
    // Taken before the fork; afterwards the child's getpid() differs from it.
    pid_t me = getpid();
    WorkingDirSave wd;
    // Returns twice: 0 in the child, which is now in start/a, and -2 in the parent, which has not
    // moved.
    int got = savewd_chdir(&wd, "a", 0, nullptr);
    if (getpid() != me) {
      // The child: it alone moved.  Its report goes out before it ends.
      put(out, std::string("child: ") + std::to_string(got) + " " +
                   phase_name(wd.phase) + " " + std::to_string(wd.val.child) +
                   " " + where() + "\n");
      (void)savewd_restore(&wd, 42);
      put(out, "child: restore returned\n");
      // Reached if savewd_restore came back in the child; ending here keeps the child out of the
      // parent's code.
      _exit(99);
    }
    // The ID differs from run to run, so the report has 1 for a positive one.
    s << "parent: " << got << " " << phase_name(wd.phase) << " "
      << (wd.val.child > 0) << " " << where() << "\n";
    // The 0 passed here plays no part in the parent: the result is the 42 the child ended with.
    // The child field becomes -1, which marks it as collected.
    got = savewd_restore(&wd, 0);
    s << "parent: restore " << got << " " << phase_name(wd.phase) << " "
      << wd.val.child << " " << where() << "\n";
    // With no child left to wait for, the call returns 0 instead of waiting again.
    got = savewd_restore(&wd, 0);
    s << "parent: again " << got << "\n";
    savewd_finish(&wd);
    // Written after the wait, by which time the child has ended, so the child's line comes first
    // in the report.
    put(out, s.str());
    return 0;
  });
  if (could_not_drop(r))
    GTEST_SKIP() << "cannot become uid 65534 here";
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "child: 0 CHILD 0 start/a\n"
                      "parent: -2 CHILD 1 start\n"
                      "parent: restore 42 CHILD -1 start\n"
                      "parent: again 0\n");
}

// The calls are lambdas without captures, which convert to plain function pointers. The text is
// the asserted expression as it appears in the message, after macro expansion.
struct DeathCase {
  const char *what;
  void (*call)();
  const char *function, *text;
};

const DeathCase death_cases[] = {
    {"chdir with a phase out of range",
     [] {
       WorkingDirSave wd;
       // One past WD_FINISHED, which is 5, so no known phase matches.
       wd.phase = static_cast<WorkingDirPhase>(6);
       (void)savewd_chdir(&wd, ".", 0, nullptr);
     },
     "savewd_save", "0"},
    {"chdir in a parent whose child runs",
     [] {
       WorkingDirSave wd;
       wd.phase = WD_CHILD;
       // A positive ID stands for a running child; using the process's own avoids a real fork.
       wd.val.child = getpid();
       (void)savewd_chdir(&wd, ".", 0, nullptr);
     },
     "savewd_chdir", "wd->val.child == 0"},
    {"restore of a finished record",
     [] {
       WorkingDirSave wd;
       savewd_finish(&wd);
       (void)savewd_restore(&wd, 0);
     },
     "savewd_restore", "0"},
    {"restore with a phase out of range",
     [] {
       WorkingDirSave wd;
       wd.phase = static_cast<WorkingDirPhase>(9);
       (void)savewd_restore(&wd, 0);
     },
     "savewd_restore", "0"},
    {"restore waiting for a process that is not a child",
     [] {
       WorkingDirSave wd;
       wd.phase = WD_CHILD;
       // A process is not its own child, so waitpid fails with ECHILD, while the assertion accepts
       // EINTR alone. The expected text shows errno and EINTR already expanded by the
       // preprocessor.
       wd.val.child = getpid();
       (void)savewd_restore(&wd, 0);
     },
     "savewd_restore", "(*__errno_location ()) == 4"},
    {"finish in a child",
     [] {
       WorkingDirSave wd;
       wd.phase = WD_CHILD;
       // 0 marks the record as seen inside the child, which is meant to end through savewd_restore
       // instead.
       wd.val.child = 0;
       savewd_finish(&wd);
     },
     "savewd_finish", "wd->val.child < 0"},
    {"finish while a child runs",
     [] {
       WorkingDirSave wd;
       wd.phase = WD_CHILD;
       wd.val.child = getpid();
       savewd_finish(&wd);
     },
     "savewd_finish", "wd->val.child < 0"},
    {"finish twice",
     [] {
       WorkingDirSave wd;
       savewd_finish(&wd);
       savewd_finish(&wd);
     },
     "savewd_finish", "0"},
    {"finish with a phase out of range",
     [] {
       WorkingDirSave wd;
       wd.phase = static_cast<WorkingDirPhase>(6);
       savewd_finish(&wd);
     },
     "savewd_finish", "0"},
};

// EXPECT_DEATH runs the call in a separate process, so the abort does not end the test program.
// The suite name ends in DeathTest, which makes googletest run it ahead of ordinary suites.
TEST(SavewdDeathTest, BrokenInvariantsAssert) {
  for (const DeathCase &c : death_cases)
    EXPECT_DEATH(c.call(), assertion_report(c.function, c.text)) << c.what;
}

// A record that names no child yet forks at the next change: the state after
// an earlier child was collected.
void put_in_child_phase(WorkingDirSave *wd) {
  // Lets a test reach the fork from a readable directory, without a change of user.
  wd->phase = WD_CHILD;
  wd->val.child = -1;
}

// Three processes take part: the test, the one made by EXPECT_EXIT and its child from
// savewd_chdir. The child kills itself with SIGUSR1, the middle one must then die of the same
// signal inside savewd_restore, and the test sees that. If the child survives it exits with 3,
// which leaves the middle one to exit with 4.
TEST(SavewdDeathTest, ChildKilledBySignalIsRaisedInParent) {
  EXPECT_EXIT(
      {
        WorkingDirSave wd;
        put_in_child_phase(&wd);
        int r = savewd_chdir(&wd, ".", 0, nullptr);
        if (r == 0) {
          signal(SIGUSR1, SIG_DFL);
          raise(SIGUSR1);
          _exit(3);
        }
        (void)savewd_restore(&wd, 0);
        _exit(4); // the parent survived its child's signal
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

// Changed by the handlers in processes started by run_in_child, so each of those counts from 0 in
// its own copy.
volatile sig_atomic_t signal_count;
// Write end of the pipe on which the child blocks; it must be set before the timer that runs
// wake_child is started.
int wake_child_fd = -1;

void count_signal(int) {
  signal_count = signal_count + 1;
}
// Closing the last write end gives the waiting child an end of file. close may be called from a
// signal handler.
void wake_child(int) {
  signal_count = signal_count + 1;
  close(wake_child_fd);
}

// Uses one record for two children in turn. The first exits with 200, which passes through
// unchanged; the second dies of a signal that the parent catches.
TEST_F(SavewdRestore, ChildStatusAndCaughtSignal) {
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    std::ostringstream s;
    pid_t me = getpid();
    WorkingDirSave wd;
    put_in_child_phase(&wd);
    int got = savewd_chdir(&wd, ".", 0, nullptr);
    if (getpid() != me)
      (void)savewd_restore(&wd, 200);
    s << "exit: " << got << " " << savewd_restore(&wd, 0) << "\n";

    struct sigaction action = {};
    action.sa_handler = count_signal;
    sigaction(SIGUSR1, &action, nullptr);
    got = savewd_chdir(&wd, ".", 0, nullptr);
    if (getpid() != me) {
      // The child inherits the handler across the fork; without the default action the signal
      // would be counted there and the child would exit with 0.
      signal(SIGUSR1, SIG_DFL);
      raise(SIGUSR1);
      _exit(0);
    }
    // The signal that killed the child is raised again here, so the handler runs once. As the
    // parent survives, the call returns 1 rather than a success.
    int status = savewd_restore(&wd, 0);
    // Still a failure when the signal did not end the parent.
    s << "signal: " << got << " " << status << " caught " << signal_count << " "
      << phase_name(wd.phase) << " " << wd.val.child << "\n";
    savewd_finish(&wd);
    put(out, s.str());
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "exit: -2 200\n"
                      "signal: -2 1 caught 1 CHILD -1\n");
}

// A caller that ignores SIGCHLD would have the child reaped unseen; the
// fork makes it waitable again, so its status still arrives.
TEST_F(SavewdRestore, ChildWaitedForWhenSigchldWasIgnored) {
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    // While SIGCHLD is ignored the kernel discards the status of an ended child, and waitpid would
    // fail with ECHILD instead of returning the 7.
    signal(SIGCHLD, SIG_IGN);
    pid_t me = getpid();
    WorkingDirSave wd;
    put_in_child_phase(&wd);
    int got = savewd_chdir(&wd, ".", 0, nullptr);
    if (getpid() != me)
      (void)savewd_restore(&wd, 7);
    int status = savewd_restore(&wd, 0);
    struct sigaction now;
    // Reads the action without changing it, to show that the default set for the fork is still in
    // place after the wait.
    sigaction(SIGCHLD, nullptr, &now);
    savewd_finish(&wd);
    put(out, std::to_string(got) + " " + std::to_string(status) +
                 (now.sa_handler == SIG_DFL ? " default\n" : " other\n"));
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "-2 7 default\n");
}

// A handled signal interrupts the wait; the wait goes on.
TEST_F(SavewdRestore, WaitRetriedAfterInterruption) {
  // The child blocks on a pipe until the parent's alarm handler closes the write end. The alarm
  // breaks into waitpid with EINTR, the child then ends with 5, and the repeated wait collects it:
  // the report shows status 5 and one signal.
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    int p[2];
    if (pipe(p) != 0)
      return 1;
    pid_t me = getpid();
    WorkingDirSave wd;
    put_in_child_phase(&wd);
    int got = savewd_chdir(&wd, ".", 0, nullptr);
    if (getpid() != me) {
      // The child must drop its own copy of the write end, or its read would never see the end of
      // file.
      close(p[1]);
      char c;
      while (read(p[0], &c, 1) < 0 && errno == EINTR) {
      }
      (void)savewd_restore(&wd, 5); // after the parent was interrupted
    }
    close(p[0]);
    wake_child_fd = p[1];
    struct sigaction action = {};
    action.sa_handler = wake_child; // no SA_RESTART: waitpid sees EINTR
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer = {};
    // 50 milliseconds, once: the interval part stays zero, so the timer does not repeat.
    timer.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    int status = savewd_restore(&wd, 0);
    put(out, std::to_string(got) + " " + std::to_string(status) +
                 " interrupted " + std::to_string(signal_count) + "\n");
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "-2 5 interrupted 1\n");
}

// The child's buffered output is written once, after what the parent had
// buffered before the fork.
TEST_F(SavewdRestore, ChildOutputIsWrittenOnce) {
  ChildOutput r = run_in_child(ChildStart{}, [&](int) {
    int fd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
      return 1;
    close(fd);
    // Full buffering keeps "before" in memory at the time of the fork. Had it not been flushed by
    // then, both processes would hold a copy and the file would show it twice.
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    printf("before\n");
    pid_t me = getpid();
    WorkingDirSave wd;
    put_in_child_phase(&wd);
    (void)savewd_chdir(&wd, ".", 0, nullptr);
    if (getpid() != me) {
      // Still in the child's buffer when savewd_restore is called, so the exit made there has to
      // flush it.
      printf("child\n");
      (void)savewd_restore(&wd, 0);
    }
    // Waiting first puts the child's output in the file ahead of the "after" line; the two
    // processes share one file offset.
    int status = savewd_restore(&wd, 0);
    printf("after %d\n", status);
    fflush(stdout);
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(contents_of(path("out")), "before\nchild\nafter 0\n");
}

TEST_F(SavewdRestore, ChildWriteErrorFailsTheChild) {
  ChildOutput r = run_in_child(ChildStart{}, [&](int) {
    // Writes to this device fail with ENOSPC. printf only fills the buffer, so the error comes to
    // light when the child flushes on its way out.
    int full = open("/dev/full", O_WRONLY);
    int err = open(path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (full < 0 || err < 0 || dup2(full, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0)
      return 1;
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    pid_t me = getpid();
    WorkingDirSave wd;
    put_in_child_phase(&wd);
    (void)savewd_chdir(&wd, ".", 0, nullptr);
    if (getpid() != me) {
      printf("lost\n");
      (void)savewd_restore(&wd, 0);
    }
    // The child was asked to exit with 0, but the lost output must turn that into 1. The test
    // process maps 1 to success and other values to 2.
    return savewd_restore(&wd, 0) == 1 ? 0 : 2;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(contents_of(path("err")),
            "prog: write error: No space left on device\n");
}

// Without search permission on the start the way back fails; the record
// keeps the reason.
TEST_F(SavewdRestore, WayBackBlocked) {
  // The user that the process becomes must own the directory, since chmod below is refused to
  // others.
  make_dir("start", 0755, true);
  make_dir("start/a", 0755, true);
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    if (!become_ordinary_user())
      return child_cannot_drop_status;
    if (chdir("start") != 0)
      return 1;
    std::ostringstream s;
    WorkingDirSave wd;
    int got = savewd_chdir(&wd, "a", 0, nullptr);
    int fds = count_open_fds();
    // Changing to a directory needs search permission on it even through an open descriptor, so
    // mode 0 blocks the way back. The absolute name still works because the private directory
    // itself is unchanged.
    if (chmod(path("start").c_str(), 0) != 0)
      return 1;
    errno = 0;
    // On failure the phase becomes WD_FAILED, and from then on error_code is the union member to
    // read.
    int back = savewd_restore(&wd, 0);
    s << got << " " << back << " " << strerror(errno) << " "
      << phase_name(wd.phase) << " " << strerror(wd.val.error_code) << " "
      << where() << "\n";
    errno = 0;
    // Answered from the stored error. The count is one lower than before the failure, because the
    // saved descriptor was given up with it.
    back = savewd_restore(&wd, 0);
    s << back << " " << strerror(errno) << " closed "
      << (fds - count_open_fds()) << "\n";
    savewd_finish(&wd);
    put(out, s.str());
    return 0;
  });
  if (could_not_drop(r))
    GTEST_SKIP() << "cannot become uid 65534 here";
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report,
            "0 -1 Permission denied FAILED Permission denied start/a\n"
            "-1 Permission denied closed 1\n");
}

// When "." cannot be opened for another reason the change still happens and
// the restore reports why the start was lost.
TEST_F(SavewdRestore, StartNotSavedWithoutDescriptors) {
  make_dir("a");
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    // Lowering the hard limit cannot be undone by an ordinary user, and the loop below uses up all
    // descriptors, so this is done in a process of its own.
    rlimit limit = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return 1;
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    // No streams here: the sanitizers' checks of them want descriptors.
    WorkingDirSave wd;
    // Entering by name takes no descriptor, so the change succeeds although opening "." fails with
    // EMFILE; the record keeps that error for the restore.
    int got = savewd_chdir(&wd, "a", 0, nullptr);
    std::string s = std::to_string(got) + " " + phase_name(wd.phase) + " " +
                    strerror(wd.val.error_code) + " " + where() + "\n";
    errno = 0;
    got = savewd_restore(&wd, 0);
    int e = errno;
    s += std::to_string(got) + " " + strerror(e) + "\n";
    savewd_finish(&wd);
    put(out, s);
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "0 FAILED Too many open files a\n"
                      "-1 Too many open files\n");
}

// Reaches the action through the untyped data pointer of run_for_each_operand and collects one
// line per operand.
struct TraceData {
  const WorkDirTest *test;
  std::string trace;
};

// Enters the operand and notes the record and the directory before and
// after.
int trace_action(char *operand, WorkingDirSave *wd, void *data) {
  TraceData *t = static_cast<TraceData *>(data);
  t->trace += t->test->label(operand) + " " + phase_name(wd->phase) + " " +
              t->test->where();
  int r = savewd_chdir(wd, operand, 0, nullptr);
  t->trace += " -> " + std::to_string(r) + " " + phase_name(wd->phase) + " " +
              t->test->where() + "\n";
  // Turns -1 into an exit status; the run goes on with the remaining operands and reports the
  // largest status.
  return r == 0 ? 0 : 1;
}

// A trace line reads: operand, phase and directory before the change, then result, phase and
// directory after it.
struct OperandCase {
  std::vector<const char *> operands;
  int status;
  const char *trace, *cwd;
};

// The record is finished before the last relative operand, as no later name needs the start. In
// "a", "@x", "b", the start is saved for "a", left alone for the absolute name, restored before
// "b" and then released, so "b" begins in FINISHED and the process stays in it. With no relative
// name at all the record is finished from the beginning.
const OperandCase operand_cases[] = {
    {{"a", "@x", "b"},
     0,
     "a UNSAVED . -> 0 FD_MOVED a\n"
     "@x FD_MOVED a -> 0 FD_MOVED x\n" // not restored before an absolute name
     "b FINISHED . -> 0 FINISHED b\n",
     "b"},
    {{"@x", "@y"},
     0,
     "@x FINISHED . -> 0 FINISHED x\n"
     "@y FINISHED x -> 0 FINISHED y\n",
     "y"},
    {{"a"}, 0, "a FINISHED . -> 0 FINISHED a\n", "a"},
    {{"a", "@x"},
     0,
     "a FINISHED . -> 0 FINISHED a\n"
     "@x FINISHED a -> 0 FINISHED x\n",
     "x"},
    {{"@x", "a", "b"},
     0,
     "@x UNSAVED . -> 0 FD_MOVED x\n"
     "a FD_SAVED . -> 0 FD_MOVED a\n"
     "b FINISHED . -> 0 FINISHED b\n",
     "b"},
    {{"a", "b", "c"},
     0,
     "a UNSAVED . -> 0 FD_MOVED a\n"
     "b FD_SAVED . -> 0 FD_MOVED b\n"
     "c FINISHED . -> 0 FINISHED c\n",
     "c"},
    {{"missing", "a", "@y"},
     1,
     "missing UNSAVED . -> -1 FD_SAVED .\n"
     "a FINISHED . -> 0 FINISHED a\n"
     "@y FINISHED a -> 0 FINISHED y\n",
     "y"},
    {{}, 0, "", "."},
};

TEST_F(RunForEachOperand, RelativeNamesSeeTheStart) {
  for (const char *d : {"a", "b", "c", "x", "y"})
    make_dir(d);
  for (const OperandCase &c : operand_cases) {
    std::string what;
    for (const char *o : c.operands)
      what += std::string(o) + " ";
    std::vector<std::string> names = operand_names(c.operands);
    std::vector<char *> argv;
    // Points into the strings in names, which is not resized afterwards.
    for (std::string &n : names)
      argv.push_back(n.data());
    // Ends the array as in argv; it is not included in the count passed below.
    argv.push_back(nullptr);
    TraceData data{this, ""};
    int fds_before = count_open_fds();
    int status = run_for_each_operand(static_cast<int>(names.size()),
                                      argv.data(), trace_action, &data);
    EXPECT_EQ(status, c.status) << what;
    EXPECT_EQ(data.trace, c.trace) << what;
    EXPECT_EQ(where(), c.cwd) << what;
    EXPECT_EQ(count_open_fds(), fds_before) << what << ": a descriptor leaked";
    // The run ends in the directory of its last successful change, so the next case needs the way
    // back.
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
}

struct ReportData {
  int out;
};

// Enters the operand and reports where the work was done; a parent whose
// child took the operand reports nothing.
int report_action(char *operand, WorkingDirSave *wd, void *data) {
  int out = static_cast<ReportData *>(data)->out;
  int r = savewd_chdir(wd, operand, 0, nullptr);
  // The child reports this operand itself, and its failure reaches the parent as the exit status
  // it waits for, so the parent adds nothing here.
  if (r == -2)
    return 0;
  put(out, std::string(operand) + " " + std::to_string(getpid()) + " " +
               std::to_string(r) + " " + phase_name(wd->phase) + "\n");
  return r == 0 ? 0 : 1;
}

struct UnreadableCase {
  std::vector<const char *> operands;
  const char *report; // processes as W (the caller), C1, C2, ...
  int status;
};

// In the first case C1 takes "a" and stays for "@x", which does not depend on the start. "missing"
// does, so C1 ends and the caller makes C2. "b" is the last relative name, so the caller enters it
// itself. The failure in C2 reaches the caller as status 1.
const UnreadableCase unreadable_cases[] = {
    {{"a", "@x", "missing", "b"},
     "a C1 0 CHILD\n"
     "@x C1 0 CHILD\n"
     "missing C2 -1 CHILD\n"
     "b W 0 FINISHED\n"
     "cwd start/b\n",
     1}, // the failure happened in a child
    {{"a", "b"},
     "a C1 0 CHILD\n"
     "b W 0 FINISHED\n"
     "cwd start/b\n",
     0},
    // Absolute names never need the start, so "." is never opened and no
    // child is made.
    {{"@x", "@y"},
     "@x W 0 FINISHED\n"
     "@y W 0 FINISHED\n"
     "cwd y\n",
     0},
};

// Replaces the process IDs in the second field of each line by W for the
// caller and C1, C2, ... for the others in order of appearance.
std::string label_processes(const std::string &text, pid_t caller) {
  std::map<std::string, std::string> labels;
  labels[std::to_string(caller)] = "W";
  std::istringstream in(text);
  std::string line, out;
  int children = 0;
  while (std::getline(in, line)) {
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    // Lines without a second space, and the closing "cwd" line, hold no process ID and pass
    // through unchanged.
    if (b != std::string::npos && line.compare(0, 4, "cwd ") != 0) {
      std::string pid = line.substr(a + 1, b - a - 1);
      // Asked before the lookup below, because operator[] would insert an empty label for an
      // unknown ID.
      if (!labels.count(pid))
        labels[pid] = "C" + std::to_string(++children);
      line = line.substr(0, a + 1) + labels[pid] + line.substr(b);
    }
    out += line + "\n";
  }
  return out;
}

TEST_F(RunForEachOperand, UnreadableStartHandledByChildren) {
  // Unlike the directories below, this one is not handed over: when run as root, uid 65534 must
  // not own it and so can search it but not read it.
  make_dir("start", geteuid() == 0 ? 0711 : 0311);
  for (const char *d : {"start/a", "start/b", "x", "y"})
    make_dir(d, 0755, true);
  for (const UnreadableCase &c : unreadable_cases) {
    std::string what;
    for (const char *o : c.operands)
      what += std::string(o) + " ";
    std::vector<std::string> names = operand_names(c.operands);
    pid_t caller = -1;
    // Brings back the ID of the process that run_in_child starts, which label_processes needs to
    // tell the caller from its children.
    int pid_pipe[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
      close(pid_pipe[0]);
      pid_t me = getpid();
      // Sent before any early return, so the test can read the ID even when the process cannot
      // drop root. The few bytes fit in the pipe, so the write does not wait for a reader.
      put(pid_pipe[1], std::string(reinterpret_cast<char *>(&me), sizeof me));
      close(pid_pipe[1]);
      if (!become_ordinary_user())
        return child_cannot_drop_status;
      if (chdir("start") != 0)
        return 100;
      std::vector<char *> argv;
      for (std::string &n : names)
        argv.push_back(n.data());
      ReportData data{out};
      int status = run_for_each_operand(static_cast<int>(names.size()),
                                        argv.data(), report_action, &data);
      if (getpid() != me)
        _exit(101); // a child must end inside the run
      put(out, "cwd " + where() + "\n");
      return status;
    });
    // With this copy open, the read below would block forever if nothing had been written.
    close(pid_pipe[1]);
    ASSERT_EQ(read(pid_pipe[0], &caller, sizeof caller),
              static_cast<ssize_t>(sizeof caller));
    close(pid_pipe[0]);
    if (could_not_drop(r))
      GTEST_SKIP() << "cannot become uid 65534 here";
    std::string text = r.report;
    // Absolute names contain the private directory, which the expected text writes as "@".
    // Searching for the name with a space after it avoids a match inside a longer name, and the
    // loop ends because the replacement no longer contains it.
    for (const std::string &n : names)
      if (n[0] == '/') {
        std::string l = label(n);
        for (size_t at; (at = text.find(n + " ")) != std::string::npos;)
          text.replace(at, n.size(), l);
      }
    EXPECT_EQ(describe_wait(r.wait_status), "exit " + std::to_string(c.status))
        << what;
    EXPECT_EQ(label_processes(text, caller), c.report) << what;
  }
}

// With 0, 1 and 2 all free, a plain open could land on any of them in turn, so one step upward is
// not enough. The descriptor for the report must itself be above 2 to survive the closing.
TEST_F(SavewdChdir, AllStandardDescriptorsClosed) {
  make_dir("a");
  ChildOutput r = run_in_child(ChildStart{}, [&](int out) {
    close(0);
    close(1);
    close(2);
    std::ostringstream s;
    int fd = open_above_stdio(".", O_RDONLY, 0);
    // The digits are truth values: 1000 means the descriptor is at least 3 and that 0, 1 and 2 are
    // closed again.
    s << (fd >= 3) << fd_is_open(0) << fd_is_open(1) << fd_is_open(2);
    WorkingDirSave wd;
    int open_result[2];
    int got = savewd_chdir(&wd, "a", 0, open_result);
    // After the result 0, 11000 says that both the opened directory and the saved start are at 3
    // or above and the three low numbers are still free.
    s << " " << got << " " << (open_result[0] >= 3) << (wd.val.dir_fd >= 3)
      << fd_is_open(0) << fd_is_open(1) << fd_is_open(2) << "\n";
    put(out, s.str());
    return 0;
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 0");
  EXPECT_EQ(r.report, "1000 0 11000\n");
}

} // namespace
