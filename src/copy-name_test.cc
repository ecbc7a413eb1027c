// Tests of copying one name: the engine driven with chosen options on real
// files, each case in a forked child whose output is captured.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "copy.h"
#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

#include "child-output.h"
#include "copy-identity.h"
#include "copy-name.h"
#include "copy-prompt.h"
#include "create-context.h"
#include "create-destination.h"
#include "fault-child.h"
#include "frame.h"
#include "hard-link.h"
#include "install-settings.h"
#include "mounted-fs.h"
#include "read-names.h"
#include "run-program.h"
#include "test-files.h"

// What a case run in a child left behind.
struct Captured {
  int status = -1; // the child's exit status, or 128 + its signal
  std::string out, err;
};

// How the child is set up.
struct ChildSetup {
  const std::string *input = nullptr; // standard input; /dev/null when null
  mode_t umask_value = 0;             // install runs with a umask of 0
  std::string cwd;                    // changed into first when not empty
  bool as_nobody = false;             // drop to user and group 65534
};

static ChildSetup with_umask(mode_t mask) {
  ChildSetup setup;
  setup.umask_value = mask;
  return setup;
}

static ChildSetup with_input(const std::string *input, bool as_nobody = false) {
  ChildSetup setup;
  setup.input = input;
  setup.as_nobody = as_nobody;
  return setup;
}

static ChildSetup in_directory(const std::string &cwd) {
  ChildSetup setup;
  setup.cwd = cwd;
  return setup;
}

// The engine's run in a child of run_engine.
static CopyRun engine_run;

// Runs BODY in a child that has a fresh run of the engine and the program name
// "install", standard output and error captured into files under SCRATCH;
// BODY's result is the child's exit status.
static Captured run_engine(const ScratchDir &scratch,
                           const std::function<int()> &body,
                           const ChildSetup &setup = {}) {
  std::string out_path = scratch / ".out";
  std::string err_path = scratch / ".err";
  int in_pipe[2] = {-1, -1};
  if (setup.input != nullptr) {
    if (pipe(in_pipe) != 0)
      abort();
    // Small answers fit in the pipe whole.
    if (write(in_pipe[1], setup.input->data(), setup.input->size()) !=
        static_cast<ssize_t>(setup.input->size()))
      abort();
    close(in_pipe[1]);
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    abort();
  if (pid == 0) {
    int in = setup.input != nullptr ? in_pipe[0] : open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(err, 2) < 0)
      _exit(120);
    umask(setup.umask_value);
    if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0)
      _exit(121);
    if (setup.as_nobody && !drop_privileges())
      _exit(122);
    program_invocation_name = const_cast<char *>("install");
    invoked_name = "install";
    copy_run_init(&engine_run);
    int status = body();
    fflush(stdout);
    _exit(status);
  }
  if (setup.input != nullptr)
    close(in_pipe[0]);
  int wstatus;
  if (waitpid(pid, &wstatus, 0) != pid)
    abort();
  Captured c;
  c.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  c.out = contents_of(out_path);
  c.err = contents_of(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return c;
}

// Exit-status bits of a copy run in a child.
enum {
  RESULT_OK = 1,        // copy_path returned true
  RESULT_INTO_SELF = 2, // *copy_into_self was set
  RESULT_RENAMED = 4,   // *rename_succeeded was set
  RESULT_UNTOUCHED = 8, // *rename_succeeded was left as it was (null given)
};

// copy_path(SOURCE, DEST) with CO, its outcome in the RESULT_ bits.
static int copy_status(const std::string &source, const std::string &dest,
                       const CopyOptions &co, bool dest_known_absent = false,
                       bool pass_renamed = true) {
  bool into_self = true;
  bool renamed = false;
  bool ok =
      copy_path(source.c_str(), dest.c_str(), dest_known_absent, &co,
                &engine_run, &into_self, pass_renamed ? &renamed : nullptr);
  return (ok ? RESULT_OK : 0) | (into_self ? RESULT_INTO_SELF : 0) |
         (renamed ? RESULT_RENAMED : 0);
}

// Copies SOURCE to DEST with CO in a child.
static Captured copy_in_child(const ScratchDir &scratch,
                              const std::string &source,
                              const std::string &dest, const CopyOptions &co,
                              const ChildSetup &setup = {}) {
  return run_engine(
      scratch, [&] { return copy_status(source, dest, co); }, setup);
}

// NAME as the messages quote it in the C locale.
static std::string q(const std::string &name) {
  return "`" + name + "'";
}

static CopyOptions install_options() {
  CopyOptions co;
  set_install_copy_options(&co);
  return co;
}

// Options for copying whole trees by hand, nothing preserved.
static CopyOptions tree_options() {
  CopyOptions co;
  memset(&co, 0, sizeof co);
  co.backup_type = no_backups;
  co.link_follow = FOLLOW_NONE;
  co.overwrite_policy = OVERWRITE_DEFAULT;
  co.sparse_mode = SPARSE_AUTO;
  co.reflink_mode = REFLINK_NEVER;
  co.copy_contents = true;
  co.recurse = true;
  return co;
}

static std::string link_target(const std::string &name) {
  char buffer[4096];
  ssize_t n = readlink(name.c_str(), buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, n);
}

// ---------------------------------------------------------------------------

TEST(CopyPathInstall, CopiesFilesFifosAndDevicesAsData) {
  ScratchDir dir;
  write_file(dir / "prog", "program text\n", 0755);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "prog").c_str(), (dir / "link").c_str()), 0);
  CopyOptions co = install_options();

  struct Case {
    const char *source; // in DIR, or absolute
    const char *data;   // what the destination holds
  } cases[] = {
      {"prog", "program text\n"},
      {"link", "program text\n"}, // a source link is followed
      {"/dev/null", ""},          // a device read like a file
      {"fifo", "through the fifo"},
  };
  for (const Case &c : cases) {
    std::string source =
        c.source[0] == '/' ? std::string(c.source) : dir / c.source;
    std::string dest = dir / "dest";
    unlink(dest.c_str());
    Captured r = run_engine(dir, [&] {
      if (strcmp(c.source, "fifo") == 0 && fork() == 0) {
        int fd = open(source.c_str(), O_WRONLY);
        (void)!write(fd, c.data, strlen(c.data));
        _exit(0);
      }
      int status = copy_status(source, dest, co);
      while (wait(nullptr) > 0) {
      }
      return status;
    });
    EXPECT_EQ(r.status, RESULT_OK) << c.source << r.err;
    EXPECT_EQ(r.err, "") << c.source;
    EXPECT_EQ(r.out, "") << c.source;
    struct stat st = stat_of(dest);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.source;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.source;
    EXPECT_EQ(contents_of(dest), c.data) << c.source;
  }
}

