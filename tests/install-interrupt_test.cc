// Black-box interruptions of install's commit: the fault injector holds
// install at each call that places the new file (the link of its dot-name,
// its close, the exchanges and renames of names, the look at the older
// backup, the removal of what is left), a signal ends it there, and the
// names must then show a committed or a rolled-back run, never a mixture;
// or the call fails, and the names must be as they were before the run.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "run-program.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

// The rule that makes the kernel refuse unnamed files as an old kernel does
// (EISDIR): the new file then gets a named temporary.
const std::string no_unnamed_files = "openat:1+:EISDIR:flags=0x410000";

const std::string old_data = "old\n", new_data = "new\n",
                  older_data = "older\n";

enum BackupKind { no_backup, simple_backup, over_older_backup };

// One way of installing over an old file.
struct Form {
  bool unnamed;          // the kernel makes unnamed files
  bool strip;            // -s: the new file is made in a private directory
  BackupKind backup;     // -b, and whether an older backup is there
  bool exchanges = true; // the file system exchanges names
};

std::vector<Form> every_form() {
  std::vector<Form> forms;
  for (bool unnamed : {true, false})
    for (bool strip : {false, true})
      for (BackupKind backup : {no_backup, simple_backup, over_older_backup})
        forms.push_back({unnamed, strip, backup});
  for (bool unnamed : {true, false})
    forms.push_back({unnamed, false, over_older_backup, false});
  return forms;
}

std::string describe(const Form &f) {
  static const char *const backups[] = {"no backup", "a simple backup",
                                        "a backup over an older one"};
  return std::string(f.unnamed ? "unnamed files" : "named temporaries") +
         (f.strip ? ", -s, " : ", ") + backups[f.backup] +
         (f.exchanges ? "" : ", no exchanges");
}

// The rules that give form F the file system it needs.
std::string rules_of(const Form &f) {
  std::string rules;
  if (!f.unnamed)
    rules += no_unnamed_files + ";";
  if (!f.exchanges)
    rules += "renameat2:1+:EINVAL:path=dst;";
  return rules;
}

// The calls that place the new file, each a rule with N for its count:
// the first count that holds nothing ends the list for that rule.
const char *const commit_calls[] = {
    "linkat:N:hold:contains=.fenwood-",
    "close:N:hold:contains=.fenwood-",
    "close:N:hold:path=/dst",
    "renameat:N:hold",
    "renameat2:N:hold",
    "renameat2:N:hold-after",
    "fstatat:N:hold:contains=.fenwood-",
    "fstatat:N:hold:path=dst",
    "unlinkat:N:hold",
};

std::string with_count(const char *rule, int n) {
  std::string text = rule;
  return text.replace(text.find(":N:"), 3, ":" + std::to_string(n) + ":");
}

// The names of D that begin with ".fenwood-".
std::vector<std::string> dot_names(const std::string &d) {
  std::vector<std::string> found;
  for (const std::string &name : directory_entries(d))
    if (name.rfind(".fenwood-", 0) == 0)
      found.push_back(name);
  return found;
}

std::string contents_or_none(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return "(none)";
  if (!S_ISREG(st.st_mode))
    return "(not a file)";
  return contents_of(path);
}

class InstallInterrupt : public testing::Test {
public:
  ScratchDir scratch;
  std::string d = scratch / "d", source = scratch / "src", dest = d + "/dst",
              backup = d + "/dst~";

  void SetUp() override { write_file(source, new_data, 0644); }

  // The destination directory as a run of form F finds it.
  void reset(const Form &f) {
    std::filesystem::remove_all(d);
    make_dir(d, 0755);
    write_file(dest, old_data, 0644);
    if (f.backup == over_older_backup)
      write_file(backup, older_data, 0644);
  }

  std::vector<std::string> args(const Form &f) const {
    std::vector<std::string> a = {"install"};
    if (f.backup != no_backup)
      a.push_back("-b");
    if (f.strip)
      a.insert(a.end(), {"-s", "--strip-program=/bin/true"});
    a.insert(a.end(), {"-m", "644", source, dest});
    return a;
  }

