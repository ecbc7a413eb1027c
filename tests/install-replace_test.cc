// Black-box tests of how bin/install puts a file in place: readers watching
// the destination while it is replaced, a failure at every step, a full file
// system, a killed run, and file systems that cannot make unnamed files
// (attacks by another user are in install-attack_test.cc).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "fault-child.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

namespace {

// The rules that make the kernel refuse unnamed files as an old kernel
// (EISDIR) or a file system without them (EOPNOTSUPP) does.
const char *const no_unnamed_files[] = {
    "openat:1+:EOPNOTSUPP:flags=0x410000",
    "openat:1+:EISDIR:flags=0x410000",
};

RunResult run_install(const std::vector<std::string> &args,
                      const RunOptions &options = {}) {
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(program_path("install"), argv, options);
}

// RunOptions with the fault injector preloaded and RULES in force, and the
// kernel's clone refused: where the scratch directory's file system clones
// (btrfs, xfs), a copy would make none of the reads and writes they fail.
RunOptions with_faults(const std::string &rules) {
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back("FENWOOD_FAULTS=" + rules + ";" + refuse_clones);
  return options;
}

// Checks that PATH is the regular file of status BEFORE, unchanged: same
// inode, BYTES, MODE and owner.
void expect_untouched(const std::string &path, const struct stat &before,
                      const std::string &bytes, const std::string &what) {
  struct stat st = stat_of(path);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << what << ": " << path;
  EXPECT_EQ(st.st_ino, before.st_ino) << what << ": " << path;
  EXPECT_EQ(st.st_mode, before.st_mode) << what << ": " << path;
  EXPECT_EQ(st.st_uid, before.st_uid) << what << ": " << path;
  EXPECT_EQ(contents_of(path), bytes) << what << ": " << path;
}

// The names of DIR that begin with ".fenwood-".
std::vector<std::string> dot_names(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &name : directory_entries(dir))
    if (name.rfind(".fenwood-", 0) == 0)
      names.push_back(name);
  return names;
}

// The strip program gets the destination's last name, however long, with
// "./" before a "-"; a program named relative to the starting directory is
// still found there.
TEST(InstallStrip, NamesAndProgramsAsGiven) {
  ScratchDir s;
  ASSERT_EQ(mkdir((s / "tools").c_str(), 0755), 0);
  write_file(s / "tools/strip",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$*\" >>'" +
                 s / "strip.log" +
                 "'\n"
                 "printf 'stripped\\n' >>\"$1\"\n",
             0755);
  write_file(s / "a", "alpha\n", 0644);
  ASSERT_EQ(mkdir((s / "dir").c_str(), 0755), 0);
  const std::string long_name(250, 'n');
  RunOptions options;
  options.cwd = s.path;
  for (const std::string &dest : {std::string("-x"), "dir/" + long_name}) {
    RunResult r = run_install(
        {"-s", "--strip-program=tools/strip", "-m", "640", "--", "a", dest},
        options);
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << r.command;
    EXPECT_EQ(contents_of(s / dest), "alpha\nstripped\n") << dest;
    EXPECT_EQ(stat_of(s / dest).st_mode & 07777, 0640u) << dest;
  }
  EXPECT_EQ(contents_of(s / "strip.log"), "./-x\n" + long_name + "\n");
  EXPECT_EQ(directory_entries(s / "dir"), std::vector<std::string>{long_name});
  EXPECT_EQ(directory_entries(s.path),
            (std::vector<std::string>{"-x", "a", "dir", "strip.log", "tools"}));
}

// ---- what others see while a file is replaced ----

// Two contents of different lengths, each one byte repeated.
const std::string contents_a(96 * 1024, 'a');
const std::string contents_b(160 * 1024 + 17, 'b');

// What a watching process saw.
struct Sightings {
  long looks = 0;
  long missing = 0; // the name held nothing
  long partial = 0; // a size or bytes of neither whole file
  long wrong_mode = 0;
};