TEST(CopyPathInstall, RefusesDirectoriesAndMissingSources) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  CopyOptions co = install_options();
  Captured r = copy_in_child(dir, dir / "d", dir / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: omitting directory " + q(dir / "d") + "\n");
  EXPECT_FALSE(exists(dir / "dest"));

  r = copy_in_child(dir, dir / "none", dir / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot stat " + q(dir / "none") +
                       ": No such file or directory\n");
}

TEST(CopyPathInstall, RemovesAnExistingDestinationFirst) {
  ScratchDir dir;
  write_file(dir / "new", "new data\n");
  // The old destination is another name of a file that must keep its data,
  // and is not writable: it is replaced, never written through.
  write_file(dir / "other", "other data\n", 0444);
  ASSERT_EQ(link((dir / "other").c_str(), (dir / "dest").c_str()), 0);
  CopyOptions co = install_options();
  co.verbose = true;
  Captured r = copy_in_child(dir, dir / "new", dir / "dest", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "removed " + q(dir / "dest") + "\n" + q(dir / "new") +
                       " -> " + q(dir / "dest") + "\n");
  EXPECT_EQ(contents_of(dir / "dest"), "new data\n");
  EXPECT_EQ(contents_of(dir / "other"), "other data\n");
  EXPECT_EQ(stat_of(dir / "other").st_nlink, 1u);
}

TEST(CopyPathInstall, RefusesToCopyAFileOntoItself) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "file", "data\n");
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  CopyOptions co = install_options();
  struct Case {
    std::string source, dest;
  } cases[] = {
      {dir / "file", dir / "file"},
      {dir / "file", dir / "sub/../file"}, // one entry under two names
      {dir / "link", dir / "file"},        // the file the link points to
  };
  for (const Case &c : cases) {
    Captured r = copy_in_child(dir, c.source, c.dest, co);
    EXPECT_EQ(r.status, 0) << c.dest;
    EXPECT_EQ(r.err, "install: " + q(c.source) + " and " + q(c.dest) +
                         " are the same file\n");
    EXPECT_EQ(contents_of(dir / "file"), "data\n") << c.dest;
    EXPECT_EQ(link_target(dir / "link"), "file");
  }
}

TEST(CopyPathInstall, ReplacesAnotherNameOfTheSource) {
  ScratchDir dir;
  write_file(dir / "file", "data\n");
  ASSERT_EQ(link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "soft").c_str()), 0);
  CopyOptions co = install_options();
  for (const char *name : {"hard", "soft"}) {
    Captured r = copy_in_child(dir, dir / "file", dir / name, co);
    EXPECT_EQ(r.status, RESULT_OK) << name << r.err;
    EXPECT_EQ(r.err, "") << name;
    struct stat st = stat_of(dir / name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_NE(st.st_ino, stat_of(dir / "file").st_ino) << name;
    EXPECT_EQ(contents_of(dir / name), "data\n") << name;
  }
  EXPECT_EQ(contents_of(dir / "file"), "data\n");
  EXPECT_EQ(stat_of(dir / "file").st_nlink, 1u);
}

TEST(CopyPathInstall, RefusesToOverwriteWhatThisRunCreated) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  write_file(dir / "a/x", "first\n");
  write_file(dir / "b/x", "second\n");
  for (BackupType backups : {no_backups, numbered_backups}) {
    unlink((dir / "t/x").c_str());
    unlink((dir / "t/x.~1~").c_str());
    Captured r = run_engine(dir, [&] {
      CopyOptions co = install_options();
      co.backup_type = backups;
      engine_run.created_dests = name_set_create(hash_name_identity);
      int first = copy_status(dir / "a/x", dir / "t/x", co);
      int second = copy_status(dir / "b/x", dir / "t/x", co);
      return first << 4 | second;
    });
    if (backups == no_backups) {
      EXPECT_EQ(r.status, RESULT_OK << 4);
      EXPECT_EQ(r.err, "install: will not overwrite just-created " +
                           q(dir / "t/x") + " with " + q(dir / "b/x") + "\n");
      EXPECT_EQ(contents_of(dir / "t/x"), "first\n");
    } else {
      EXPECT_EQ(r.status, RESULT_OK << 4 | RESULT_OK) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents_of(dir / "t/x"), "second\n");
      EXPECT_EQ(contents_of(dir / "t/x.~1~"), "first\n");
    }
  }
}

TEST(CopyPathInstall, BacksUpTheOldFile) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  write_file(dir / "dest", "old\n");
  CopyOptions co = install_options();
  co.backup_type = simple_backups;
  co.verbose = true;
  Captured r = copy_in_child(dir, dir / "new", dir / "dest", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.out, q(dir / "new") + " -> " + q(dir / "dest") +
                       " (backup: " + q(dir / "dest~") + ")\n");
  EXPECT_EQ(contents_of(dir / "dest"), "new\n");
  EXPECT_EQ(contents_of(dir / "dest~"), "old\n");

  // The backup name of the destination is the source itself.
  r = copy_in_child(dir, dir / "dest~", dir / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: backing up " + q(dir / "dest") +
                       " would destroy source;  " + q(dir / "dest~") +
                       " not copied\n");
  EXPECT_EQ(contents_of(dir / "dest"), "new\n");
  EXPECT_EQ(contents_of(dir / "dest~"), "old\n");
}

TEST(CopyPathInstall, PutsTheBackupBackWhenTheCopyFails) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  write_file(dir / "dest", "old\n");
  CopyOptions co = install_options();
  co.backup_type = numbered_backups;
  co.verbose = true;
  Captured r = run_engine(dir, [&] {
    FaultRules rules("open:1:EIO:path=/new");
    return copy_status(dir / "new", dir / "dest", co);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot open " + q(dir / "new") +
                       " for reading: Input/output error\n");
  EXPECT_EQ(r.out, q(dir / "new") + " -> " + q(dir / "dest") + " (backup: " +
                       q(dir / "dest.~1~") + ")\n" + q(dir / "dest.~1~") +
                       " -> " + q(dir / "dest") + " (unbackup)\n");
  EXPECT_EQ(contents_of(dir / "dest"), "old\n");
  EXPECT_FALSE(exists(dir / "dest.~1~"));
}