  // Runs install of form F under RULE; at each of its holds, the next of
  // SIGNALS is sent to it before it is let go.  *HELD gets the reports of
  // those holds; false when it was never held.
  bool run_signalled(const Form &f, const std::string &rule,
                     const std::vector<int> &signals, RunResult *result,
                     std::vector<std::string> *held) {
    FaultHold hold;
    RunOptions options;
    options.env = fault_injector_env();
    options.env.push_back("FENWOOD_FAULTS=" + rules_of(f) + rule);
    options.env.push_back(hold.env());
    int ended[2];
    if (pipe2(ended, O_CLOEXEC) != 0)
      abort();
    std::thread runner([&] {
      *result = run_program(program_path("install"), args(f), options);
      close(ended[1]);
    });
    std::string line;
    while (hold.wait_for_hold(ended[0], &line)) {
      // Only install itself: a strip program has the injector too.
      pid_t pid = hold.held_process();
      if (held->size() < signals.size() && pid > 0 &&
          program_name_of(pid) == "install") {
        EXPECT_EQ(kill(pid, signals[held->size()]), 0) << strerror(errno);
        held->push_back(line);
      }
      hold.release();
    }
    runner.join();
    close(ended[0]);
    return !held->empty();
  }

  static std::string program_name_of(pid_t pid) {
    std::string name = contents_of("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    return name;
  }

  // The names after a run of form F that ended by a signal it could catch,
  // or by failing (only rolled back then): a committed or a rolled-back run,
  // whole.
  void expect_whole(const Form &f, const std::string &what,
                    bool may_commit = true, bool signalled = false) {
    std::string now = contents_or_none(dest), kept = contents_or_none(backup);
    EXPECT_TRUE(now == old_data || (may_commit && now == new_data))
        << what << ": the destination holds " << now;
    bool committed = now == new_data;
    const char *expected_backup = "(none)";
    if (committed && f.backup != no_backup)
      expected_backup = "old\n";
    else if (f.backup == over_older_backup)
      expected_backup = "older\n";
    // A simple backup is a link of the old file made before the new file:
    // a run ended before its commit may leave it, which loses nothing and
    // which the next run takes for its backup.  Where names cannot be
    // exchanged, the older backup is replaced by such a link for good
    // before the new file is placed.
    if ((signalled || !f.exchanges) &&
        (f.backup == simple_backup || !f.exchanges) && now == old_data &&
        kept == old_data && stat_of(backup).st_ino == stat_of(dest).st_ino)
      kept = expected_backup;
    EXPECT_EQ(kept, expected_backup)
        << what << ": the backup after a "
        << (committed ? "committed" : "rolled-back") << " run";
    EXPECT_EQ(dot_names(d), std::vector<std::string>{}) << what;
  }

  // After SIGKILL: at most one name of the run is left, the destination is
  // whole, and the old data is still under some name where it was to stay.
  void expect_after_kill(const Form &f, const std::string &what) {
    std::string now = contents_or_none(dest), kept = contents_or_none(backup);
    EXPECT_TRUE(now == old_data || now == new_data)
        << what << ": the destination holds " << now;
    std::vector<std::string> left = dot_names(d);
    // Without exchanges, the old file's link to go over the older backup
    // lives beside the new file's name for one call.
    EXPECT_LE(left.size(), f.exchanges ? 1u : 2u) << what;
    if (f.backup == no_backup && now == new_data)
      return;
    EXPECT_TRUE(kept == old_data || old_data_kept())
        << what << ": the old data is gone";
  }

  // Whether the old data is under the destination or a name of the run
  // (in its private directory too).
  bool old_data_kept() const {
    bool kept = contents_or_none(dest) == old_data;
    for (const std::string &name : dot_names(d))
      kept = kept || contents_or_none(d + "/" + name) == old_data ||
             contents_or_none(d + "/" + name + "/dst") == old_data;
    return kept;
  }

  // A run of install of form F under the injector's RULE.
  RunResult run_faulted(const Form &f, const std::string &rule) const {
    RunOptions options;
    options.env = fault_injector_env();
    options.env.push_back("FENWOOD_FAULTS=" + rules_of(f) + rule);
    return run_program(program_path("install"), args(f), options);
  }

  void interrupt_everywhere(int signal_number) {
    for (const Form &f : every_form()) {
      int holds = 0;
      for (const char *call : commit_calls) {
        for (int n = 1;; n++) {
          reset(f);
          std::string rule = with_count(call, n);
          RunResult result;
          std::vector<std::string> held;
          if (!run_signalled(f, rule, {signal_number}, &result, &held))
            break;
          holds++;
          std::string what = describe(f) + ", held at " + held[0] + " (" +
                             rule + "), " + strsignal(signal_number) + "\n" +
                             result.err;
          EXPECT_EQ(result.status, 128 + signal_number) << what;
          if (signal_number == SIGKILL)
            expect_after_kill(f, what);
          else
            expect_whole(f, what, true, true);
        }
      }
      EXPECT_GT(holds, 0) << describe(f);
    }
  }

  // The calls of CALLS that a run of form F makes, in order.
  std::vector<std::string> calls_made(const Form &f, const char *calls) {
    reset(f);
    std::string log = scratch / "calls";
    std::filesystem::remove(log);
    RunOptions options;
    options.env = fault_injector_env();
    options.env.push_back("FENWOOD_FAULT_LOG=" + log);
    options.env.push_back(std::string("FENWOOD_FAULT_TRACE=") + calls);
    options.env.push_back("FENWOOD_FAULTS=" + rules_of(f));
    RunResult result = run_program(program_path("install"), args(f), options);
    EXPECT_EQ(result.status, 0) << describe(f) << "\n" << result.err;
    std::vector<std::string> made;
    std::string text = exists(log) ? contents_of(log) : "";
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      made.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return made;
  }
};

// Every call that names, renames, removes or looks up fails in turn, with
// a hardware error and with a full disk: the run fails with one diagnostic
// and leaves every name as it was; or, where the call failed after the new
// file had its name for good, the run succeeds with the names of a
// committed run.
TEST_F(InstallInterrupt, EachCallOfTheCommitFails) {
  const char *const calls[] = {"linkat", "renameat", "renameat2", "unlinkat",
                               "fstatat"};
  for (const Form &f : every_form()) {
    std::vector<std::string> made =
        calls_made(f, "linkat,renameat,renameat2,unlinkat,fstatat");
    for (const char *call : calls) {
      int count = 0;
      for (const std::string &line : made)
        count += line.rfind(std::string(call) + " ", 0) == 0;
      for (int n = 1; n <= count; n++) {
        for (const char *error : {"EIO", "ENOSPC"}) {
          reset(f);
          std::string rule =
              std::string(call) + ":" + std::to_string(n) + ":" + error;
          RunResult result = run_faulted(f, rule);
          std::string what = describe(f) + ", " + rule + "\n" + result.err;
          if (result.status == 0) {
            EXPECT_EQ(result.err, "") << what;
            EXPECT_EQ(contents_or_none(dest), new_data) << what;
            // A removal that fails once the new file has its name leaves
            // what it was to remove: the older backup, or the private
            // directory.
            if (strcmp(call, "unlinkat") == 0) {
              EXPECT_LE(dot_names(d).size(), 1u) << what;
              if (f.backup != no_backup) {
                EXPECT_EQ(contents_or_none(backup), old_data) << what;
              }
            } else
              expect_whole(f, what);
            continue;
          }
          EXPECT_EQ(result.status, 1) << what;
          EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
              << what;
          expect_whole(f, what, false);
        }
      }
    }
  }
}

// The exchange that makes the backup fails, and so does the exchange that
// was to put the old file back: the new file has the name then, and the
// old file, under the name that the new file had, must stay.
TEST_F(InstallInterrupt, BothExchangesOfTheBackupFail) {
  for (const Form &f : every_form()) {
    if (f.backup != over_older_backup || !f.exchanges)
      continue;
    reset(f);
    std::string rule = "renameat2:1:EIO:path=~;renameat2:2:EIO:path=dst";
    RunResult result = run_faulted(f, rule);
    std::string what = describe(f) + ", " + rule;
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_EQ(result.err,
              "install: cannot backup `" + dest + "': Input/output error\n")
        << what;
    EXPECT_EQ(contents_or_none(backup), older_data) << what;
    EXPECT_TRUE(old_data_kept()) << what << ": the old data is gone";
  }
}

// SIGTERM ends install once the new file has the name and the old file is
// under the new file's name; its handler, having put the old file back, is
// held at the removal of the new file's name and interrupted there by
// SIGINT, whose handler settles the same name again.
TEST_F(InstallInterrupt, SecondSignalInTheHandler) {
  for (const Form &f : every_form()) {
    if (f.backup != over_older_backup || !f.exchanges)
      continue;
    reset(f);
    std::string rule = "renameat2:1:hold-after;unlinkat:1:hold";
    RunResult result;
    std::vector<std::string> held;
    ASSERT_TRUE(run_signalled(f, rule, {SIGTERM, SIGINT}, &result, &held))
        << describe(f);
    std::string what = describe(f) + ", " + rule + "\n" + result.err;
    EXPECT_EQ(held.size(), 2u) << what;
    EXPECT_EQ(result.status, 128 + SIGINT) << what;
    EXPECT_EQ(contents_or_none(dest), old_data) << what;
    expect_whole(f, what);
  }
}

TEST_F(InstallInterrupt, TerminatedAtEachCallOfTheCommit) {
  interrupt_everywhere(SIGTERM);
}

TEST_F(InstallInterrupt, InterruptedAtEachCallOfTheCommit) {
  interrupt_everywhere(SIGINT);
}

TEST_F(InstallInterrupt, HungUpAtEachCallOfTheCommit) {
  interrupt_everywhere(SIGHUP);
}

TEST_F(InstallInterrupt, KilledAtEachCallOfTheCommit) {
  interrupt_everywhere(SIGKILL);
}

} // namespace

