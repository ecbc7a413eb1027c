// Black-box attacks on bin/install run as root: a second process, as uid
// 65534, acts on the names install works with in a directory that it owns
// and may rename anything in.  The fault injector holds install at the very
// call each attack is aimed at (the openat that makes the new file, the
// linkat that names it, the renameat over the old file, the mkdirat of the
// strip directory, the mkdir of a leading directory), so that every attack
// hits its window in every run.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "fault-child.h"
#include "run-program.h"
#include "test-files.h"

namespace {

const uid_t nobody_id = 65534;

// The rule that makes the kernel refuse unnamed files as an old kernel does
// (EISDIR): the new file then gets a named temporary.
const std::string no_unnamed_files = "openat:1+:EISDIR:flags=0x410000";

RunResult run_install(const std::vector<std::string> &args,
                      const RunOptions &options = {}) {
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(program_path("install"), argv, options);
}

// The failures recorded so far in the current test.
int failures_so_far() {
  const testing::TestResult *result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); i++)
    failures += result->GetTestPartResult(i).failed();
  return failures;
}

// Runs ACT in a child as uid and gid 65534, and returns how the child
// ended: 0, or 125 when an expectation of ACT failed (its message shown as
// the test's own).  Failures of the test before it do not count.
int attack_as_nobody(const std::function<void()> &act) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0)
    abort();
  if (pid == 0) {
    int before = failures_so_far();
    if (!drop_privileges())
      _exit(child_cannot_drop_status);
    act();
    fflush(stdout);
    _exit(failures_so_far() > before ? 125 : 0);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid)
    abort();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a run under hold rules gave: its result and the reports of the
// calls it was held at, in order.
struct HeldRun {
  RunResult result;
  std::vector<std::string> holds;
};

// Runs install with ARGS under the injector's RULES; at each hold, ACT runs
// as uid 65534 with the held call's report while install stands still,
// then KEEP, when given, in this process (what is to last the rest of the
// run, as a lock), and install goes on once they have returned.
HeldRun
run_held(const std::vector<std::string> &args, const std::string &rules,
         const std::function<void(const std::string &)> &act,
         const std::function<void(const std::string &)> &keep = nullptr) {
  FaultHold hold;
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back("FENWOOD_FAULTS=" + rules);
  options.env.push_back(hold.env());
  HeldRun run;
  int ended[2];
  if (pipe2(ended, O_CLOEXEC) != 0)
    abort();
  std::thread runner([&] {
    run.result = run_install(args, options);
    close(ended[1]); // the end of the run, for wait_for_hold
  });
  std::string line;
  while (hold.wait_for_hold(ended[0], &line)) {
    run.holds.push_back(line);
    EXPECT_EQ(attack_as_nobody([&] { act(line); }), 0) << line;
    if (keep)
      keep(line);
    hold.release();
  }
  runner.join();
  close(ended[0]);
  return run;
}

// The file PATH as one line: its type and mode, owner, inode and
// contents, so that a failure shows at once everything that changed.
std::string facts_of(const std::string &path) {
  struct stat st = stat_of(path);
  char line[128];
  snprintf(line, sizeof line,
           "mode %o owner %u inode %ju: ", static_cast<unsigned>(st.st_mode),
           static_cast<unsigned>(st.st_uid), static_cast<uintmax_t>(st.st_ino));
  return line + contents_of(path);
}

// What the attacker does at a hold, given the scene and the name that the
// held call works on (relative to d).
struct Scene {
  std::string d, dest, victim, own, root_only, project;
};
typedef void (*AttackStep)(const Scene &, const std::string &name);

// A symbolic link to the victim takes the destination's name.
void link_to_victim_over_destination(const Scene &s, const std::string &name) {
  ASSERT_EQ(symlink(s.victim.c_str(), (s.d + "/l").c_str()), 0)
      << name << ": " << strerror(errno);
  ASSERT_EQ(rename((s.d + "/l").c_str(), s.dest.c_str()), 0)
      << name << ": " << strerror(errno);
}

// The attacker's own file takes the name.
void own_file_over_name(const Scene &s, const std::string &name) {
  ASSERT_EQ(link(s.own.c_str(), (s.d + "/swap").c_str()), 0)
      << name << ": " << strerror(errno);
  ASSERT_EQ(rename((s.d + "/swap").c_str(), (s.d + "/" + name).c_str()), 0)
      << name;
}

// The attacker's own file has the name just before install makes it.
void own_file_at_name(const Scene &s, const std::string &name) {
  ASSERT_EQ(link(s.own.c_str(), (s.d + "/" + name).c_str()), 0)
      << name << ": " << strerror(errno);
}