TEST(CopyPathInstall, AFullFileSystemLeavesTheOriginalInPlace) {
  // The destination's file system has room for the old file and its backup
  // name, but not for the new data.
  MOUNT_OR_SKIP(small, MOUNT_TMPFS, 1);
  ScratchDir dir;
  write_file(dir / "new", std::string(3 << 20, 'n'));
  write_file(small / "dest", "old\n");
  CopyOptions co = install_options();
  co.backup_type = simple_backups;
  co.verbose = true;
  Captured r = copy_in_child(dir, dir / "new", small / "dest", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: writing " + q(small / "dest") +
                       ": No space left on device\n");
  EXPECT_EQ(r.out, q(dir / "new") + " -> " + q(small / "dest") + " (backup: " +
                       q(small / "dest~") + ")\n" + q(small / "dest~") +
                       " -> " + q(small / "dest") + " (unbackup)\n");
  EXPECT_EQ(contents_of(small / "dest"), "old\n");
  EXPECT_FALSE(exists(small / "dest~"));
}

TEST(CopyPathInstall, RefusesToWriteThroughALinkThisRunCreated) {
  ScratchDir dir;
  write_file(dir / "file", "data\n");
  write_file(dir / "target", "target\n");
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  Captured r = run_engine(dir, [&] {
    // A symbolic-link copy of this run makes t/l; a copy that follows an
    // existing destination then meets it.
    CopyOptions links = tree_options();
    links.recurse = false;
    links.symbolic_link = true;
    engine_run.created_dests = name_set_create(hash_name_identity);
    int first = copy_status(dir / "target", dir / "t/l", links);
    CopyOptions co = install_options();
    co.remove_dest_first = false;
    int second = copy_status(dir / "file", dir / "t/l", co);
    return first << 4 | second;
  });
  EXPECT_EQ(r.status, RESULT_OK << 4) << r.err;
  EXPECT_EQ(r.err, "install: will not copy " + q(dir / "file") +
                       " through just-created symlink " + q(dir / "t/l") +
                       "\n");
  EXPECT_EQ(link_target(dir / "t/l"), dir / "target");
  EXPECT_EQ(contents_of(dir / "target"), "target\n");
}

TEST(CopyTree, PreservesModesOwnersTimesAndHardLinks) {
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((src + "/closed").c_str(), 0755), 0);
  write_file(src + "/a", "a data\n", 0640);
  write_file(src + "/sub/b", "b data\n", 0604);
  write_file(src + "/closed/z", "z data\n", 0444);
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/sub/c").c_str()), 0);
  ASSERT_EQ(symlink("../a", (src + "/sub/l").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0620), 0);
  ASSERT_EQ(chmod((src + "/fifo").c_str(), 0620), 0);
  // Entries are copied into it although its owner may not write it.
  ASSERT_EQ(chmod((src + "/closed").c_str(), 0555), 0);
  bool root = running_as_root();
  if (root) {
    for (const char *name : {"a", "sub/b", "sub", "fifo"})
      ASSERT_EQ(lchown((src + "/" + name).c_str(), 1234, 5678), 0) << name;
    ASSERT_EQ(lchown((src + "/sub/l").c_str(), 4321, 8765), 0);
  }
  const char *timed[] = {"a",        "sub/b", "fifo",  "sub/l",
                         "closed/z", "sub",   "closed"};
  for (size_t i = 0; i < sizeof timed / sizeof *timed; i++)
    set_mtime(src + "/" + timed[i], 1000000000 + 1000 * i);

  CopyOptions co = tree_options();
  co.copy_perms = co.copy_times = co.copy_hard_links = true;
  co.copy_owner = root;
  co.privileged_chown = root;
  std::string dst = dir / "dst";
  Captured r = copy_in_child(dir, src, dst, co, with_umask(022));
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  struct Expect {
    const char *name;
    mode_t mode; // with the type bits
    uid_t uid;
    gid_t gid;
  } expected[] = {
      {"a", S_IFREG | 0640, 1234, 5678},
      {"sub", S_IFDIR | 0750, 1234, 5678},
      {"sub/b", S_IFREG | 0604, 1234, 5678},
      {"sub/c", S_IFREG | 0640, 1234, 5678},
      {"sub/l", S_IFLNK | 0777, 4321, 8765},
      {"fifo", S_IFIFO | 0620, 1234, 5678},
      {"closed", S_IFDIR | 0555, 0, 0},
      {"closed/z", S_IFREG | 0444, 0, 0},
  };
  for (const Expect &e : expected) {
    struct stat st = stat_of(dst + "/" + e.name);
    EXPECT_EQ(st.st_mode, e.mode) << e.name;
    if (root) {
      EXPECT_EQ(st.st_uid, e.uid) << e.name;
      EXPECT_EQ(st.st_gid, e.gid) << e.name;
    }
  }
  for (size_t i = 0; i < sizeof timed / sizeof *timed; i++) {
    struct stat st = stat_of(dst + "/" + timed[i]);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000 + 1000 * static_cast<time_t>(i))
        << timed[i];
  }
  EXPECT_EQ(contents_of(dst + "/sub/b"), "b data\n");
  EXPECT_EQ(contents_of(dst + "/closed/z"), "z data\n");
  EXPECT_EQ(stat_of(dst + "/a").st_ino, stat_of(dst + "/sub/c").st_ino);
  EXPECT_EQ(stat_of(dst + "/a").st_nlink, 2u);
  EXPECT_EQ(link_target(dst + "/sub/l"), "../a");
  EXPECT_EQ(contents_of(dst + "/sub/l"), "a data\n");
  if (!root)
    GTEST_SKIP() << "owners are checked only as root";
}