// Watches DEST in a child until STOP exists: opens it by name, checks its
// status and reads it whole, over and over.
class Watcher {
public:
  Watcher(const std::string &dest, const std::string &stop, mode_t mode) {
    if (pipe(pipe_) != 0)
      ADD_FAILURE() << "pipe: " << strerror(errno);
    pid_ = fork();
    if (pid_ == 0) {
      close(pipe_[0]);
      Sightings seen;
      std::vector<char> buffer(256 * 1024);
      while (access(stop.c_str(), F_OK) != 0) {
        seen.looks++;
        int fd = open(dest.c_str(), O_RDONLY);
        if (fd < 0) {
          seen.missing++;
          continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || (st.st_mode & 07777) != mode)
          seen.wrong_mode++;
        size_t got = 0;
        ssize_t n;
        while ((n = read(fd, buffer.data() + got, buffer.size() - got)) > 0)
          got += static_cast<size_t>(n);
        close(fd);
        std::string bytes(buffer.data(), got);
        if (bytes != contents_a && bytes != contents_b)
          seen.partial++;
      }
      (void)!write(pipe_[1], &seen, sizeof seen);
      _exit(0);
    }
    close(pipe_[1]);
  }
  // Waits for the child and returns what it saw.
  Sightings finish() {
    Sightings seen;
    if (read(pipe_[0], &seen, sizeof seen) != sizeof seen)
      ADD_FAILURE() << "the watcher reported nothing";
    close(pipe_[0]);
    waitpid(pid_, nullptr, 0);
    return seen;
  }

private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Installs the two contents over one name in turn, hundreds of times, with
// ARGS, while a watcher looks at the name; it must never find the name
// missing, a partial file or another mode than the final one.
void replace_while_watched(const std::vector<std::string> &args) {
  ScratchDir s;
  write_file(s / "a", contents_a, 0600);
  write_file(s / "b", contents_b, 0600);
  std::string dest = s / "dest";
  std::vector<std::string> first = args;
  first.insert(first.end(), {s / "a", dest});
  ASSERT_EQ(run_install(first).status, 0);
  Watcher watcher(dest, s / "stop", 0644);
  const int runs = 300;
  for (int i = 0; i < runs; i++) {
    std::vector<std::string> run = args;
    run.insert(run.end(), {s / (i % 2 ? "a" : "b"), dest});
    RunResult r = run_install(run);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  }
  write_file(s / "stop", "");
  Sightings seen = watcher.finish();
  EXPECT_GT(seen.looks, runs) << "the watcher hardly looked";
  EXPECT_EQ(seen.missing, 0) << "of " << seen.looks << " looks";
  EXPECT_EQ(seen.partial, 0) << "of " << seen.looks << " looks";
  EXPECT_EQ(seen.wrong_mode, 0) << "of " << seen.looks << " looks";
}

TEST(InstallReplacement, ReaderSeesOnlyWholeFiles) {
  replace_while_watched({"-m", "644"});
}

TEST(InstallReplacement, ReaderSeesOnlyWholeFilesWhileBackingUp) {
  replace_while_watched({"-b", "-m", "644"});
  replace_while_watched({"--backup=numbered", "-m", "644"});
}

// Two runs of -b -C over one name at the same time: each finishes its file
// before it is placed, so the name never shows the private mode of a copy.
TEST(InstallReplacement, ConcurrentRunsNeverShowAnUnfinishedFile) {
  ScratchDir s;
  write_file(s / "a", contents_a, 0600);
  write_file(s / "b", contents_b, 0600);
  std::string dest = s / "dest";
  ASSERT_EQ(run_install({"-m", "644", s / "a", dest}).status, 0);
  Watcher watcher(dest, s / "stop", 0644);
  const int runs = 150;
  pid_t other = fork();
  if (other == 0) {
    int failed = 0;
    for (int i = 0; i < runs; i++)
      failed +=
          run_install({"-b", "-C", "-m", "644", s / "b", dest}).status != 0;
    _exit(failed == 0 ? 0 : 1);
  }
  int failed = 0;
  for (int i = 0; i < runs; i++) {
    RunResult r = run_install({"-b", "-C", "-m", "644", s / "a", dest});
    if (r.status != 0 && failed++ == 0)
      ADD_FAILURE() << r.command << "\n" << r.err;
  }
  int status;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_EQ(status, 0) << "the other runs: " << describe_wait(status);
  write_file(s / "stop", "");
  Sightings seen = watcher.finish();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(seen.missing, 0) << "of " << seen.looks << " looks";
  EXPECT_EQ(seen.partial, 0) << "of " << seen.looks << " looks";
  EXPECT_EQ(seen.wrong_mode, 0) << "of " << seen.looks << " looks";
  EXPECT_EQ(stat_of(dest).st_mode & 07777, 0644u);
  EXPECT_EQ(stat_of(dest + "~").st_mode & 07777, 0644u);
  for (const std::string &name : directory_entries(s.path))
    EXPECT_TRUE(name == "a" || name == "b" || name == "dest" ||
                name == "dest~" || name == "stop")
        << "left behind: " << name;
}

// ---- failures at each step ----

struct FailureCase {
  const char *what;
  std::vector<std::string> args; // before the operands a and x
  const char *rules;             // FENWOOD_FAULTS
  const char *err;               // after "install: "
  bool unnamed_only;             // the step exists only for unnamed files
};

// The kernel's copy moves the data first; a source or disk that fails fails
// it as well as the read or write that takes over.
const FailureCase failure_cases[] = {
    {"reading the source",
     {},
     "copy_file_range:1:EIO:path=/a;read:1:EIO:path=/a",
     "reading `a': Input/output error\n",
     false},
    {"writing the data",
     {},
     "copy_file_range:1:EIO;write:1:EIO",
     "writing `x': Input/output error\n",
     false},
    // Without a backup a full disk makes room by removing the old file; see
    // TightSpace.
    {"a full disk with a backup",
     {"-b"},
     "copy_file_range:1:ENOSPC;write:1:ENOSPC",
     "writing `x': No space left on device\n",
     false},
    // A named file shows its name in /proc, an unnamed one keeps "(deleted)"
    // after it was given one.
    {"closing the new file",
     {},
     "close:1:EIO:contains=/.fenwood-;close:1:EIO:contains= (deleted)",
     "closing `x': Input/output error\n",
     false},
    {"giving the owner",
     {"-o", "0"},
     "fchown:1:EPERM",
     "cannot change ownership of `x': Operation not permitted\n",
     false},
    {"giving the mode",
     {"-m", "640"},
     "fchmod:1:EIO",
     "cannot change permissions of `x': Input/output error\n",
     false},
    {"setting the times after strip",
     {"-p", "-s"},
     "futimens:2:EIO",
     "cannot set time stamps for `x': Input/output error\n",
     false},
    {"the final rename",
     {},
     "renameat:1:EIO:path=x",
     "cannot remove `x': Input/output error\n",
     false},
    {"naming the unnamed file",
     {},
     "linkat:1:EIO:contains=.fenwood-",
     "cannot create regular file `x': Input/output error\n",
     true},
    {"creating the file",
     {},
     "openat:1+:EIO:contains=.",
     "cannot create regular file `x': Input/output error\n",
     false},
    {"linking the backup",
     {"-b"},
     "linkat:1:EIO:path=x~",
     "cannot backup `x': Input/output error\n",
     false},
    {"writing with a backup",
     {"-b"},
     "copy_file_range:1:EIO;write:1:EIO",
     "writing `x': Input/output error\n",
     false},
    // Where no link can be made the backup takes the old file away by
    // renaming; a failure gives it back.
    {"writing with a renamed backup",
     {"-b"},
     "linkat:1:EPERM:path=x~;copy_file_range:1:EIO;write:1:EIO",
     "writing `x': Input/output error\n",
     false},
    {"a failed strip with a renamed backup",
     {"-b", "-s", "--strip-program=fails"},
     "linkat:1:EPERM:path=x~",
     "strip process terminated abnormally\n",
     false},
    {"a failed strip",
     {"-s", "--strip-program=fails"},
     "",
     "strip process terminated abnormally\n",
     false},
};

// Runs every failure case over an existing x, with EXTRA_RULES in force as
// well: the status is 1, the message the one of that step, x is the old file,
// untouched, and nothing else is left in the directory.
void check_failures(const std::string &extra_rules, bool unnamed) {
  for (const FailureCase &c : failure_cases) {
    if (c.unnamed_only && !unnamed)
      continue;
    ScratchDir s;
    write_file(s / "a", "alpha\n", 0644);
    write_file(s / "x", "old\n", 0644);
    ASSERT_EQ(mkdir((s / "bin").c_str(), 0755), 0);
    write_file(s / "bin/strip", "#!/bin/sh\nexit 0\n", 0755);
    write_file(s / "bin/fails", "#!/bin/sh\nexit 3\n", 0755);
    struct stat before = stat_of(s / "x");
    RunOptions options = with_faults(extra_rules + c.rules);
    options.cwd = s.path;
    options.env.push_back("PATH=" + s / "bin");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"a", "x"});
    RunResult r = run_install(args, options);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.command;
    EXPECT_EQ(r.err, std::string("install: ") + c.err)
        << c.what << ": " << r.command;
    expect_untouched(s / "x", before, "old\n", c.what);
    EXPECT_EQ(directory_entries(s.path),
              (std::vector<std::string>{"a", "bin", "x"}))
        << c.what << ": " << r.command;
  }
}

TEST(InstallFailure, OldFileStaysAtEveryStep) {
  if (!running_as_root())
    GTEST_SKIP() << "giving the file to root needs root";
  check_failures("", true);
}

TEST(InstallFailure, OldFileStaysWithoutUnnamedFiles) {
  if (!running_as_root())
    GTEST_SKIP() << "giving the file to root needs root";
  for (const char *rule : no_unnamed_files) {
    SCOPED_TRACE(rule);
    check_failures(std::string(rule) + ";", false);
  }
}