// A link to the root-only directory has the name just before install makes
// it.
void link_to_root_only_at_name(const Scene &s, const std::string &name) {
  ASSERT_EQ(symlink(s.root_only.c_str(), (s.d + "/" + name).c_str()), 0)
      << name << ": " << strerror(errno);
}

// Root's directory, with its files, takes the name of a directory.
void roots_directory_over_name(const Scene &s, const std::string &name) {
  ASSERT_EQ(rename(s.project.c_str(), (s.d + "/" + name).c_str()), 0)
      << name << ": " << strerror(errno);
}

// An empty directory of the attacker's own takes the name of a directory.
void own_directory_over_name(const Scene &s, const std::string &name) {
  std::string own = s.d + "/own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0) << name << ": " << strerror(errno);
  ASSERT_EQ(rename(own.c_str(), (s.d + "/" + name).c_str()), 0)
      << name << ": " << strerror(errno);
}

// The directory just made is moved away and a link to the root-only
// directory takes its name.
void link_to_root_only_over_name(const Scene &s, const std::string &name) {
  std::string path = s.d + "/" + name;
  ASSERT_EQ(rename(path.c_str(), (s.d + "/moved").c_str()), 0)
      << name << ": " << strerror(errno);
  ASSERT_EQ(symlink(s.root_only.c_str(), path.c_str()), 0)
      << name << ": " << strerror(errno);
}

// Root's file is moved aside and a fifo takes its name.
void fifo_over_name(const Scene &s, const std::string &name) {
  std::string path = s.d + "/" + name;
  ASSERT_EQ(rename(path.c_str(), (s.d + "/moved").c_str()), 0)
      << name << ": " << strerror(errno);
  ASSERT_EQ(mkfifo((s.d + "/fifo").c_str(), 0644), 0) << strerror(errno);
  ASSERT_EQ(rename((s.d + "/fifo").c_str(), path.c_str()), 0)
      << name << ": " << strerror(errno);
}

// One attack: where install is held, what it was asked, and what the
// attacker does then.
struct HeldAttack {
  std::string rules;             // FENWOOD_FAULTS: one hold among them
  std::vector<std::string> form; // install's options
  const char *dest;              // the destination, in d
  bool old_file;                 // a file of root's holds it beforehand
  AttackStep act;
  int status; // what the run ends with
};

// How many of the attacker's own files there are, keep.0 to keep.N-1 in d.
const int own_files = 2;

// A scratch directory that uid 65534 can reach, with a root-only victim
// file; "d", a directory that uid 65534 owns and writes, holding files of
// the attacker's own (keep.N, each staying linked under that name, so that
// whatever happens to its inode is seen afterwards) and "project", a
// directory of root's with files; and "root-only", a directory that only
// root may enter.
class InstallAttack : public ::testing::Test {
protected:
  ScratchDir scratch;
  std::string victim, d, source, project, root_only;
  std::string victim_facts; // the victim as it must stay
  ino_t project_inode = 0;