TEST(CopyTree, WithholdsGroupAndOtherBitsUntilTheyAreAllowed) {
  // Without preserved permissions a new directory gets the source's mode
  // through the umask; a directory that its owner cannot write is still
  // filled and then given its mode back.
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0777), 0);
  ASSERT_EQ(chmod(src.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((src + "/ro").c_str(), 0555), 0);
  write_file(src + "/ro/f", "f\n", 0666);
  CopyOptions co = tree_options();
  for (mode_t mask : {022, 0}) {
    std::string dst = dir / ("dst" + std::to_string(mask));
    Captured r = copy_in_child(dir, src, dst, co, with_umask(mask));
    EXPECT_EQ(r.status, RESULT_OK) << mask << r.err;
    EXPECT_EQ(r.err, "") << mask;
    EXPECT_EQ(stat_of(dst).st_mode & 07777, 0777 & ~mask) << mask;
    EXPECT_EQ(stat_of(dst + "/ro").st_mode & 07777, 0555 & ~mask) << mask;
    EXPECT_EQ(stat_of(dst + "/ro/f").st_mode & 07777, 0666 & ~mask) << mask;
    EXPECT_EQ(contents_of(dst + "/ro/f"), "f\n") << mask;
  }
}

TEST(CopyTree, RefusesToCopyADirectoryIntoItself) {
  ScratchDir dir;
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/f", "f\n");
  CopyOptions co = tree_options();
  Captured r = copy_in_child(dir, d, d + "/sub", co);
  EXPECT_EQ(r.status, RESULT_INTO_SELF);
  EXPECT_EQ(r.err, "install: cannot copy a directory, " + q(d) +
                       ", into itself, " + q(d + "/sub") + "\n");
  EXPECT_TRUE(S_ISDIR(stat_of(d + "/sub").st_mode));
  EXPECT_FALSE(exists(d + "/sub/sub/sub"));
}

TEST(CopyTree, RefusesACyclicSymbolicLink) {
  ScratchDir dir;
  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  write_file(d + "/f", "f\n");
  ASSERT_EQ(symlink(".", (d + "/loop").c_str()), 0);
  CopyOptions co = tree_options();
  co.link_follow = FOLLOW_ALL;
  Captured r = copy_in_child(dir, d, dir / "out", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot copy cyclic symbolic link " +
                       q(d + "/loop") + "\n");
  EXPECT_EQ(contents_of(dir / "out/f"), "f\n");
  EXPECT_FALSE(exists(dir / "out/loop"));
}

TEST(CopyTree, LeavesOtherFileSystemsEmptyWhenAsked) {
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  write_file(src + "/f", "f\n");
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS);
  write_file(fs / "inside", "inside\n");
  ASSERT_EQ(symlink(fs.dir.c_str(), (src + "/mnt").c_str()), 0);
  // Followed operands reach the mount through the link; the mount is
  // copied as a directory on another file system than its parent.
  CopyOptions co = tree_options();
  co.link_follow = FOLLOW_ALL;
  for (bool same_fs : {true, false}) {
    std::string dst = dir / (same_fs ? "one" : "all");
    co.same_fs_only = same_fs;
    Captured r = copy_in_child(dir, src, dst, co);
    EXPECT_EQ(r.status, RESULT_OK) << same_fs << r.err;
    EXPECT_EQ(contents_of(dst + "/f"), "f\n") << same_fs;
    EXPECT_TRUE(S_ISDIR(stat_of(dst + "/mnt").st_mode)) << same_fs;
    EXPECT_EQ(exists(dst + "/mnt/inside"), !same_fs) << same_fs;
  }
}

TEST(CopyTree, FirstDirectoryNotedOnlyThroughEntries) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
  write_file(dir / "full/f", "f\n");
  CopyOptions co = tree_options();
  Captured r = run_engine(dir, [&] {
    int status = 0;
    for (const char *name : {"empty", "full"}) {
      bool noted = false;
      bool into_self = true;
      bool ok = copy_one_name((dir / name).c_str(),
                              (dir / (std::string(name) + ".copy")).c_str(),
                              false, 0, nullptr, &co, &engine_run, true, &noted,
                              &into_self, nullptr);
      status = status << 2 | (ok ? 2 : 0) | (noted ? 1 : 0);
    }
    // The first directory made was remembered under its new name.
    struct stat st;
    if (stat((dir / "empty.copy").c_str(), &st) != 0)
      return 100;
    const char *noted_name =
        lookup_copied(engine_run.copied_inodes, st.st_ino, st.st_dev);
    if (noted_name == nullptr || dir / "empty.copy" != noted_name)
      return 101;
    return status;
  });
  // The empty directory leaves the flag false again; one with entries
  // leaves it as they did.
  EXPECT_EQ(r.status, 2 << 2 | 3) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(CopyRename, MovesWithinAFileSystem) {
  ScratchDir dir;
  write_file(dir / "a", "a\n");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/sub").c_str(), 0755), 0);
  CopyOptions co = tree_options();
  co.rename_mode = true;
  co.verbose = true;
  Captured r = copy_in_child(dir, dir / "a", dir / "b", co);
  EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << r.err;
  EXPECT_EQ(r.out, q(dir / "a") + " -> " + q(dir / "b") + "\n");
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(contents_of(dir / "b"), "a\n");

  r = copy_in_child(dir, dir / "d", dir / "e", co);
  EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << r.err;
  EXPECT_EQ(r.out, q(dir / "d") + " -> " + q(dir / "e") + "\n");
  EXPECT_TRUE(S_ISDIR(stat_of(dir / "e/sub").st_mode));

  // Without a flag to set, the move is the same.
  r = run_engine(
      dir, [&] { return copy_status(dir / "b", dir / "c", co, false, false); });
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(contents_of(dir / "c"), "a\n");

  co.verbose = false;
  r = copy_in_child(dir, dir / "e", dir / "e/sub/x", co);
  EXPECT_EQ(r.status, RESULT_OK | RESULT_INTO_SELF);
  EXPECT_EQ(r.err, "install: cannot move " + q(dir / "e") +
                       " to a subdirectory of itself, " + q(dir / "e/sub/x") +
                       "\n");
  EXPECT_TRUE(exists(dir / "e/sub"));
}

TEST(CopyRename, SkipsOrRemovesAnotherNameOfTheSource) {
  ScratchDir dir;
  CopyOptions co = tree_options();
  co.rename_mode = true;
  co.verbose = true;
  for (OverwritePolicy policy : {OVERWRITE_NEVER, OVERWRITE_FORCE}) {
    unlink((dir / "a").c_str());
    unlink((dir / "b").c_str());
    write_file(dir / "a", "a\n");
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
    co.overwrite_policy = policy;
    Captured r = copy_in_child(dir, dir / "a", dir / "b", co);
    EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << policy << r.err;
    EXPECT_EQ(r.err, "") << policy;
    if (policy == OVERWRITE_NEVER) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(exists(dir / "a"));
    } else {
      // The destination holds the data already: only the source goes.
      EXPECT_EQ(r.out, "removed " + q(dir / "a") + "\n");
      EXPECT_FALSE(exists(dir / "a"));
    }
    EXPECT_EQ(contents_of(dir / "b"), "a\n") << policy;
  }
}