// A new destination whose close fails is taken away again; one whose link
// fails is not made.  A close fails only on a file system that the program
// cannot tell to be one without delayed write errors (here: its type
// cannot be asked), and the second file of a directory, whose status comes
// from the first, is taken away as the first is.
TEST(InstallFailure, NewDestinationGoesWhenItCannotBeFinished) {
  struct Case {
    std::vector<std::string> args;
    const char *rules;
    const char *err;
    std::vector<std::string> left;
  };
  const std::string unknown_type = "statfs:1+:ENOSYS;fstatfs:1+:ENOSYS;";
  const Case cases[] = {
      {{"a", "y"},
       "close:1:EIO:contains= (deleted);close:1:EIO:contains=/.fenwood-",
       "install: closing `y': Input/output error\n",
       {"a"}},
      {{"a", "y"},
       "linkat:1:EIO:path=y;renameat:1:EIO:path=y",
       "install: cannot create regular file `y': Input/output error\n",
       {"a"}},
      {{"-t", "d", "a", "b"},
       "close:2:EIO:contains= (deleted);close:2:EIO:contains=/.fenwood-",
       "install: closing `d/b': Input/output error\n",
       {"a"}},
  };
  for (const char *refusal : {"", no_unnamed_files[0]}) {
    for (const Case &c : cases) {
      ScratchDir s;
      write_file(s / "a", "alpha\n", 0644);
      write_file(s / "b", "bravo\n", 0644);
      ASSERT_EQ(mkdir((s / "d").c_str(), 0755), 0);
      std::string rules = std::string(refusal) + ";" + unknown_type + c.rules;
      RunOptions options = with_faults(rules);
      options.cwd = s.path;
      RunResult r = run_install(c.args, options);
      EXPECT_EQ(r.status, 1) << rules;
      EXPECT_EQ(r.err, c.err) << rules;
      std::string dir = c.args[0] == "-t" ? s / "d" : s.path;
      std::vector<std::string> left = c.left;
      if (c.args[0] != "-t")
        left = {"a", "b", "d"};
      EXPECT_EQ(directory_entries(dir), left) << rules;
    }
  }
}

// In a sticky directory an ordinary user may not replace another user's
// file: the removal's message, the old file untouched, nothing left.
TEST(InstallFailure, OtherUsersFileInAStickyDirectory) {
  if (!running_as_root())
    GTEST_SKIP() << "making the files of two users needs root";
  ScratchDir s;
  ASSERT_EQ(chmod(s.path.c_str(), 0755), 0);
  std::string sticky = s / "sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  write_file(sticky + "/x", "root's\n", 0644);
  struct stat before = stat_of(sticky + "/x");
  write_file(s / "a", "alpha\n", 0644);
  RunOptions nobody;
  nobody.as_nobody = true;
  nobody.cwd = sticky;
  RunResult r = run_install({"-v", s / "a", "x"}, nobody);
  EXPECT_EQ(r.status, 1) << r.command;
  // Known before the copy: no "removed" for a file that stays.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, copy_for_other_users(program_path("install")) +
                       ": cannot remove `x': Operation not permitted\n");
  expect_untouched(sticky + "/x", before, "root's\n", "sticky");
  EXPECT_EQ(directory_entries(sticky), std::vector<std::string>{"x"});
}

// Where the file system refuses a second link, the backup is the old file
// renamed, as a file system without links needs.
TEST(InstallBackup, RenamedWhereNoLinkCanBeMade) {
  ScratchDir s;
  write_file(s / "a", "alpha\n", 0644);
  write_file(s / "x", "old\n", 0644);
  ino_t old_inode = stat_of(s / "x").st_ino;
  RunOptions options = with_faults("linkat:1:EPERM:path=x~");
  options.cwd = s.path;
  RunResult r = run_install({"-v", "-b", "-m", "600", "a", "x"}, options);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "`a' -> `x' (backup: `x~')\n");
  EXPECT_EQ(stat_of(s / "x~").st_ino, old_inode);
  EXPECT_EQ(contents_of(s / "x~"), "old\n");
  EXPECT_EQ(contents_of(s / "x"), "alpha\n");
  EXPECT_EQ(stat_of(s / "x").st_mode & 07777, 0600u);
  EXPECT_EQ(directory_entries(s.path),
            (std::vector<std::string>{"a", "x", "x~"}));
}

// A backup name with a directory part is the very name it says, relative
// to the destination's directory: "dst/x" is no name a file can have, and
// the unrelated file x beside dst is left alone.
TEST(InstallBackup, SuffixWithADirectoryPartIsTheNameItSays) {
  for (const char *suffix : {"/x", "/sub/y"}) {
    SCOPED_TRACE(suffix);
    ScratchDir s;
    write_file(s / "src", "new\n", 0644);
    write_file(s / "dst", "old\n", 0644);
    write_file(s / "x", "precious\n", 0644);
    ASSERT_EQ(mkdir((s / "sub").c_str(), 0755), 0);
    struct stat before = stat_of(s / "dst");
    RunOptions options;
    options.cwd = s.path;
    RunResult r = run_install({"-v", "-S", suffix, "src", "dst"}, options);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: cannot backup `dst': Not a directory\n");
    expect_untouched(s / "dst", before, "old\n", suffix);
    EXPECT_EQ(contents_of(s / "x"), "precious\n");
    EXPECT_EQ(directory_entries(s.path),
              (std::vector<std::string>{"dst", "src", "sub", "x"}));
    EXPECT_EQ(directory_entries(s / "sub"), std::vector<std::string>{});
  }
}

// A backup name that is the destination itself would keep no copy of the
// old data: that file fails, and the old file keeps its name.
TEST(InstallBackup, EmptySuffixKeepsTheOldFile) {
  struct Case {
    std::vector<std::string> args;
    const char *env;
  };
  for (const Case &c : {Case{{"-v", "-S", ""}, nullptr},
                        Case{{"-v", "-b"}, "SIMPLE_BACKUP_SUFFIX="}}) {
    ScratchDir s;
    write_file(s / "src", "new\n", 0644);
    write_file(s / "dst", "old\n", 0644);
    struct stat before = stat_of(s / "dst");
    RunOptions options;
    options.cwd = s.path;
    if (c.env)
      options.env.push_back(c.env);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"src", "dst"});
    RunResult r = run_install(args, options);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_EQ(r.err, "install: cannot backup `dst': File exists\n");
    expect_untouched(s / "dst", before, "old\n", r.command);
    EXPECT_EQ(directory_entries(s.path),
              (std::vector<std::string>{"dst", "src"}));
  }
}