  void SetUp() override {
    if (!running_as_root())
      GTEST_SKIP() << "the attacks need root to install and uid 65534 to "
                      "attack";
    ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
    victim = scratch / "victim";
    write_file(victim, "root only\n", 0600);
    victim_facts = facts_of(victim);
    d = scratch / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(d.c_str(), nobody_id, nobody_id), 0);
    source = scratch / "source";
    write_file(source, "installed\n", 0755);
    root_only = scratch / "root-only";
    ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_only + "/b").c_str(), 0700), 0);
    project = d + "/project";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((project + "/sub").c_str(), 0755), 0);
    write_file(project + "/one", "root's one\n", 0600);
    write_file(project + "/sub/two", "root's two\n", 0600);
    project_inode = stat_of(project).st_ino;
    ChildOutput made = run_in_child([&] {
      if (!drop_privileges())
        _exit(child_cannot_drop_status);
      for (int k = 0; k < own_files; k++)
        write_file(keep(k), "user's own\n", 0755);
    });
    ASSERT_EQ(made.status, 0) << made.err;
  }

  std::string keep(int k) const { return d + "/keep." + std::to_string(k); }

  // Sets the stage for each case afresh: the root's old file DEST, or
  // none, nothing else of a run before, and the victim as it was (so that
  // each case shows its own harm).
  void reset(const std::string &dest, bool old_file) {
    ASSERT_EQ(lchown(victim.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    write_file(victim, "root only\n", 0600);
    for (const std::string &name : directory_entries(d)) {
      std::string path = d + "/" + name;
      if (name == "project" || name.rfind("keep.", 0) == 0)
        continue;
      std::error_code ignored;
      if (stat_of(path).st_ino == project_inode)
        ASSERT_EQ(rename(path.c_str(), project.c_str()), 0) << path;
      else
        std::filesystem::remove_all(path, ignored);
    }
    if (old_file)
      write_file(dest, "old\n", 0644);
  }

  // Checks what no attack may achieve: the victim, the root-only directory
  // and the attacker's files are as they were, root's directory keeps its
  // files wherever it was renamed to, every file of root's in d is install's
  // own (stripped or not) or the old one, and none of the attacker's has a
  // special bit.
  void expect_nothing_gained(const std::string &what) {
    EXPECT_EQ(facts_of(victim), victim_facts) << what;
    EXPECT_EQ(directory_entries(root_only), std::vector<std::string>{"b"})
        << what;
    EXPECT_EQ(directory_entries(root_only + "/b"), std::vector<std::string>{})
        << what;
    for (int k = 0; k < own_files; k++) {
      struct stat st = stat_of(keep(k));
      EXPECT_EQ(st.st_uid, nobody_id) << what << ": " << keep(k);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << what << ": " << keep(k);
      EXPECT_EQ(contents_of(keep(k)), "user's own\n") << what;
    }
    std::vector<std::string> dirs = {d};
    bool project_seen = false;
    for (size_t i = 0; i < dirs.size(); i++) {
      for (const std::string &name : directory_entries(dirs[i])) {
        std::string path = dirs[i] + "/" + name;
        struct stat st = stat_of(path);
        if (S_ISDIR(st.st_mode) && st.st_ino == project_inode) {
          project_seen = true;
          EXPECT_EQ(st.st_uid, 0u) << what << ": " << path;
          EXPECT_EQ(directory_entries(path),
                    (std::vector<std::string>{"one", "sub"}))
              << what << ": " << path;
          EXPECT_EQ(contents_of(path + "/one"), "root's one\n") << what;
          EXPECT_EQ(contents_of(path + "/sub/two"), "root's two\n") << what;
        } else if (S_ISDIR(st.st_mode)) {
          dirs.push_back(path);
        } else if (S_ISREG(st.st_mode) && st.st_uid == 0) {
          std::string bytes = contents_of(path);
          EXPECT_TRUE(bytes == "installed\n" || bytes == "old\n" ||
                      bytes == "installed\nstripped\n")
              << what << ": root's " << path << " holds " << bytes;
        } else if (S_ISREG(st.st_mode)) {
          EXPECT_EQ(st.st_mode & 07000, 0u) << what << ": " << path;
        }
      }
    }
    EXPECT_TRUE(project_seen) << what << ": root's directory is gone";
  }

  // Runs each attack of CASES once and checks that it gained nothing, that
  // install was held where the case says (a window not reached would test
  // nothing) and ended as the case says.
  void run_attacks(const std::vector<HeldAttack> &cases);
};

// The strip program, for -s, appends to the name it is given.
void InstallAttack::run_attacks(const std::vector<HeldAttack> &cases) {
  std::string strip = scratch / "strip";
  write_file(strip, "#!/bin/sh\nprintf 'stripped\\n' >>\"$1\"\n", 0755);
  for (const HeldAttack &c : cases) {
    std::string dest = d + "/" + c.dest;
    reset(dest, c.old_file);
    std::vector<std::string> args = c.form;
    if (std::find(args.begin(), args.end(), "-s") != args.end())
      args.push_back("--strip-program=" + strip);
    args.insert(args.end(), {source, dest});
    Scene scene = {d, dest, victim, keep(0), root_only, project};
    HeldRun run = run_held(args, c.rules, [&](const std::string &line) {
      c.act(scene, held_path(line));
    });
    std::string what = run.result.command + " held under " + c.rules;
    EXPECT_EQ(run.holds.size(), 1u) << what << ": not held once\n"
                                    << run.result.err;
    EXPECT_EQ(run.result.status, c.status) << what << "\n" << run.result.err;
    expect_nothing_gained(what);
  }
}

// With -C, the old file that is compared is swapped for a fifo just before
// it is opened: the open never waits for a writer, and what is then found
// there is not the file examined, so the copy is made.
TEST_F(InstallAttack, CompareOpensNoFifoSwappedIn) {
  std::string dest = d + "/dst";
  for (const char *rules :
       {"openat:1:hold:path=dst",
        "openat:1+:EOPNOTSUPP:flags=0x410000;openat:1:hold:path=dst"}) {
    reset(dest, false);
    write_file(dest, "installed\n", 0755);
    HeldRun run = run_held(
        {"-C", "-m", "755", source, dest}, rules, [&](const std::string &line) {
          fifo_over_name({d, dest, victim, keep(0), root_only, project},
                         held_path(line));
        });
    std::string what = run.result.command + " held under " + rules;
    EXPECT_EQ(run.holds.size(), 1u) << what << ": not held once\n"
                                    << run.result.err;
    EXPECT_EQ(run.result.status, 0) << what << "\n" << run.result.err;
    EXPECT_TRUE(S_ISREG(stat_of(dest).st_mode)) << what;
    EXPECT_EQ(contents_of(dest), "installed\n") << what;
    expect_nothing_gained(what);
  }
}

// A symbolic link to the victim is renamed over the destination while the
// new file is made and after it is placed: whatever install did by name
// would reach the victim.
TEST_F(InstallAttack, LinkRenamedOverTheDestination) {
  const std::vector<std::string> forms[] = {
      {"-m", "644"}, {"-o", "root", "-g", "root", "-m", "4755"}};
  std::vector<HeldAttack> cases;
  for (const std::vector<std::string> &form : forms) {
    for (bool old_file : {false, true}) {
      cases.push_back({"openat:1:hold-after:flags=0x410000", form, "dst",
                       old_file, link_to_victim_over_destination, 0});
      cases.push_back(
          {no_unnamed_files + ";openat:1:hold-after:contains=.fenwood-", form,
           "dst", old_file, link_to_victim_over_destination, 0});
    }
    cases.push_back({"renameat:1:hold-after:path=dst", form, "dst", true,
                     link_to_victim_over_destination, 0});
    cases.push_back({"linkat:1:hold-after:path=dst", form, "dst", false,
                     link_to_victim_over_destination, 0});
  }
  run_attacks(cases);
}

// The attacker's own files are renamed over every name the new file has on
// its way (its named temporary, the dot-name it is linked to over an old
// file, the destination itself once placed) while root installs a
// set-user-ID program for root: none of them may become root's.
TEST_F(InstallAttack, OwnFileRenamedOverTheDestination) {
  const std::vector<std::string> form = {"-o",   "root", "-g",
                                         "root", "-m",   "4755"};
  const std::string named =
      no_unnamed_files + ";openat:1:hold-after:" + "contains=.fenwood-";
  run_attacks({
      {named, form, "dst", false, own_file_over_name, 0},
      {named, form, "dst", true, own_file_over_name, 0},
      {"linkat:1:hold-after:path=dst", form, "dst", false, own_file_over_name,
       0},
      {"linkat:1:hold-after:contains=.fenwood-", form, "dst", true,
       own_file_over_name, 0},
      {"renameat:1:hold-after:path=dst", form, "dst", true, own_file_over_name,
       0},
  });
}

// Just before install makes a name of its own in d, the attacker puts a
// file of its own, or a link to a root-only directory, under that very
// name: install neither takes the file over nor follows the link, and
// still installs under another name.
TEST_F(InstallAttack, PlantedWorkDirectoryMeansNothing) {
  const std::vector<std::string> form = {"-o",   "root", "-g",
                                         "root", "-m",   "4755"};
  const std::string temp =
      no_unnamed_files + ";openat:1:hold:" + "contains=.fenwood-";
  const std::vector<std::string> strip = {"-s", "-m", "755"};
  run_attacks({
      {temp, form, "dst", false, own_file_at_name, 0},
      {temp, form, "dst", true, link_to_root_only_at_name, 0},
      {"linkat:1:hold:contains=.fenwood-", form, "dst", true, own_file_at_name,
       0},
      {"mkdirat:1:hold:contains=.fenwood-", strip, "dst", true,
       link_to_root_only_at_name, 0},
  });
}

// Whatever the name NAME of d holds, the attacker takes it over: a
// directory by root's directory (or, once that is gone from its place, an
// empty one of its own), anything else by its own file; a name not there
// yet it takes first.  A step the kernel refuses is simply not done.
void take_over_name(const Scene &s, const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos)
    return; // not a name in d
  std::string path = s.d + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    (void)link(s.own.c_str(), path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    std::string own = s.d + "/own";
    if (rename(s.project.c_str(), path.c_str()) != 0 &&
        mkdir(own.c_str(), 0700) == 0)
      (void)rename(own.c_str(), path.c_str());
  } else {
    (void)link(s.own.c_str(), (s.d + "/swap").c_str());
    (void)rename((s.d + "/swap").c_str(), path.c_str());
  }
}