TEST(CopyRename, CopiesAcrossFileSystems) {
  ScratchDir dir;
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS);
  write_file(dir / "a", "a data\n", 0640);
  write_file(fs / "b", "old\n");
  CopyOptions co = tree_options();
  co.rename_mode = true;
  Captured r = copy_in_child(dir, dir / "a", fs / "b", co);
  // Removing the source is left to the caller.
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(fs / "b"), "a data\n");
  EXPECT_EQ(stat_of(fs / "b").st_mode & 07777, 0640u);
  EXPECT_EQ(contents_of(dir / "a"), "a data\n");
}

TEST(CopyPrompt, AsksBeforeOverwriting) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  CopyOptions co = tree_options();
  co.recurse = false;
  co.overwrite_policy = OVERWRITE_ASK;
  struct Case {
    const char *input;
    const char *data; // the destination's afterwards
  } cases[] = {
      {"y\n", "new\n"}, {"yes please\n", "new\n"},
      {"n\n", "old\n"}, {"maybe\n", "old\n"},
      {"", "old\n"},  // end of input
      {"y", "new\n"}, // an answer that ends the input without a newline
      {"n", "old\n"},
  };
  for (const Case &c : cases) {
    write_file(dir / "dest", "old\n");
    std::string input = c.input;
    Captured r =
        copy_in_child(dir, dir / "new", dir / "dest", co, with_input(&input));
    EXPECT_EQ(r.status, RESULT_OK) << c.input << r.err;
    EXPECT_EQ(r.err, "install: overwrite " + q(dir / "dest") + "? ") << c.input;
    EXPECT_EQ(contents_of(dir / "dest"), c.data) << c.input;
  }
}

TEST(CopyPrompt, NamesTheModeOfAnUnwritableDestination) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  write_file(dir / "dest", "old\n", 04444);
  CopyOptions co = tree_options();
  co.recurse = false;
  co.overwrite_policy = OVERWRITE_ASK;
  std::string input = "n\n";
  Captured r = copy_in_child(dir, dir / "new", dir / "dest", co,
                             with_input(&input, running_as_root()));
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "install: try to overwrite " + q(dir / "dest") +
                       ", overriding mode 4444 (r-Sr--r--)? ");
  EXPECT_EQ(contents_of(dir / "dest"), "old\n");
}

TEST(CopyPrompt, AsksBeforeMovingOntoAnUnwritableFileOnATerminal) {
  ScratchDir dir;
  // The directory lets the unprivileged child replace names in it.
  std::string w = dir / "w";
  ASSERT_EQ(mkdir(w.c_str(), 0777), 0);
  ASSERT_EQ(chmod(w.c_str(), 0777), 0);
  write_file(w + "/new", "new\n", 0644);
  write_file(w + "/dest", "old\n", 0444);
  CopyOptions co = tree_options();
  co.rename_mode = true;
  std::string input = "n\n";
  for (bool tty : {true, false}) {
    co.input_is_tty = tty;
    Captured r = copy_in_child(dir, w + "/new", w + "/dest", co,
                               with_input(&input, running_as_root()));
    EXPECT_EQ(r.status, RESULT_OK | RESULT_RENAMED) << tty << r.err;
    if (tty) {
      EXPECT_EQ(r.err, "install: try to overwrite " + q(w + "/dest") +
                           ", overriding mode 0444 (r--r--r--)? ");
      EXPECT_EQ(contents_of(w + "/dest"), "old\n");
      EXPECT_TRUE(exists(w + "/new"));
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(contents_of(w + "/dest"), "new\n");
      EXPECT_FALSE(exists(w + "/new"));
    }
  }
}

TEST(CopyPolicy, NeverOverwriteAndOnlyIfNewer) {
  ScratchDir dir;
  write_file(dir / "new", "new\n");
  set_mtime(dir / "new", 2000000000);
  struct Case {
    const char *what;
    bool never, newer;
    bool dest_exists;
    time_t dest_time;
    const char *data;
  } cases[] = {
      {"never, existing", true, false, true, 1000000000, "old\n"},
      {"never, missing", true, false, false, 0, "new\n"},
      {"newer, destination newer", false, true, true, 2000000001, "old\n"},
      {"newer, same time", false, true, true, 2000000000, "old\n"},
      {"newer, destination older", false, true, true, 1999999999, "new\n"},
  };
  for (const Case &c : cases) {
    unlink((dir / "dest").c_str());
    if (c.dest_exists) {
      write_file(dir / "dest", "old\n");
      set_mtime(dir / "dest", c.dest_time);
    }
    CopyOptions co = tree_options();
    co.overwrite_policy = c.never ? OVERWRITE_NEVER : OVERWRITE_DEFAULT;
    co.only_if_newer = c.newer;
    Captured r = copy_in_child(dir, dir / "new", dir / "dest", co);
    // A destination found up to date counts as moved in rename mode; the
    // flag is set whatever the mode.
    int skipped = c.newer && strcmp(c.data, "old\n") == 0 ? RESULT_RENAMED : 0;
    EXPECT_EQ(r.status, RESULT_OK | skipped) << c.what << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(contents_of(dir / "dest"), c.data) << c.what;
  }
}

TEST(CopyPolicy, LinksAnUpToDateDestinationLikeItsSource) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  write_file(src + "/a", "a\n");
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/c").c_str()), 0);
  set_mtime(src + "/a", 1000000000);
  for (const char *name : {"/a", "/c"}) {
    write_file(dst + name, "kept\n");
    set_mtime(dst + name, 1000000001);
  }
  CopyOptions co = tree_options();
  co.only_if_newer = true;
  Captured r = copy_in_child(dir, src, dst, co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dst + "/a"), "kept\n");
  EXPECT_EQ(stat_of(dst + "/a").st_ino, stat_of(dst + "/c").st_ino);
}