// A run of many files over older backups, without unnamed files, takes and
// gives back the entries of the names it makes beside each file, whether
// the file is placed or its commit fails at either exchange, on a file
// system without exchanges too; with -s, the private directory's too.
TEST(InstallManyFiles, EveryNameGivenBackOverOlderBackups) {
  struct Case {
    const char *rules; // beside the refusal of unnamed files
    const char *strip; // the strip program, or null
    bool placed;
  };
  const Case cases[] = {
      {"", nullptr, true},
      {"", "/bin/true", true},
      {";renameat2:1+:EINVAL", nullptr, true}, // no exchanges
      {";renameat2:1+:EIO", nullptr, false},
      {";renameat2:1+:EIO:path=~", nullptr, false},
      {";renameat2:1+:EIO:path=~", "/bin/true", false},
      {";close:1+:EIO:contains=.fenwood-", nullptr, false},
  };
  const int files = 1000;
  for (const Case &c : cases) {
    ScratchDir scratch;
    std::string from = scratch / "from", to = scratch / "to";
    make_dir(from, 0755);
    make_dir(to, 0755);
    std::vector<std::string> argv = {"install", "-b", "-m", "644"};
    if (c.strip)
      argv.insert(argv.end(),
                  {"-s", std::string("--strip-program=") + c.strip});
    argv.insert(argv.end(), {"-t", to});
    for (int i = 0; i < files; i++) {
      std::string name = "f" + std::to_string(i);
      write_file(from + "/" + name, new_data, 0644);
      write_file(to + "/" + name, old_data, 0644);
      write_file(to + "/" + name + "~", older_data, 0644);
      argv.push_back(from + "/" + name);
    }
    RunOptions options;
    options.env = fault_injector_env();
    options.env.push_back("FENWOOD_FAULTS=" + no_unnamed_files + c.rules);
    RunResult result = run_program(program_path("install"), argv, options);
    std::string what = std::string("-b -t over older backups") +
                       (c.strip ? std::string(" -s with ") + c.strip : "") +
                       " under " + c.rules + "\n" + result.err.substr(0, 2000);
    EXPECT_EQ(result.status, c.placed ? 0 : 1) << what;
    if (!c.placed) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), files)
          << what;
    }
    for (int i = 0; i < files; i++) {
      std::string name = to + "/f" + std::to_string(i);
      ASSERT_EQ(contents_or_none(name), c.placed ? new_data : old_data)
          << what << name;
      ASSERT_EQ(contents_or_none(name + "~"), c.placed ? old_data : older_data)
          << what << name;
    }
    EXPECT_EQ(dot_names(to), std::vector<std::string>{}) << what;
  }
}