// Whichever step after the backup fails, the run leaves exactly the files
// there were: the old file under its name, and the older backup, when there
// was one, as it was.
TEST(InstallBackup, FailedRunLeavesTheBackupsThereWere) {
  struct Case {
    const char *what;
    std::vector<std::string> args; // before the operands a and x
    const char *rules;
    const char *err; // after "install: "
  };
  const Case cases[] = {
      {"reading",
       {},
       "copy_file_range:1:EIO;read:1:EIO:path=/a",
       "reading `a': Input/output error\n"},
      {"giving the mode",
       {"-m", "640"},
       "fchmod:1:EIO",
       "cannot change permissions of `x': Input/output error\n"},
      {"giving the owner",
       {"-o", "0"},
       "fchown:1:EPERM",
       "cannot change ownership of `x': Operation not permitted\n"},
      {"setting the times after strip",
       {"-p", "-s"},
       "futimens:2:EIO",
       "cannot set time stamps for `x': Input/output error\n"},
      {"placing",
       {},
       // A rename, or the exchange that puts it in place over an older
       // backup.
       "renameat:1:EIO:path=x;renameat2:1:EIO:path=x",
       "cannot remove `x': Input/output error\n"},
      {"a failed strip",
       {"-s", "--strip-program=fails"},
       "",
       "strip process terminated abnormally\n"},
  };
  for (const char *unnamed : {"", no_unnamed_files[0]}) {
    for (bool older : {false, true}) {
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + (older ? ", older backup " : " ") +
                     unnamed);
        ScratchDir s;
        write_file(s / "a", "alpha\n", 0644);
        write_file(s / "x", "old\n", 0644);
        std::vector<std::string> before = {"a", "bin", "x"};
        if (older) {
          write_file(s / "x~", "older\n", 0644);
          before.push_back("x~");
        }
        ASSERT_EQ(mkdir((s / "bin").c_str(), 0755), 0);
        write_file(s / "bin/strip", "#!/bin/sh\nexit 0\n", 0755);
        write_file(s / "bin/fails", "#!/bin/sh\nexit 3\n", 0755);
        struct stat old = stat_of(s / "x");
        RunOptions options = with_faults(std::string(unnamed) + ";" + c.rules);
        options.cwd = s.path;
        options.env.push_back("PATH=" + s / "bin");
        std::vector<std::string> args = {"-b"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"a", "x"});
        RunResult r = run_install(args, options);
        EXPECT_EQ(r.status, 1) << r.command;
        EXPECT_EQ(r.err, std::string("install: ") + c.err) << r.command;
        expect_untouched(s / "x", old, "old\n", c.what);
        EXPECT_EQ(directory_entries(s.path), before) << r.command;
        if (older) {
          EXPECT_EQ(contents_of(s / "x~"), "older\n");
        }
      }
    }
  }
}

// A strip program that removes the file it was given: the step that then
// fails is the first that gives the file its attributes, with its message.
TEST(InstallStrip, ProgramThatRemovesItsFile) {
  struct Case {
    std::vector<std::string> args;
    const char *err; // after "install: "
  };
  const Case cases[] = {
      {{}, "cannot change permissions of `x': No such file or directory\n"},
      {{"-o", std::to_string(geteuid())},
       "cannot change ownership of `x': No such file or directory\n"},
      {{"-p"}, "cannot set time stamps for `x': No such file or directory\n"},
  };
  for (const Case &c : cases) {
    ScratchDir s;
    write_file(s / "a", "alpha\n", 0644);
    ASSERT_EQ(mkdir((s / "bin").c_str(), 0755), 0);
    write_file(s / "bin/strip", "#!/bin/sh\n/bin/rm \"$1\"\n", 0755);
    RunOptions options;
    options.cwd = s.path;
    options.env.push_back("PATH=" + s / "bin");
    std::vector<std::string> args = {"-s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"a", "x"});
    RunResult r = run_install(args, options);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, std::string("install: ") + c.err) << r.command;
    EXPECT_EQ(directory_entries(s.path), (std::vector<std::string>{"a", "bin"}))
        << r.command;
  }
}

// Where the directory cannot be listed, whether numbered backups exist is
// unknown: the existing kind makes the simple backup.
TEST(InstallBackup, ExistingInADirectoryThatCannotBeListed) {
  ScratchDir s;
  write_file(s / "a", "alpha\n", 0644);
  write_file(s / "x", "old\n", 0644);
  write_file(s / "x.~1~", "first\n", 0644);
  RunOptions options = with_faults("opendir:1+:EACCES;fdopendir:1+:EACCES");
  options.cwd = s.path;
  RunResult r = run_install({"-v", "--backup=existing", "a", "x"}, options);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, "`a' -> `x' (backup: `x~')\n");
  // The same where the directory is another than the working one.
  ASSERT_EQ(rename((s / "x~").c_str(), (s / "x.~2~").c_str()), 0);
  options.cwd = "/";
  r = run_install({"-v", "--backup=existing", s / "a", s / "x"}, options);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, "`" + s / "a" + "' -> `" + s / "x" + "' (backup: `" +
                       s / "x~" + "')\n");
  EXPECT_EQ(contents_of(s / "x~"), "alpha\n");
  ASSERT_EQ(unlink((s / "x.~2~").c_str()), 0);
  EXPECT_EQ(contents_of(s / "x.~1~"), "first\n");
  EXPECT_EQ(directory_entries(s.path),
            (std::vector<std::string>{"a", "x", "x.~1~", "x~"}));
}

// What a run learnt of a directory's numbered backups is trusted only while
// that directory, not the working one, shows it still holds: a backup
// another program made there meanwhile is neither taken nor replaced, and
// a directory is listed once for a run of many files.
TEST(InstallBackup, NumberedBackupsLearntOfTheirOwnDirectory) {
  ScratchDir s;
  ASSERT_EQ(mkdir((s / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s / "b").c_str(), 0755), 0);
  write_file(s / "a/x", "alpha\n", 0644);
  write_file(s / "b/x", "bravo\n", 0644);
  write_file(s / "dir/x", "old\n", 0644);
  write_file(s / "dir/x.~1~", "first\n", 0644);
  // The working directory looks as the record says the target does.
  write_file(s / "x.~2~", "decoy\n", 0644);
  // The strip program of the first file makes the backup number the run
  // would hand out next, as another program could.
  write_file(s / "strip",
             "#!/bin/sh\n[ -e \"$TARGET/x.~3~\" ] || "
             "echo other >\"$TARGET/x.~3~\"\n",
             0755);
  RunOptions options;
  options.cwd = s.path;
  options.env.push_back("TARGET=" + s / "dir");
  RunResult r = run_install({"-v", "-s", "--strip-program=" + s / "strip",
                             "--backup=numbered", "-t", "dir", "a/x", "b/x"},
                            options);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.out, "`a/x' -> `dir/x' (backup: `dir/x.~2~')\n"
                   "`b/x' -> `dir/x' (backup: `dir/x.~4~')\n");
  EXPECT_EQ(contents_of(s / "dir/x.~3~"), "other\n");
  EXPECT_EQ(contents_of(s / "dir/x.~2~"), "old\n");
  EXPECT_EQ(contents_of(s / "dir/x.~4~"), "alpha\n");
  EXPECT_EQ(
      directory_entries(s / "dir"),
      (std::vector<std::string>{"x", "x.~1~", "x.~2~", "x.~3~", "x.~4~"}));

  // Many files backed up in one run: the directory is listed once.
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  ScratchDir m;
  ASSERT_EQ(mkdir((m / "dir").c_str(), 0755), 0);
  std::vector<std::string> args = {"strace",
                                   "-f",
                                   "-qq",
                                   "-e",
                                   "trace=getdents64",
                                   "-o",
                                   m / "log",
                                   program_path("install"),
                                   "-b",
                                   "-t",
                                   "dir"};
  for (int i = 0; i < 40; i++) {
    std::string name = "f" + std::to_string(i);
    write_file(m / name, "new\n", 0644);
    write_file(m / ("dir/" + name), "old\n", 0644);
    write_file(m / ("dir/" + name + ".~1~"), "older\n", 0644);
    args.push_back(name);
  }
  RunOptions here;
  here.cwd = m.path;
  // The leak checker cannot stop the world under a tracer.
  here.env = {"ASAN_OPTIONS=detect_leaks=0"};
  RunResult traced = run_program(strace, args, here);
  if (traced.status != 0)
    GTEST_SKIP() << "strace cannot trace here: " << traced.err;
  // One listing reads the 120 entries in at most a few calls, and its end.
  std::string log = contents_of(m / "log");
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_EQ(contents_of(m / "dir/f39.~2~"), "old\n");
}