TEST(CopyConflicts, RefusesToMixDirectoriesAndFiles) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  CopyOptions co = tree_options();
  Captured r = copy_in_child(dir, dir / "d", dir / "f", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot overwrite non-directory " + q(dir / "f") +
                       " with directory " + q(dir / "d") + "\n");
  r = copy_in_child(dir, dir / "f", dir / "d", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot overwrite directory " + q(dir / "d") +
                       " with non-directory\n");
  EXPECT_EQ(contents_of(dir / "f"), "f\n");
}

TEST(CopyConflicts, WarnsAboutARepeatedSource) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  Captured r = run_engine(dir, [&] {
    CopyOptions co = tree_options();
    engine_run.seen_sources = name_set_create(hash_identity_only);
    int first = copy_status(dir / "f", dir / "t/a", co);
    int second = copy_status(dir / "f", dir / "t/b", co);
    return first << 4 | second;
  });
  EXPECT_EQ(r.status, RESULT_OK << 4 | RESULT_OK);
  EXPECT_EQ(r.err, "install: warning: source file " + q(dir / "f") +
                       " specified more than once\n");
  EXPECT_TRUE(exists(dir / "t/a"));
  EXPECT_FALSE(exists(dir / "t/b"));
}

TEST(CopyLinks, MakesHardAndSymbolicLinks) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "taken", "taken\n");
  CopyOptions co = tree_options();
  co.recurse = false;
  co.hard_link = true;
  Captured r = copy_in_child(dir, dir / "f", dir / "h", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(stat_of(dir / "h").st_ino, stat_of(dir / "f").st_ino);
  r = copy_in_child(dir, dir / "f", dir / "taken", co);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: cannot create hard link " + q(dir / "taken") +
                       " to " + q(dir / "f") + ": File exists\n");
  EXPECT_EQ(contents_of(dir / "taken"), "taken\n");

  co.hard_link = false;
  co.symbolic_link = true;
  r = copy_in_child(dir, dir / "f", dir / "s", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(link_target(dir / "s"), dir / "f");
  // A relative target is right only for a link in the current directory.
  r = copy_in_child(dir, "f", "rel", co, in_directory(dir.path));
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(link_target(dir / "rel"), "f");
  r = copy_in_child(dir, "f", "sub/rel", co, in_directory(dir.path));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: " + q("sub/rel") +
                       ": can make relative symbolic links only in current "
                       "directory\n");
  EXPECT_FALSE(exists(dir / "sub/rel"));
}