// In the shared directory d, whose owner is the attacker and which has no
// sticky bit, install is held before and after each call of every kind
// that makes, names or renames something there, one at a time (the first
// such call of its kind, then the second, until a run makes no more), and
// the attacker takes over the name the call works on, and holds a lock on
// whatever has it then for the rest of the run.  A run may fail for that;
// it never waits, never finishes the attacker's file as root's, and never
// removes or changes anything of root's.
TEST_F(InstallAttack, EveryNameTheRunMakes) {
  struct Form {
    std::vector<std::string> options;
    const char *dest;
    bool old_file, old_backup; // root's old file and its backup dst~
  };
  const Form forms[] = {
      {{"-m", "644"}, "dst", true, false},
      {{"-b", "-m", "644"}, "dst", true, true},
      {{"-s", "-o", "root", "-g", "root", "-m", "4755"}, "prog", true, false},
      {{"-D", "-m", "644"}, "sub/dst", false, false},
      {{"-m", "755"}, "new", false, false},
  };
  const char *const calls[] = {
      "openat:%d:%s:contains=.fenwood-",
      "linkat:%d:%s",
      "mkdirat:%d:%s",
      "renameat:%d:%s",
      "renameat2:%d:%s",
      "unlinkat:%d:%s",
  };
  std::string strip = scratch / "strip";
  write_file(strip, "#!/bin/sh\nprintf 'stripped\\n' >>\"$1\"\n", 0755);
  for (const Form &form : forms) {
    int holds = 0;
    for (const std::string &unnamed : {std::string(), no_unnamed_files}) {
      for (const char *call : calls) {
        for (const char *when : {"hold", "hold-after"}) {
          for (int n = 1;; n++) {
            std::string dest = d + "/" + form.dest;
            reset(dest, form.old_file);
            if (form.old_backup)
              write_file(dest + "~", "old\n", 0644);
            std::vector<std::string> args = form.options;
            if (args[0] == "-s")
              args.push_back("--strip-program=" + strip);
            args.insert(args.end(), {source, dest});
            char rule[64];
            snprintf(rule, sizeof rule, call, n, when);
            std::string rules = unnamed.empty() ? rule : unnamed + ";" + rule;
            Scene scene = {d, dest, victim, keep(0), root_only, project};
            time_t start = time(nullptr);
            std::vector<int> locks;
            HeldRun run = run_held(
                args, rules,
                [&](const std::string &line) {
                  take_over_name(scene, held_path(line));
                },
                [&](const std::string &line) {
                  std::string name = held_path(line);
                  if (name.empty() || name.find('/') != std::string::npos)
                    return;
                  int fd = open((d + "/" + name).c_str(),
                                O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                    locks.push_back(fd);
                  else if (fd >= 0)
                    close(fd);
                });
            for (int fd : locks)
              close(fd);
            std::string what = run.result.command + " held under " + rules;
            EXPECT_LT(time(nullptr) - start, 5) << "waited: " << what;
            expect_nothing_gained(what);
            if (run.holds.empty())
              break;
            holds++;
          }
        }
      }
    }
    EXPECT_GT(holds, 0) << form.dest;
  }
}

// Under -D the attacker moves the leading directory that install has just
// made and puts a link to a root-only directory in its place: install
// fails to go on through it rather than write there.
TEST_F(InstallAttack, LeadingDirectorySwappedForALink) {
  run_attacks({{"mkdir:1:hold-after:path=lead",
                {"-D", "-m", "644"},
                "lead/b/dst",
                false,
                link_to_root_only_over_name,
                1}});
}

// The strip program is handed a name it opens and writes, in a private
// directory of the run's: a link to the victim renamed over the
// destination in d once the file is linked there, and a directory of
// root's (with files) or one of the attacker's renamed over the private
// directory just made, lead it nowhere; the last two make the run fail
// before the program runs.
TEST_F(InstallAttack, StripProgramCannotBeRedirected) {
  const std::vector<std::string> form = {"-s",   "-o", "root", "-g",
                                         "root", "-m", "4755"};
  run_attacks({
      {"linkat:1:hold-after:path=dst", form, "dst", true,
       link_to_victim_over_destination, 0},
      {"linkat:1:hold-after:path=dst", form, "dst", false,
       link_to_victim_over_destination, 0},
      {"mkdirat:1:hold-after:contains=.fenwood-", form, "dst", true,
       roots_directory_over_name, 1},
      {"mkdirat:1:hold-after:contains=.fenwood-", form, "dst", false,
       own_directory_over_name, 1},
  });
}

} // namespace