// A new file that fits only in the place of the old one replaces it in the
// old order; one that fits nowhere fails and leaves the old file; with a
// backup the old file is never removed first.
TEST(InstallFailure, FullFileSystem) {
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 1);
  ScratchDir s;
  const std::string old_bytes(600 * 1024, 'o');
  const std::string fits_in_place(700 * 1024, 'n');
  const std::string too_big(1200 * 1024, 't');
  write_file(s / "in-place", fits_in_place, 0644);
  write_file(s / "too-big", too_big, 0644);
  std::string x = fs / "x";

  write_file(x, old_bytes, 0644);
  struct stat before = stat_of(x);
  RunResult r = run_install({"-m", "644", s / "too-big", x});
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err, "install: writing `" + x + "': No space left on device\n");
  expect_untouched(x, before, old_bytes, "too big");
  EXPECT_EQ(directory_entries(fs.dir), std::vector<std::string>{"x"});

  r = run_install({"-b", "-m", "644", s / "in-place", x});
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err, "install: writing `" + x + "': No space left on device\n");
  expect_untouched(x, before, old_bytes, "with a backup");
  EXPECT_EQ(directory_entries(fs.dir), std::vector<std::string>{"x"});

  r = run_install({"-v", "-m", "644", s / "in-place", x});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "removed `" + x + "'\n`" + s / "in-place" + "' -> `" + x + "'\n");
  EXPECT_EQ(contents_of(x), fits_in_place);
  EXPECT_EQ(stat_of(x).st_mode & 07777, 0644u);
  EXPECT_EQ(directory_entries(fs.dir), std::vector<std::string>{"x"});
}

// A write beside the old file refused for lack of room while the file
// system has plenty (a transient refusal, or a quota that the room shown
// does not tell) fails that file: the old file is removed to make room only
// where the copy is known not to fit beside it and to fit in its place.
struct TightSpaceCase {
  const char *what;
  std::vector<std::string> args; // before the operands a and x
  const char *rules;             // FENWOOD_FAULTS
  const char *out;               // "" for none
  const char *err;               // after "install: "
};

const TightSpaceCase tight_space_cases[] = {
    {"full beside, room to spare",
     {},
     "copy_file_range:1:ENOSPC;write:1:ENOSPC",
     "",
     "writing `x': No space left on device\n"},
    {"over the quota beside, room to spare",
     {},
     "copy_file_range:1:EDQUOT;write:1:EDQUOT",
     "",
     "writing `x': Disk quota exceeded\n"},
    // "removed" announces that the old file leaves the name, before the
    // copy that fails.
    {"verbose",
     {"-v"},
     "copy_file_range:1+:ENOSPC;write:1+:ENOSPC",
     "removed `x'\n`a' -> `x'\n",
     "writing `x': No space left on device\n"},
    {"with a backup",
     {"-b"},
     "copy_file_range:1:ENOSPC;write:1:ENOSPC",
     "",
     "writing `x': No space left on device\n"},
};

void check_tight_space(const std::string &extra_rules) {
  for (const TightSpaceCase &c : tight_space_cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    const std::string new_bytes(100 * 1024, 'n');
    write_file(s / "a", new_bytes, 0644);
    write_file(s / "x", "old\n", 0600);
    struct stat before = stat_of(s / "x");
    RunOptions options = with_faults(extra_rules + c.rules);
    options.cwd = s.path;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-m", "640", "a", "x"});
    RunResult r = run_install(args, options);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.out, c.out) << r.command;
    EXPECT_EQ(r.err, std::string("install: ") + c.err) << r.command;
    EXPECT_EQ(directory_entries(s.path), (std::vector<std::string>{"a", "x"}))
        << r.command;
    expect_untouched(s / "x", before, "old\n", c.what);
  }
}

TEST(InstallFailure, TightSpace) {
  check_tight_space("");
}

TEST(InstallFailure, TightSpaceWithoutUnnamedFiles) {
  for (const char *rule : no_unnamed_files) {
    SCOPED_TRACE(rule);
    check_tight_space(std::string(rule) + ";");
  }
}

// The kernel under the user quota of 604 KiB used out of 1000 KiB refuses
// the writes of a copy beside the old file (an unnamed file); only the
// report of the quota and these refusals are simulated.  The kernel's copy
// is refused throughout, so that the writes that take over decide.
const char *const quota_refuses_beside =
    "copy_file_range:1+:EDQUOT;write:1+:EDQUOT:contains= (deleted)";

struct QuotaCase {
  const char *what;
  const char *source; // in-place (700 KiB) or too-big (1200 KiB)
  uid_t old_owner;    // the old file of 600 KiB is charged to this user
  int status;
  const char *err; // after the program's name; "" for none
};

const QuotaCase quota_cases[] = {
    {"fits in place", "in-place", 65534, 0, ""},
    {"fits nowhere", "too-big", 65534, 1,
     ": writing `x': Disk quota exceeded\n"},
    // Removing root's file gives the user's quota nothing back.
    {"old file of another user", "in-place", 0, 1,
     ": writing `x': Disk quota exceeded\n"},
};