TEST(CopyLinks, RecreatesFifosLinksAndDevices) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(chmod((dir / "fifo").c_str(), 0640), 0);
  ASSERT_EQ(symlink("no/such/target", (dir / "link").c_str()), 0);
  CopyOptions co = tree_options();
  co.recurse = false;
  Captured r = copy_in_child(dir, dir / "fifo", dir / "fifo2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(stat_of(dir / "fifo2").st_mode, S_IFIFO | 0640u);
  r = copy_in_child(dir, dir / "link", dir / "link2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(link_target(dir / "link2"), "no/such/target");

  if (!running_as_root())
    GTEST_SKIP() << "device nodes are made only as root";
  r = copy_in_child(dir, "/dev/null", dir / "null", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  struct stat st = stat_of(dir / "null");
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST(CreateDestination, AcceptsAnIdenticalLinkInPlaceWhenOnlyNewerCount) {
  // The decision procedure removes an old link before a new one is made;
  // the creation still accepts an identical one that is found in place.
  ScratchDir dir;
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  struct Case {
    const char *dest_target;
    bool only_if_newer;
    int status;
    const char *err;
  } cases[] = {
      {"target", true, CREATE_DONE, ""},
      {"target", false, CREATE_UNDO,
       "cannot create symbolic link %s: File exists\n"},
      {"targe", true, CREATE_UNDO,
       "cannot create symbolic link %s: File exists\n"},
      {"tarket", true, CREATE_UNDO,
       "cannot create symbolic link %s: File exists\n"},
  };
  for (const Case &c : cases) {
    std::string dest = dir / "dest";
    unlink(dest.c_str());
    ASSERT_EQ(symlink(c.dest_target, dest.c_str()), 0);
    CopyOptions co = tree_options();
    co.recurse = false;
    co.only_if_newer = c.only_if_newer;
    Captured r = run_engine(dir, [&] {
      struct stat src_st = stat_of(dir / "link");
      struct stat dst_st = stat_of(dest);
      bool noted = false, into_self = false;
      return static_cast<int>(create_destination(
          (dir / "link").c_str(), dest.c_str(), &src_st, &dst_st, false, &co,
          &engine_run, true, 0, nullptr, &noted, &into_self));
    });
    std::string err = c.err;
    if (!err.empty())
      err = "install: " + err.replace(err.find("%s"), 2, q(dest));
    EXPECT_EQ(r.status, c.status) << c.dest_target << c.only_if_newer;
    EXPECT_EQ(r.err, err) << c.dest_target << c.only_if_newer;
    EXPECT_EQ(link_target(dest), c.dest_target);
  }
}

TEST(CopySupport, FormatsModeStrings) {
  struct Case {
    mode_t mode;
    const char *text;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r-- "},  {S_IFDIR | 01777, "drwxrwxrwt "},
      {S_IFDIR | 01000, "d--------T "}, {S_IFREG | 04755, "-rwsr-xr-x "},
      {S_IFREG | 06644, "-rwSr-Sr-- "}, {S_IFREG | 02711, "-rwx--s--x "},
      {S_IFLNK | 0777, "lrwxrwxrwx "},  {S_IFIFO | 0600, "prw------- "},
      {S_IFSOCK | 0755, "srwxr-xr-x "}, {S_IFBLK | 0660, "brw-rw---- "},
      {S_IFCHR | 0620, "crw--w---- "},  {0, "?--------- "},
  };
  for (const Case &c : cases) {
    char buffer[12];
    memset(buffer, 'x', sizeof buffer);
    format_mode_string(c.mode, buffer);
    EXPECT_STREQ(buffer, c.text) << std::oct << c.mode;
  }
}

TEST(CopySupport, MakesHardLinksReplacingWhenAsked) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  write_file(dir / "g", "g\n");
  Captured r = run_engine(dir, [&] {
    bool kept =
        make_hard_link((dir / "f").c_str(), (dir / "g").c_str(), false, true);
    bool replaced =
        make_hard_link((dir / "f").c_str(), (dir / "g").c_str(), true, true);
    bool missing =
        make_hard_link((dir / "none").c_str(), (dir / "h").c_str(), true, true);
    return (kept ? 4 : 0) | (replaced ? 2 : 0) | (missing ? 1 : 0);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "install: cannot create hard link " + q(dir / "g") + " to " +
                       q(dir / "f") + ": File exists\n" +
                       "install: cannot create hard link " + q(dir / "h") +
                       " to " + q(dir / "none") +
                       ": No such file or directory\n");
  EXPECT_EQ(r.out, "removed " + q(dir / "g") + "\n");
  EXPECT_EQ(stat_of(dir / "g").st_ino, stat_of(dir / "f").st_ino);
}

TEST(CopySupport, ReadsLongLinkTargetsAndLargeDirectories) {
  ScratchDir dir;
  std::string target(3000, 't');
  ASSERT_EQ(symlink(target.c_str(), (dir / "long").c_str()), 0);
  for (size_t hint : {size_t{0}, size_t{3000}, size_t{5000}}) {
    char *text = read_link_target((dir / "long").c_str(), hint);
    ASSERT_NE(text, nullptr) << hint;
    EXPECT_EQ(std::string(text), target) << hint;
    free(text);
  }
  errno = 0;
  EXPECT_EQ(read_link_target((dir / "none").c_str(), 4), nullptr);
  EXPECT_EQ(errno, ENOENT);

  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  std::set<std::string> made;
  for (int i = 0; i < 100; i++) {
    std::string name = "entry-with-a-long-name-" + std::to_string(i);
    write_file(d + "/" + name, "");
    made.insert(name);
  }
  char *names = read_directory_names(d.c_str());
  ASSERT_NE(names, nullptr);
  std::set<std::string> seen;
  size_t count = 0;
  for (const char *p = names; *p != '\0'; p += strlen(p) + 1, count++)
    seen.insert(p);
  free(names);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(seen, made);
  errno = 0;
  EXPECT_EQ(read_directory_names((dir / "none").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// One failing step of a copy: what is set up in a fresh directory B, the
// options, the injected faults and what is printed.
struct FailureCase {
  const char *what;
  void (*setup)(const std::string &b);
  const char *source, *dest; // in B
  void (*options)(CopyOptions *co);
  const char *faults;
  int status;
  const char *err; // "S" and "D" stand for the quoted names; "B/" for B
  const char *out;
};

// TEXT with every "S", "D" and "B/" replaced.
static std::string expand(const char *text, const std::string &b,
                          const std::string &source, const std::string &dest) {
  std::string result;
  for (const char *p = text; *p != '\0'; p++) {
    bool alone = (p == text || !isalpha(static_cast<unsigned char>(p[-1]))) &&
                 !isalpha(static_cast<unsigned char>(p[1]));
    if (*p == 'S' && alone) {
      result += q(source);
    } else if (*p == 'D' && alone) {
      result += q(dest);
    } else if (*p == 'B' && p[1] == '/') {
      result += b + "/";
      p++;
    } else {
      result += *p;
    }
  }
  return result;
}

static void plain_file(const std::string &b) {
  write_file(b + "/f", "f\n");
}
static void file_and_dest(const std::string &b) {
  write_file(b + "/f", "f\n");
  write_file(b + "/dest", "old\n");
  write_file(b + "/dest~", "older\n");
}
static void tree(const std::string &b) {
  ASSERT_EQ(mkdir((b + "/d").c_str(), 0755), 0);
  write_file(b + "/d/f", "f\n");
}
static void specials(const std::string &b) {
  ASSERT_EQ(mkfifo((b + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("somewhere", (b + "/link").c_str()), 0);
}

static const FailureCase failure_cases[] = {
    {"remove", file_and_dest, "f", "dest",
     [](CopyOptions *co) { *co = install_options(); }, "unlink:1:EACCES", 0,
     "install: cannot remove D: Permission denied\n", ""},
    {"backup", file_and_dest, "f", "dest",
     [](CopyOptions *co) {
       *co = install_options();
       co->backup_type = simple_backups;
     },
     "rename:1:EACCES", 0, "install: cannot backup D: Permission denied\n", ""},
    {"un-backup", file_and_dest, "f", "dest",
     [](CopyOptions *co) {
       *co = install_options();
       co->backup_type = simple_backups;
       co->verbose = true;
     },
     "open:1:EIO:path=/f;rename:2:EACCES", 0,
     "install: cannot open S for reading: Input/output error\n"
     "install: cannot un-backup D: Permission denied\n",
     "`B/f' -> `B/dest' (backup: `B/dest~')\n"},
    {"backup over the source", file_and_dest, "dest~", "dest",
     [](CopyOptions *co) {
       co->rename_mode = true;
       co->backup_type = simple_backups;
     },
     "", 0, "install: backing up D would destroy source;  S not moved\n", ""},
    {"move", plain_file, "f", "dest",
     [](CopyOptions *co) { co->rename_mode = true; }, "rename:1:EACCES", 0,
     "install: cannot move S to D: Permission denied\n", ""},
    {"inter-device move", file_and_dest, "f", "dest",
     [](CopyOptions *co) { co->rename_mode = true; },
     "rename:1:EXDEV;unlink:1:EACCES", 0,
     "install: inter-device move failed: S to D; unable to remove target: "
     "Permission denied\n",
     ""},
    {"make a directory", tree, "d", "dest", [](CopyOptions *) {},
     "mkdir:1:EACCES", 0,
     "install: cannot create directory D: Permission denied\n", ""},
    {"read a directory", tree, "d", "dest",
     [](CopyOptions *co) { co->verbose = true; }, "opendir:1:EACCES", 0,
     "install: cannot access S: Permission denied\n", "S -> D\n"},
    {"an entry fails", tree, "d", "dest", [](CopyOptions *) {},
     "open:1:EIO:path=/d/f", 0,
     "install: cannot open `B/d/f' for reading: Input/output error\n", ""},
    {"times of a directory", tree, "d", "dest",
     [](CopyOptions *co) { co->copy_times = true; },
     "utimensat:1+:EPERM:path=/dest", RESULT_OK,
     "install: preserving times for D: Operation not permitted\n", ""},
    {"times of a directory that count", tree, "d", "dest",
     [](CopyOptions *co) {
       co->copy_times = true;
       co->fail_on_preserve_error = true;
     },
     "utimensat:1+:EPERM:path=/dest", 0,
     "install: preserving times for D: Operation not permitted\n", ""},
    {"fifo", specials, "fifo", "none/fifo", [](CopyOptions *) {}, "", 0,
     "install: cannot create fifo D: No such file or directory\n", ""},
    {"copy of a link", specials, "link", "none/link", [](CopyOptions *) {}, "",
     0, "install: cannot create symbolic link D: No such file or directory\n",
     ""},
    {"symbolic-link mode", plain_file, "f", "none/f",
     [](CopyOptions *co) { co->symbolic_link = true; }, "", 0,
     "install: cannot create symbolic link D to S: No such file or "
     "directory\n",
     ""},
};

TEST(CopyFailures, ReportsEachStepByteForByte) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int n = 0;
  for (const FailureCase &c : failure_cases) {
    std::string b = dir / std::to_string(n++);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    c.setup(b);
    CopyOptions co = tree_options();
    c.options(&co);
    std::string source = b + "/" + c.source;
    std::string dest = b + "/" + c.dest;
    Captured r = run_engine(dir, [&] {
      FaultRules rules(c.faults);
      return copy_status(source, dest, co) & RESULT_OK;
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, expand(c.err, b, source, dest)) << c.what;
    EXPECT_EQ(r.out, expand(c.out, b, source, dest)) << c.what;
  }
}

#if HAVE_SELINUX
TEST(CreateDestination, ReportsSecurityContextFailuresAsAsked) {
  RUN_UNDER_FAULT_INJECTOR();
  // Setting a file-creation context fails here only where the kernel has
  // no SELinux, which is what the cases expect of it.
  if (is_selinux_enabled() > 0)
    GTEST_SKIP() << "SELinux is enabled: a creation context can be set";
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  const char *context = "system_u:object_r:tmp_t:s0";
  std::string got = std::string("27 ") + context;
  struct Case {
    const char *what;
    const char *reply; // of lgetfilecon for the source
    bool fail, quiet;
    int status;
    std::string err;
  } cases[] = {
      {"unlabeled", "10 unlabeled", false, false, RESULT_OK, ""},
      {"unlabeled, failing", "10 unlabeled", true, false, 0,
       "install: failed to get security context of " + q(dir / "f") +
           ": No data available\n"},
      {"not settable", got.c_str(), false, false, RESULT_OK,
       "install: failed to set default file creation context to " + q(context) +
           ": Invalid argument\n"},
      {"not settable, quiet", got.c_str(), false, true, RESULT_OK, ""},
      {"not settable, failing", got.c_str(), true, true, 0,
       "install: failed to set default file creation context to " + q(context) +
           ": Invalid argument\n"},
  };
  for (const Case &c : cases) {
    std::string dest = dir / "dest";
    unlink(dest.c_str());
    CopyOptions co = tree_options();
    co.copy_context = true;
    co.fail_on_context_error = c.fail;
    co.quiet_unsupported = c.quiet;
    Captured r = run_engine(dir, [&] {
      setenv("FENWOOD_LINK_CONTEXT", c.reply, 1);
      return copy_status(dir / "f", dest, co);
    });
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(exists(dest), c.status == RESULT_OK) << c.what;
  }
}

TEST(CreateDestination, RestoringTheDefaultContextMustWork) {
  ScratchDir dir;
  Captured r = run_engine(dir, [] {
    restore_default_create_context();
    return 0;
  });
  if (is_selinux_enabled() > 0) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: failed to restore the default file creation "
                     "context: Invalid argument\n");
  }
}
#endif

TEST(CopyTree, FollowsOnlyTheLinksItWasGiven) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/f", "f\n");
  ASSERT_EQ(symlink("f", (dir / "d/l").c_str()), 0);
  ASSERT_EQ(symlink("d", (dir / "top").c_str()), 0);
  CopyOptions co = tree_options();
  co.link_follow = FOLLOW_OPERANDS;
  Captured r = copy_in_child(dir, dir / "top", dir / "out", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(S_ISDIR(stat_of(dir / "out").st_mode));
  EXPECT_EQ(link_target(dir / "out/l"), "f");
  EXPECT_EQ(contents_of(dir / "out/f"), "f\n");
}

TEST(CopyTree, ReproducesHardLinksButNeverToADirectory) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/f", "f\n");
  for (LinkFollow follow : {FOLLOW_OPERANDS, FOLLOW_ALL}) {
    std::string one = dir / ("one" + std::to_string(follow));
    std::string two = dir / ("two" + std::to_string(follow));
    CopyOptions co = tree_options();
    co.link_follow = follow;
    co.copy_hard_links = true;
    Captured r = run_engine(dir, [&] {
      int first = copy_status(dir / "d", one, co);
      int second = copy_status(dir / "d", two, co);
      return first << 4 | second;
    });
    if (follow == FOLLOW_OPERANDS) {
      EXPECT_EQ(r.status, RESULT_OK << 4) << r.err;
      EXPECT_EQ(r.err, "install: will not create hard link " + q(two) +
                           " to directory " + q(one) + "\n");
      EXPECT_FALSE(exists(two));
    } else {
      // Reached again through followed links, a directory is copied again;
      // its files become links of the first copies.
      EXPECT_EQ(r.status, RESULT_OK << 4 | RESULT_OK) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(stat_of(two + "/f").st_ino, stat_of(one + "/f").st_ino);
    }
  }
}

TEST(CopyLinks, RecreatesSocketsAndCopiesAttributesOfDirectories) {
  ScratchDir dir;
  std::string socket_name = dir / "socket";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socket_name.c_str());
  ASSERT_EQ(
      bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address),
      0);
  close(fd);
  CopyOptions co = tree_options();
  Captured r = copy_in_child(dir, socket_name, dir / "socket2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_TRUE(S_ISSOCK(stat_of(dir / "socket2").st_mode));

  if (!HAVE_ATTR)
    GTEST_SKIP() << "built without extended-attribute support";
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  if (setxattr((dir / "d").c_str(), "user.fenwood", "value", 5, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  co.copy_xattrs = true;
  r = copy_in_child(dir, dir / "d", dir / "d2", co);
  EXPECT_EQ(r.status, RESULT_OK) << r.err;
  EXPECT_EQ(r.err, "");
  char value[16];
  ssize_t n =
      getxattr((dir / "d2").c_str(), "user.fenwood", value, sizeof value);
  ASSERT_EQ(n, 5) << strerror(errno);
  EXPECT_EQ(std::string(value, n), "value");
}