// An ordinary user replaces a file in a directory of its own: a new file
// that fits in its quota only in place of the old one is copied in the old
// order; otherwise the quota's message and the old file intact.
TEST(InstallFailure, UserQuota) {
  if (!running_as_root())
    GTEST_SKIP() << "files of an ordinary user and of root need root";
  ScratchDir s;
  ASSERT_EQ(chmod(s.path.c_str(), 0755), 0);
  write_file(s / "in-place", std::string(700 * 1024, 'n'), 0644);
  write_file(s / "too-big", std::string(1200 * 1024, 't'), 0644);
  const std::string old_bytes(600 * 1024, 'o');
  std::string d = s / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  for (const QuotaCase &c : quota_cases) {
    SCOPED_TRACE(c.what);
    write_file(d + "/x", old_bytes, 0644);
    ASSERT_EQ(chown((d + "/x").c_str(), c.old_owner, c.old_owner), 0);
    struct stat before = stat_of(d + "/x");
    // In the fits-in-place case the kernel refuses the first write beside
    // the old file only: the old file goes, and a new one is made in its
    // place, which the log of removals and creations shows.
    std::string log = s / "log";
    write_file(log, "", 0666);
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    RunOptions nobody =
        with_faults(c.status == 0 ? "copy_file_range:1+:EDQUOT;write:1:EDQUOT"
                                  : quota_refuses_beside);
    nobody.env.push_back("FENWOOD_QUOTA=604 1000");
    nobody.env.push_back("FENWOOD_FAULT_LOG=" + log);
    nobody.env.push_back("FENWOOD_FAULT_TRACE=unlinkat,openat");
    nobody.as_nobody = true;
    nobody.cwd = d;
    RunResult r = run_install({"-v", "-m", "644", s / c.source, "x"}, nobody);
    EXPECT_EQ(r.status, c.status) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, "removed `x'\n`" + s / c.source + "' -> `x'\n");
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents_of(d + "/x"), contents_of(s / c.source));
      EXPECT_EQ(stat_of(d + "/x").st_uid, 65534u);
      std::string calls = contents_of(log);
      size_t removal = calls.find("unlinkat path=x -> 0");
      ASSERT_NE(removal, std::string::npos) << calls;
      EXPECT_NE(calls.find("openat path=. -> ", removal), std::string::npos)
          << calls;
    } else {
      EXPECT_EQ(r.err, copy_for_other_users(program_path("install")) + c.err);
      expect_untouched(d + "/x", before, old_bytes, c.what);
    }
    EXPECT_EQ(directory_entries(d), std::vector<std::string>{"x"});
    ASSERT_EQ(unlink((d + "/x").c_str()), 0);
  }
  // Quotas do not bind the super-user: the new file is made beside the old,
  // never under the name.
  write_file(d + "/x", old_bytes, 0644);
  RunOptions root =
      with_faults("copy_file_range:1+:EDQUOT;write:1+:EDQUOT:path=/d/x");
  root.env.push_back("FENWOOD_QUOTA=604 1000");
  root.cwd = d;
  RunResult r = run_install({"-m", "644", s / "in-place", "x"}, root);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(d + "/x"), contents_of(s / "in-place"));
  EXPECT_EQ(directory_entries(d), std::vector<std::string>{"x"});
}

// The same with a quota the kernel enforces, on an ext4 image mounted with
// user quotas: the limit set here, no quota tools needed.
TEST(InstallFailure, UserQuotaOfTheKernel) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_QUOTA_IMAGE, 32);
  std::string why = set_block_quota(fs.dir, USRQUOTA, 65534, 1000);
  if (!why.empty())
    GTEST_SKIP() << why;
  std::string parent = fs.dir.substr(0, fs.dir.rfind('/'));
  ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
  ScratchDir s;
  ASSERT_EQ(chmod(s.path.c_str(), 0755), 0);
  write_file(s / "in-place", std::string(700 * 1024, 'n'), 0644);
  write_file(s / "too-big", std::string(1200 * 1024, 't'), 0644);
  const std::string old_bytes(600 * 1024, 'o');
  std::string d = fs / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  write_file(d + "/x", old_bytes, 0644);
  ASSERT_EQ(chown((d + "/x").c_str(), 65534, 65534), 0);
  struct stat before = stat_of(d + "/x");
  RunOptions nobody;
  nobody.as_nobody = true;
  nobody.cwd = d;

  RunResult r = run_install({"-m", "644", s / "too-big", "x"}, nobody);
  EXPECT_EQ(r.status, 1) << r.command;
  EXPECT_EQ(r.err, copy_for_other_users(program_path("install")) +
                       ": writing `x': Disk quota exceeded\n");
  expect_untouched(d + "/x", before, old_bytes, "too big");
  EXPECT_EQ(directory_entries(d), std::vector<std::string>{"x"});

  r = run_install({"-m", "644", s / "in-place", "x"}, nobody);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(d + "/x"), std::string(700 * 1024, 'n'));
  EXPECT_EQ(directory_entries(d), std::vector<std::string>{"x"});
}

// 200 processes at once, each replacing a different file of one directory,
// as a parallel build's install step does, in five forms: every one exits 0
// with its own contents and mode in place, and no name of theirs is left.
void run_two_hundred(const std::string &rule) {
  ScratchDir s;
  std::string d = s / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  std::string strip = s / "strip";
  write_file(strip, "#!/bin/sh\nprintf 'stripped\\n' >>\"$1\"\n", 0755);
  const int runs = 200;
  std::vector<pid_t> pids;
  std::string path = program_path("install");
  for (int i = 0; i < runs; i++) {
    std::string n = std::to_string(i);
    write_file(s / ("src" + n), "new " + n + "\n", 0644);
    write_file(d + "/f" + n, "old " + n + "\n", 0600);
  }
  for (int i = 0; i < runs; i++) {
    std::string n = std::to_string(i);
    std::vector<std::string> args = {"install", "-m", i % 2 ? "640" : "755"};
    switch (i % 5) {
    case 1:
      args.push_back("-b");
      break;
    case 2:
      args.push_back("-C");
      break;
    case 3:
      args.insert(args.end(), {"-s", "--strip-program=" + strip});
      break;
    case 4:
      args.push_back("-D");
      break;
    }
    args.insert(args.end(), {s / ("src" + n), d + "/f" + n});
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> argv;
      for (std::string &a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env = {"LC_ALL=C"};
      if (!rule.empty()) {
        env = fault_injector_env();
        env.push_back("FENWOOD_FAULTS=" + rule);
      }
      std::vector<char *> envp;
      for (std::string &e : env)
        envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : pids) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed, 0);
  for (int i = 0; i < runs; i++) {
    std::string n = std::to_string(i);
    std::string f = d + "/f" + n;
    EXPECT_EQ(contents_of(f),
              "new " + n + "\n" + (i % 5 == 3 ? "stripped\n" : ""))
        << f;
    EXPECT_EQ(stat_of(f).st_mode & 07777, i % 2 ? 0640u : 0755u) << f;
    if (i % 5 == 1) {
      EXPECT_EQ(contents_of(f + "~"), "old " + n + "\n");
    }
  }
  EXPECT_EQ(dot_names(d), std::vector<std::string>{});
  EXPECT_EQ(directory_entries(d).size(), runs + runs / 5u);
}

TEST(InstallReplacement, TwoHundredRunsInOneDirectory) {
  run_two_hundred("");
}

TEST(InstallReplacement, TwoHundredRunsWithoutUnnamedFiles) {
  run_two_hundred(no_unnamed_files[0]);
}

// A replacement that fits in the place of the old file never fails for
// want of a block: on a small ext4 image with 0 to 3 blocks free, a 4 KiB
// file over a 4 KiB one installs every time.
TEST(InstallSpace, NearlyFullFileSystem) {
  for (unsigned long wanted_free : {0ul, 1ul, 2ul, 3ul}) {
    SCOPED_TRACE(std::to_string(wanted_free) + " blocks free");
    MOUNT_OR_SKIP(fs, MOUNT_EXT4_TINY_IMAGE, 8);
    ScratchDir s;
    write_file(s / "src", std::string(4096, 'n'), 0644);
    std::string d = fs / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    write_file(d + "/old", std::string(4096, 'o'), 0644);
    int fill = open((fs / "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fill, 0);
    // The file system keeps some blocks for itself: the filling takes all
    // it is given, then gives back the number wanted.
    struct statvfs v;
    ASSERT_EQ(statvfs(fs.dir.c_str(), &v), 0);
    off_t length = static_cast<off_t>(v.f_bfree - 64) * 4096;
    ASSERT_EQ(fallocate(fill, 0, 0, length), 0) << strerror(errno);
    while (fallocate(fill, 0, 0, length + 4096) == 0)
      length += 4096;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fill, length - wanted_free * 4096), 0);
    ASSERT_EQ(fsync(fill), 0);
    close(fill);
    RunResult r = run_install({"-m", "644", s / "src", d + "/old"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents_of(d + "/old"), std::string(4096, 'n'));
    EXPECT_EQ(directory_entries(d), std::vector<std::string>{"old"});
  }
}

// A directory at its file system's limit of links takes no new directory:
// replacing a file there makes none.
TEST(InstallSpace, DirectoryAtItsLinkLimit) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT2_IMAGE, 192);
  ScratchDir s;
  write_file(s / "src", "new\n", 0644);
  std::string d = fs / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  int made = 0;
  while (mkdir((d + "/" + std::to_string(made)).c_str(), 0755) == 0)
    made++;
  ASSERT_EQ(errno, EMLINK) << made << " directories: " << strerror(errno);
  write_file(d + "/x", "old\n", 0644);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-m", "644", s / "src", d + "/x"},
        std::vector<std::string>{"-b", "-m", "644", s / "src", d + "/x"},
        std::vector<std::string>{"-m", "644", s / "src", d + "/y"}}) {
    RunResult r = run_install(args);
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(contents_of(d + "/x"), "new\n");
  EXPECT_EQ(contents_of(d + "/x~"), "new\n");
  EXPECT_EQ(contents_of(d + "/y"), "new\n");
  EXPECT_EQ(dot_names(d), std::vector<std::string>{});
}

// An append-only directory refuses every replacing: that is known before
// the new file is made, so the refusal leaves nothing there; new names are
// still made.
TEST(InstallSpace, AppendOnlyDirectory) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 8);
  ScratchDir s;
  write_file(s / "src", "new\n", 0644);
  std::string d = fs / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/x", "old\n", 0644);
  struct stat before = stat_of(d + "/x");
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  int append = flags | FS_APPEND_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &append) != 0) {
    close(fd);
    GTEST_SKIP() << "no append-only directories here: " << strerror(errno);
  }
  struct Case {
    std::vector<std::string> args;
    const char *err; // "" for none
  };
  const Case cases[] = {
      {{"-v", "-m", "644"}, "cannot remove `%s': Operation not permitted\n"},
      {{"-b", "-m", "644"}, "cannot backup `%s': Operation not permitted\n"},
  };
  std::string x = d + "/x";
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {s / "src", x});
    RunResult r = run_install(args);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.out, "") << r.command;
    std::string err = c.err;
    EXPECT_EQ(r.err, "install: " + err.replace(err.find("%s"), 2, x));
    expect_untouched(x, before, "old\n", r.command);
    EXPECT_EQ(directory_entries(d), std::vector<std::string>{"x"});
  }
  RunResult r = run_install({"-m", "644", s / "src", d + "/y"});
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(directory_entries(d), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
}

// --sync: the new file's data goes to the disk before it replaces anything,
// and the directory after the placing; a sync that fails is a write that
// failed: before the placing the old file stays, after it the new one does.
TEST(InstallSync, DataBeforeThePlacingAndTheDirectoryAfter) {
  for (const char *unnamed : {"", no_unnamed_files[0]}) {
    SCOPED_TRACE(unnamed);
    ScratchDir s;
    write_file(s / "a", "alpha\n", 0644);
    write_file(s / "x", "old\n", 0644);
    std::string log = s / "log";
    RunOptions options = with_faults(unnamed);
    options.cwd = s.path;
    options.env.push_back("FENWOOD_FAULT_LOG=" + log);
    options.env.push_back("FENWOOD_FAULT_TRACE=fdatasync,fsync,renameat");
    RunResult r = run_install({"--sync", "-m", "644", "a", "x"}, options);
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    std::string calls = contents_of(log);
    size_t data = calls.find("fdatasync");
    size_t placing = calls.find("renameat");
    size_t directory = calls.find("fsync");
    ASSERT_NE(data, std::string::npos) << calls;
    ASSERT_NE(placing, std::string::npos) << calls;
    ASSERT_NE(directory, std::string::npos) << calls;
    EXPECT_LT(data, placing) << calls;
    EXPECT_LT(placing, directory) << calls;
    EXPECT_EQ(contents_of(s / "x"), "alpha\n");

    write_file(s / "x", "old\n", 0644);
    struct stat before = stat_of(s / "x");
    options = with_faults(std::string(unnamed) + ";fdatasync:1:EIO");
    options.cwd = s.path;
    r = run_install({"--sync", "-b", "-m", "644", "a", "x"}, options);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "install: writing `x': Input/output error\n");
    expect_untouched(s / "x", before, "old\n", "data");
    EXPECT_EQ(directory_entries(s.path),
              (std::vector<std::string>{"a", "log", "x"}));

    options = with_faults(std::string(unnamed) + ";fsync:1:EIO");
    options.cwd = s.path;
    r = run_install({"--sync", "-b", "-m", "644", "a", "x"}, options);
    EXPECT_EQ(r.status, 1) << r.command;
    EXPECT_EQ(r.err, "install: writing `x': Input/output error\n");
    EXPECT_EQ(contents_of(s / "x"), "alpha\n");
    EXPECT_EQ(contents_of(s / "x~"), "old\n");
  }
}

// ---- killed runs ----

// Starts install with ARGS in DIR, the fault injector preloaded with RULES
// when they are not empty; returns its process ID.
pid_t start_install(const std::vector<std::string> &args,
                    const std::string &dir, const std::string &rules) {
  std::vector<std::string> env = {"LC_ALL=C"};
  if (!rules.empty()) {
    for (const std::string &e : fault_injector_env())
      env.push_back(e);
    env.push_back("FENWOOD_FAULTS=" + rules);
  }
  std::string path = program_path("install");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(126);
    std::vector<char *> argv = {const_cast<char *>("install")};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
      envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Checks that the directory S holds the names BEFORE and one more, a
// dot-name of the killed run: what SIGKILL may leave.  Returns that name.
std::string expect_one_dot_name_left(const ScratchDir &s,
                                     std::vector<std::string> before) {
  std::vector<std::string> entries = directory_entries(s.path);
  std::string left;
  for (const std::string &name : entries)
    if (std::find(before.begin(), before.end(), name) == before.end())
      left = name;
  EXPECT_EQ(entries.size(), before.size() + 1);
  EXPECT_EQ(left.rfind(".fenwood-", 0), 0u) << left;
  EXPECT_EQ(left.size(), 19u) << left;
  return left;
}

// Feeds a fifo source to an install over an old x, kills it with SIGNAL in
// the middle of the copy and checks that x is untouched and nothing else
// was left, or with ONE_NAME_LEFT, nothing but the named temporary.
void kill_during_copy(int signal_number, const std::string &rules,
                      bool one_name_left = false) {
  ScratchDir s;
  write_file(s / "x", "old\n", 0644);
  struct stat before = stat_of(s / "x");
  ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0);
  pid_t pid = start_install({"-m", "644", "fifo", "x"}, s.path, rules);
  ASSERT_GT(pid, 0);
  int fd = open((s / "fifo").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Several times what a pipe holds: install has read and written most of
  // it when the writes are done.
  const std::string chunk(64 * 1024, 'd');
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()),
              static_cast<ssize_t>(chunk.size()));
  ASSERT_EQ(kill(pid, signal_number), 0);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
      << describe_wait(status);
  expect_untouched(s / "x", before, "old\n", strsignal(signal_number));
  if (one_name_left) {
    std::string left = expect_one_dot_name_left(s, {"fifo", "x"});
    EXPECT_EQ(stat_of(s / left).st_mode, S_IFREG | 0600u);
  } else

    EXPECT_EQ(directory_entries(s.path),
              (std::vector<std::string>{"fifo", "x"}));
}

TEST(InstallKilled, UnnamedFileGoesWithTheProcess) {
  kill_during_copy(SIGKILL, "");
}

// Without unnamed files the temporary has a name, which nothing can remove
// when the process is killed: it is the one name left, private to its user.
TEST(InstallKilled, NamedTemporaryIsTheOneNameLeft) {
  for (const char *rule : no_unnamed_files) {
    SCOPED_TRACE(rule);
    kill_during_copy(SIGKILL, rule, true);
  }
}

// A run killed while its strip program works leaves the private directory
// with the file the program was given, and nothing else, on any file system.
TEST(InstallKilled, StripDirectoryIsTheOneNameLeft) {
  for (const char *rule : {"", no_unnamed_files[1]}) {
    SCOPED_TRACE(rule);
    ScratchDir s;
    write_file(s / "a", "alpha\n", 0644);
    ASSERT_EQ(mkdir((s / "bin").c_str(), 0755), 0);
    // Says it has started, then works until it is stopped.
    write_file(s / "bin/strip",
               "#!/bin/sh\necho $$ > ../started\nexec sleep 100\n", 0755);
    std::string rules = rule;
    pid_t pid = start_install(
        {"-s", "--strip-program=" + s / "bin/strip", "a", "x"}, s.path, rules);
    ASSERT_GT(pid, 0);
    std::string started = s / "started";
    // The program writes its process ID and a newline into the file.
    auto has_started = [&] {
      std::string text = contents_of(started);
      return !text.empty() && text.back() == '\n';
    };
    for (int i = 0; i < 1000 && !has_started(); i++)
      usleep(10 * 1000);
    pid_t strip = atoi(contents_of(started).c_str());
    ASSERT_GT(strip, 0) << "the strip program did not start";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    kill(strip, SIGKILL);
    ASSERT_EQ(unlink(started.c_str()), 0);
    std::string left = expect_one_dot_name_left(s, {"a", "bin"});
    EXPECT_EQ(stat_of(s / left).st_mode, S_IFDIR | 0700u);
    EXPECT_EQ(directory_entries(s / left), std::vector<std::string>{"x"});
  }
}

TEST(InstallKilled, NamedTemporaryIsRemovedOnTermination) {
  for (const char *rule : no_unnamed_files) {
    SCOPED_TRACE(rule);
    kill_during_copy(SIGTERM, rule);
    kill_during_copy(SIGINT, rule);
    kill_during_copy(SIGHUP, rule);
  }
}

// ---- without unnamed files ----

// The end state of the directory PATH: each name with its type, mode and
// bytes.
std::vector<std::string> state_of(const std::string &path) {
  std::vector<std::string> lines;
  for (const std::string &name : directory_entries(path)) {
    struct stat st = stat_of(path + "/" + name);
    char mode[16];
    snprintf(mode, sizeof mode, " %06o ", static_cast<unsigned>(st.st_mode));
    lines.push_back(name + mode +
                    (S_ISDIR(st.st_mode) ? std::string("dir")
                                         : contents_of(path + "/" + name)));
  }
  return lines;
}

// The usual ways of installing, with and without unnamed files: the same
// outputs and the same files, and no temporary left.
TEST(InstallWithoutUnnamedFiles, SameResults) {
  const std::vector<std::vector<std::string>> runs = {
      {"-m", "644", "a", "x"},
      {"-b", "-m", "600", "b", "x"},
      {"--backup=numbered", "a", "x"},
      {"--backup=numbered", "b", "x"},
      {"-C", "-m", "600", "b", "x"},
      {"-s", "-m", "700", "a", "stripped"},
      {"-v", "-t", "dir", "a", "b"},
      {"-D", "-v", "a", "new/sub/file"},
      {"-m", "640", "fifo", "from-fifo"},
  };
  std::vector<std::string> reference;
  for (const char *rule : {"", no_unnamed_files[0], no_unnamed_files[1]}) {
    SCOPED_TRACE(rule);
    ScratchDir s;
    write_file(s / "a", "alpha\n", 0644);
    write_file(s / "b", "bravo\n", 0644);
    write_file(s / "x", "old\n", 0644);
    ASSERT_EQ(mkdir((s / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((s / "bin").c_str(), 0755), 0);
    write_file(s / "bin/strip", "#!/bin/sh\necho stripped >>\"$1\"\n", 0755);
    std::vector<std::string> outputs;
    for (const std::vector<std::string> &args : runs) {
      RunOptions options = with_faults(rule);
      options.cwd = s.path;
      options.env.push_back("PATH=" + s / "bin");
      bool fifo = args.back() == "from-fifo";
      if (fifo) {
        // A short-lived writer feeds the fifo source.
        ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0);
        pid_t writer = fork();
        if (writer == 0) {
          int fd = open((s / "fifo").c_str(), O_WRONLY);
          (void)!write(fd, "through a fifo\n", 15);
          _exit(0);
        }
        RunResult r = run_install(args, options);
        waitpid(writer, nullptr, 0);
        ASSERT_EQ(unlink((s / "fifo").c_str()), 0);
        outputs.push_back(std::to_string(r.status) + r.out + r.err);
        continue;
      }
      RunResult r = run_install(args, options);
      outputs.push_back(std::to_string(r.status) + r.out + r.err);
    }
    std::vector<std::string> state = outputs;
    for (const char *dir : {".", "dir", "new/sub"})
      for (const std::string &line : state_of(s / dir))
        state.push_back(std::string(dir) + "/" + line);
    if (reference.empty()) {
      reference = state;
      for (const std::string &out : outputs)
        EXPECT_EQ(out[0], '0') << out;
    } else {
      EXPECT_EQ(state, reference);
    }
  }
}

} // namespace
