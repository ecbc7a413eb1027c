// Black-box tests of bin/install: the command line and its errors in their
// order, the help and version texts, every form, modes, owners, backups,
// comparison, stripping, unprivileged runs and security contexts (faked
// through the fault injector, in a build linked with shared libraries).

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "config.h"
#include "fault-child.h"
#include "run-program.h"
#include "test-files.h"

namespace {

const std::string try_help = "Try `install --help' for more information.\n";

// The source times every fixture file gets, so that a copy that keeps them
// and one that does not are told apart.
const struct timespec source_times[2] = {{1000000000, 123456789},
                                         {1100000000, 987654321}};

// Gives PATH the fixture's times again (reading it may have moved its
// access time).
void reset_times(const std::string &path) {
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), source_times, 0), 0) << path;
}

// A fixture file: PATH holding BYTES with mode MODE and the source times.
void write_fixture(const std::string &path, const std::string &bytes,
                   mode_t mode = 0644) {
  write_file(path, bytes, mode);
  reset_times(path);
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool not_before(const struct timespec &t, const struct timespec &start) {
  // The file system's clock may be a tick coarser than the process's.
  return t.tv_sec > start.tv_sec ||
         (t.tv_sec == start.tv_sec && t.tv_nsec + 10000000 >= start.tv_nsec);
}

RunResult run_install(const std::vector<std::string> &args,
                      const RunOptions &options = {},
                      const std::string &path = program_path("install")) {
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(path, argv, options);
}

// What a case expects of a run.
struct Expect {
  int status;
  std::string err;
  std::string out;
};

void check_run(const RunResult &r, const Expect &e) {
  EXPECT_EQ(r.status, e.status) << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, e.err) << r.command;
  EXPECT_EQ(r.out, e.out) << r.command;
}

// A scratch directory with the files most cases need: a and b (regular,
// mode 0644, fixed times), dir (a directory), dir-link (a symbolic link to
// it) and the working directory of every run.
class InstallProgram : public ::testing::Test {
protected:
  ScratchDir scratch;
  RunOptions here;

  void SetUp() override {
    write_fixture(at("a"), "alpha\n");
    write_fixture(at("b"), "bravo\n");
    make_dir(at("dir"), 0755);
    ASSERT_EQ(symlink("dir", at("dir-link").c_str()), 0);
    here.cwd = scratch.path;
  }
  std::string at(const std::string &name) const { return scratch / name; }
  RunResult run(const std::vector<std::string> &args) {
    return run_install(args, here);
  }
  RunResult run(const std::vector<std::string> &args, RunOptions options) {
    if (options.cwd.empty())
      options.cwd = scratch.path;
    return run_install(args, options);
  }
};

// Checks that NAME is a regular file holding BYTES with MODE, owned by the
// test's own user and group unless UID and GID say otherwise.
void expect_file(const std::string &name, const std::string &bytes, mode_t mode,
                 uid_t uid = geteuid(), gid_t gid = getegid()) {
  struct stat st = link_status(name);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  EXPECT_EQ(st.st_mode & 07777, mode)
      << name << std::oct << " mode " << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, uid) << name;
  EXPECT_EQ(st.st_gid, gid) << name;
  // Only root reads a file whose mode denies its owner reading (-m g+w);
  // an ordinary owner lends itself the right for the read.
  bool lend_read = geteuid() != 0 && (st.st_mode & S_IRUSR) == 0;
  if (lend_read) {
    ASSERT_EQ(chmod(name.c_str(), (st.st_mode & 07777) | S_IRUSR), 0) << name;
  }
  EXPECT_EQ(contents_of(name), bytes) << name;
  if (lend_read) {
    ASSERT_EQ(chmod(name.c_str(), st.st_mode & 07777), 0) << name;
  }
}

void expect_dir(const std::string &name, mode_t mode) {
  struct stat st = link_status(name);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
  EXPECT_EQ(st.st_mode & 07777, mode)
      << name << std::oct << " mode " << (st.st_mode & 07777);
}

} // namespace

// Every usage and fatal error of the command line, in the order in which
// they are checked: each case would meet a later check too.
TEST_F(InstallProgram, CommandLineErrors) {
  write_fixture(at("file"), "f\n");
  struct Case {
    std::vector<std::string> args;
    std::string err; // after "install: "; status is always 1
    bool with_try_help;
  };
  const Case cases[] = {
      // The C library's own complaints.
      {{"--bogus", "a", "x"}, "unrecognized option '--bogus'\n", true},
      {{"-x", "a", "x"}, "invalid option -- 'x'\n", true},
      {{"a", "x", "-m"}, "option requires an argument -- 'm'\n", true},
      {{"--pre", "a", "x"},
       "option '--pre' is ambiguous; possibilities: '--preserve-timestamps' "
       "'--preserve-context'\n",
       true},
      // -t is examined while the options are read.
      {{"-t", "dir", "-t", "missing"},
       "multiple target directories specified\n",
       false},
      {{"-t", "missing"},
       "accessing `missing': No such file or directory\n",
       false},
      {{"-t", "file", "a"}, "target `file' is not a directory\n", false},
      {{"-d", "-s", "-t", "dir"},
       "the strip option may not be used when installing a directory\n",
       false},
      {{"-d", "-t", "dir", "x"},
       "target directory not allowed when installing a directory\n",
       false},
      // A bad backup type is reported before the operands are counted.
      {{"--backup=bogus"},
       "invalid argument `bogus' for `backup type'\n"
       "Valid arguments are:\n"
       "  - `none', `off'\n"
       "  - `simple', `never'\n"
       "  - `existing', `nil'\n"
       "  - `numbered', `t'\n",
       true},
      {{"--backup=n", "a", "x"},
       "ambiguous argument `n' for `backup type'\n"
       "Valid arguments are:\n"
       "  - `none', `off'\n"
       "  - `simple', `never'\n"
       "  - `existing', `nil'\n"
       "  - `numbered', `t'\n",
       true},
      {{}, "missing file operand\n", true},
      {{"-d"}, "missing file operand\n", true},
      {{"-t", "dir"}, "missing file operand\n", true},
      {{"-m", "bogus", "a"},
       "missing destination file operand after `a'\n",
       true},
      {{"-T", "-t", "dir", "a", "b"},
       "cannot combine --target-directory (-t) and --no-target-directory "
       "(-T)\n",
       false},
      {{"-T", "a", "b", "c"}, "extra operand `c'\n", true},
      {{"-d", "-T", "a", "b", "c"}, "extra operand `c'\n", true},
      // The last operand decides the form.
      {{"a", "b", "missing"}, "target `missing' is not a directory\n", false},
      {{"a", "b", "file"}, "target `file' is not a directory\n", false},
      {{"a", "new/"},
       "target `new/' is not a directory: No such file or directory\n",
       false},
      // A file followed by a slash cannot even be looked at.
      {{"a", "file/"}, "accessing `file/': Not a directory\n", false},
      {{"a", "file/x"}, "accessing `file/x': Not a directory\n", false},
      {{"-m", "bogus", "a", "x"}, "invalid mode `bogus'\n", false},
      {{"-m", "0758", "-C", "-p", "a", "x"}, "invalid mode `0758'\n", false},
      {{"-C", "-p", "-s", "a", "x"},
       "options --compare (-C) and --preserve-timestamps are mutually "
       "exclusive\n",
       true},
      {{"-C", "-s", "-o", "x12", "a", "x"},
       "options --compare (-C) and --strip are mutually exclusive\n",
       true},
      {{"-o", "x12", "-g", "x12", "a", "x"}, "invalid user `x12'\n", false},
      {{"-o", "-5", "a", "x"}, "invalid user `-5'\n", false},
      {{"-o", "4294967296", "a", "x"}, "invalid user `4294967296'\n", false},
      // The highest 32-bit number means "unchanged" to the kernel.
      {{"-o", "4294967295", "a", "x"}, "invalid user `4294967295'\n", false},
      {{"-o", "0xffffffff", "a", "x"}, "invalid user `0xffffffff'\n", false},
      {{"-o", "037777777777", "-d", "x"},
       "invalid user `037777777777'\n",
       false},
      {{"-g", "4294967295", "a", "x"}, "invalid group `4294967295'\n", false},
      {{"-g", " 4294967295x", "-d", "x"},
       "invalid group ` 4294967295x'\n",
       false},
      {{"-g", "4294967296", "a", "x"}, "invalid group `4294967296'\n", false},
      {{"-o", "", "a", "x"}, "invalid user `'\n", false},
      {{"-g", "x12", "a", "x"}, "invalid group `x12'\n", false},
      {{"-g", " -5", "a", "x"}, "invalid group ` -5'\n", false},
      {{"-g", "99999999999999999999", "a", "x"},
       "invalid group `99999999999999999999'\n",
       false},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    check_run(r,
              {1, "install: " + c.err + (c.with_try_help ? try_help : ""), ""});
    EXPECT_FALSE(exists(at("x"))) << r.command;
  }
}

// The environment's backup type is read only when backups are wanted and
// --backup named none.
TEST_F(InstallProgram, VersionControlFromTheEnvironment) {
  RunOptions bad = here;
  bad.env = {"VERSION_CONTROL=bogus"};
  const std::string complaint =
      "install: invalid argument `bogus' for `$VERSION_CONTROL'\n"
      "Valid arguments are:\n"
      "  - `none', `off'\n"
      "  - `simple', `never'\n"
      "  - `existing', `nil'\n"
      "  - `numbered', `t'\n" +
      try_help;
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{
           {"-b", "a", "x"}, {"--backup=", "a", "x"}, {"-S", ".s", "a", "x"}}) {
    RunResult r = run(args, bad);
    check_run(r, {1, complaint, ""});
    EXPECT_FALSE(exists(at("x"))) << r.command;
  }
  // Not asked for backups, or given a type: the variable is not read.
  check_run(run({"a", "x"}, bad), {0, "", ""});
  check_run(run({"--backup=simple", "b", "x"}, bad), {0, "", ""});
  expect_file(at("x~"), "alpha\n", 0755);
}

TEST_F(InstallProgram, Warnings) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--strip-program=nowhere", "a", "x"},
       "install: WARNING: ignoring --strip-program option as -s option was "
       "not specified\n"},
      {{"-C", "-m", "4755", "a", "x"},
       "install: the --compare (-C) option is ignored when you specify a "
       "mode with non-permission bits\n"},
      {{"-c", "a", "-c", "x"}, ""},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(unlink(at("x").c_str()) == 0 || errno == ENOENT, true);
    RunResult r = run(c.args);
    check_run(r, {0, c.err, ""});
    EXPECT_EQ(contents_of(at("x")), "alpha\n") << r.command;
  }
  // The mode with the set-user-ID bit: copied although identical (a second
  // link keeps the old inode from being reused).
  ino_t before = link_status(at("x")).st_ino;
  ASSERT_EQ(link(at("x").c_str(), at("x.old").c_str()), 0);
  check_run(run({"-C", "-m", "4755", "a", "x"}),
            {0,
             "install: the --compare (-C) option is ignored when you specify "
             "a mode with non-permission bits\n",
             ""});
  EXPECT_NE(link_status(at("x")).st_ino, before);
  expect_file(at("x"), "alpha\n", 04755);
}

// The two warnings have their own places among the checks: the one about
// --strip-program comes after the operands and the mode are settled and
// before the -C conflicts; the one about -C and a special mode after those
// conflicts and before the owner is looked up.
TEST_F(InstallProgram, WarningsAmongTheChecks) {
  const std::string strip_program =
      "install: WARNING: ignoring --strip-program option as -s option was "
      "not specified\n";
  const std::string special_mode =
      "install: the --compare (-C) option is ignored when you specify a "
      "mode with non-permission bits\n";
  struct Case {
    std::vector<std::string> args;
    std::string err; // status is always 1
  };
  const Case cases[] = {
      {{"--strip-program=nowhere", "a", "b", "missing"},
       "install: target `missing' is not a directory\n"},
      {{"--strip-program=nowhere", "-m", "bogus", "a", "x"},
       "install: invalid mode `bogus'\n"},
      {{"--strip-program=nowhere", "-C", "-p", "a", "x"},
       strip_program +
           "install: options --compare (-C) and --preserve-timestamps are "
           "mutually exclusive\n" +
           try_help},
      {{"-C", "-m", "4755", "-p", "a", "x"},
       "install: options --compare (-C) and --preserve-timestamps are "
       "mutually exclusive\n" +
           try_help},
      {{"--strip-program=nowhere", "-C", "-m", "4755", "-o", "x12", "a", "x"},
       strip_program + special_mode + "install: invalid user `x12'\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    check_run(r, {1, c.err, ""});
    EXPECT_FALSE(exists(at("x"))) << r.command;
  }
}

TEST_F(InstallProgram, SecurityContextOptionsWithoutSELinux) {
  RunResult probe = run_install({"--preserve-context", "a", "probe"}, here);
  if (probe.err.empty())
    GTEST_SKIP() << "SELinux is enabled on this machine";
  const std::string z =
      "install: WARNING: ignoring --context (-Z); this kernel is not "
      "SELinux-enabled\n";
  const std::string p =
      "install: WARNING: ignoring --preserve-context; this kernel is not "
      "SELinux-enabled\n";
  check_run(probe, {0, p, ""});
  // Warned at each occurrence, and nothing else: not even the conflict of
  // the two.
  check_run(
      run({"-Z", "u:r:t:s0", "--preserve-context", "--context=x", "a", "x"}),
      {0, z + p + z, ""});
  expect_file(at("x"), "alpha\n", 0755);
  check_run(run({"-d", "-Z", "u:r:t:s0", "newdir"}), {0, z, ""});
  expect_dir(at("newdir"), 0755);
}

TEST_F(InstallProgram, HelpAndVersion) {
  const std::string help =
      "Usage: install [OPTION]... [-T] SOURCE DEST\n"
      "  or:  install [OPTION]... SOURCE... DIRECTORY\n"
      "  or:  install [OPTION]... -t DIRECTORY SOURCE...\n"
      "  or:  install [OPTION]... -d DIRECTORY...\n"
      "\n"
      "This install program copies files (often just compiled) into "
      "destination\n"
      "locations you choose.  If you want to download and install a "
      "ready-to-use\n"
      "package on a Tarvo/Linux system, you should instead be using a "
      "package manager\n"
      "like yum(1) or apt-get(1).\n"
      "\n"
      "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) "
      "to\n"
      "the existing DIRECTORY, while setting permission modes and "
      "owner/group.\n"
      "In the 4th form, create all components of the given DIRECTORY(ies).\n"
      "\n"
      "Mandatory arguments to long options are mandatory for short options "
      "too.\n"
      "      --backup[=CONTROL]  make a backup of each existing destination "
      "file\n"
      "  -b                  like --backup but does not accept an argument\n"
      "  -c                  (ignored)\n"
      "  -C, --compare       compare each pair of source and destination "
      "files, and\n"
      "                        in some cases, do not modify the destination "
      "at all\n"
      "  -d, --directory     treat all arguments as directory names; create "
      "all\n"
      "                        components of the specified directories\n"
      "  -D                  create all leading components of DEST except "
      "the last,\n"
      "                        then copy SOURCE to DEST\n"
      "  -g, --group=GROUP   set group ownership, instead of process' current "
      "group\n"
      "  -m, --mode=MODE     set permission mode (as in chmod), instead of "
      "rwxr-xr-x\n"
      "  -o, --owner=OWNER   set ownership (super-user only)\n"
      "  -p, --preserve-timestamps   apply access/modification times of "
      "SOURCE files\n"
      "                        to corresponding destination files\n"
      "  -s, --strip         strip symbol tables\n"
      "      --strip-program=PROGRAM  program used to strip binaries\n"
      "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
      "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into "
      "DIRECTORY\n"
      "  -T, --no-target-directory  treat DEST as a normal file\n"
      "  -v, --verbose       print the name of each directory as it is "
      "created\n"
      "      --sync          write each file to the disk before it is put in "
      "place,\n"
      "                        and its directory after that\n"
      "      --preserve-context  preserve SELinux security context\n"
      "  -Z, --context=CONTEXT  set SELinux security context of files and "
      "directories\n"
      "      --manifest=FILE  append an mtree line for each file and "
      "directory\n"
      "                        installed to FILE\n"
      "      --destdir=DIR  name them in FILE relative to DIR, and refuse any\n"
      "                        destination outside DIR\n"
      "      --unprivileged  never change owner or group: -o and -g only go\n"
      "                        into the manifest\n"
      "      --complete-manifest  with --manifest and --destdir and no "
      "operand,\n"
      "                        after the installs: rewrite FILE whole with "
      "every\n"
      "                        file, link and directory under DIR\n"
      "      --help     display this help and exit\n"
      "      --version  output version information and exit\n"
      "\n"
      "The backup suffix is `~', unless set with --suffix or "
      "SIMPLE_BACKUP_SUFFIX.\n"
      "The version control method may be selected via the --backup option or "
      "through\n"
      "the VERSION_CONTROL environment variable.  Here are the values:\n"
      "\n"
      "  none, off       never make backups (even if --backup is given)\n"
      "  numbered, t     make numbered backups\n"
      "  existing, nil   numbered if numbered backups exist, simple "
      "otherwise\n"
      "  simple, never   always make simple backups\n"
      "\n"
      "Report install bugs to " PACKAGE_BUG_ADDRESS "\n"
      "Tarvo fenwood home page: <" PACKAGE_HOME_PAGE ">\n"
      "General help using Tarvo software: <" PACKAGE_HELP_PAGE ">\n"
      "Report install translation bugs to <" PACKAGE_TRANSLATION_PAGE ">\n"
      "For complete documentation, run: info fenwood 'install invocation'\n";
  const std::string version =
      "install (Tarvo fenwood) " PACKAGE_VERSION "\n"
      "Copyright (C) " +
      std::to_string(PACKAGE_COPYRIGHT_YEAR) +
      " " PACKAGE_AUTHOR "\n"
      "This is free software: you may copy, change and pass it on.\n"
      "It comes with no warranty, as far as the law allows.\n"
      "\n"
      "Written by " PACKAGE_AUTHOR ".\n";
  // Acted on when met: later errors are never reached, earlier ones are.
  check_run(run({"--help"}), {0, "", help});
  check_run(run({"-m", "bogus", "--help", "-t", "missing"}), {0, "", help});
  check_run(run({"--he", "a"}), {0, "", help});
  check_run(run({"--version", "--help"}), {0, "", version});
  check_run(
      run({"-t", "missing", "--help"}),
      {1, "install: accessing `missing': No such file or directory\n", ""});
  // The names in help lines are the last component of the invoked name.
  RunResult r = run_program(program_path("install"),
                            {"/opt/x/.libs/lt-install", "--help"}, here);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help) << "the .libs and lt- forms are dropped";
  // So is the version block's, which an installation with a program
  // prefix shows.
  const struct {
    const char *argv0, *name;
  } invoked[] = {{"/opt/x/.libs/lt-install", "install"},
                 {"/usr/bin/fw-install", "fw-install"}};
  for (const auto &c : invoked) {
    r = run_program(program_path("install"), {c.argv0, "--version"}, here);
    check_run(r, {0, "", c.name + version.substr(version.find(' '))});
  }

  // The closers: output that cannot be written fails the run.
  RunOptions full = here;
  full.out = STREAM_DEV_FULL;
  check_run(run({"--help"}, full),
            {1, "install: write error: No space left on device\n", ""});
  check_run(run({"--version"}, full),
            {1, "install: write error: No space left on device\n", ""});
  RunOptions closed = here;
  closed.out = STREAM_CLOSED;
  check_run(run({"--help"}, closed),
            {1, "install: write error: Bad file descriptor\n", ""});
  // Nothing written: a closed output is no failure.
  check_run(run({"a", "x"}, closed), {0, "", ""});
  check_run(run({"-v", "a", "y"}, closed),
            {1, "install: write error: Bad file descriptor\n", ""});
  EXPECT_EQ(contents_of(at("y")), "alpha\n");
}

// The four forms and -D, with the resulting files.
TEST_F(InstallProgram, Forms) {
  struct timespec start = now();
  ASSERT_EQ(mkdir(at("other").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files; // installed from a, in order
    std::vector<std::string> dirs;  // made with mode 0755
  };
  const Case cases[] = {
      {{"a", "x"}, {"x"}, {}},
      {{"a", "dir"}, {"dir/a"}, {}},
      {{"a", "dir/"}, {"dir/a"}, {}},
      {{"a", "dir-link"}, {"dir/a"}, {}},
      {{"-t", "dir", "a"}, {"dir/a"}, {}},
      {{"a", "-t", "dir"}, {"dir/a"}, {}},
      {{"-T", "a", "x"}, {"x"}, {}},
      {{"-D", "a", "d1/d2/x"}, {"d1/d2/x"}, {"d1", "d1/d2"}},
      {{"-D", "a", "dir/x"}, {"dir/x"}, {}},
      {{"-D", "a", "x"}, {"x"}, {}},
      // -D has no effect with a target directory.
      {{"-D", "-t", "dir", "a"}, {"dir/a"}, {}},
      {{"-D", "a", "dir"}, {"dir/a"}, {}},
      {{"-d", "e1/e2", "e3"}, {}, {"e1", "e1/e2", "e3"}},
      {{"-d", "dir"}, {}, {"dir"}},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    check_run(r, {0, "", ""});
    for (const std::string &f : c.files) {
      expect_file(at(f), "alpha\n", 0755);
      struct stat st = link_status(at(f));
      EXPECT_TRUE(not_before(st.st_mtim, start)) << r.command << " " << f;
    }
    for (const std::string &d : c.dirs)
      expect_dir(at(d), 0755);
    for (const char *name : {"x", "dir/a", "dir/x", "other/a"})
      (void)unlink(at(name).c_str());
    for (const char *name : {"d1/d2", "d1", "e1/e2", "e1", "e3"})
      (void)rmdir(at(name).c_str());
  }
  // Several sources, each under its own last name.
  write_fixture(at("dir/old"), "old\n");
  check_run(run({"a", at("b"), "dir-link/"}), {0, "", ""});
  expect_file(at("dir/a"), "alpha\n", 0755);
  expect_file(at("dir/b"), "bravo\n", 0755);
  // A failing source does not stop the others.
  check_run(
      run({"-t", "dir", "missing", "b", "a"}),
      {1, "install: cannot stat `missing': No such file or directory\n", ""});
  expect_file(at("dir/b"), "bravo\n", 0755);
  // A run does not overwrite a file it has just made.
  check_run(
      run({"a", "./a", "dir"}),
      {1, "install: will not overwrite just-created `dir/a' with `./a'\n", ""});
}

// Only a name that comes again can meet a file the run made: every later
// operand with that last component is refused, wherever the others stand,
// and numbered backups let each one through.
TEST_F(InstallProgram, JustCreatedAmongManyNames) {
  ASSERT_EQ(mkdir(at("x").c_str(), 0755), 0);
  write_fixture(at("x/a"), "other alpha\n");
  write_fixture(at("x/c"), "charlie\n");
  struct Case {
    std::vector<std::string> args;
    Expect expect;
    std::vector<std::pair<std::string, std::string>> files;
  };
  const std::string refused_x =
      "install: will not overwrite just-created `dir/a' with `x/a'\n";
  const std::string refused_dot =
      "install: will not overwrite just-created `dir/a' with `./a'\n";
  const Case cases[] = {
      {{"-t", "dir", "a", "b", "x/a", "x/c", "./a"},
       {1, refused_x + refused_dot, ""},
       {{"dir/a", "alpha\n"}, {"dir/b", "bravo\n"}, {"dir/c", "charlie\n"}}},
      {{"-b", "-t", "dir", "a", "x/a"},
       {1, refused_x, ""},
       {{"dir/a", "alpha\n"}}},
      {{"--backup=numbered", "-t", "dir", "a", "x/a", "./a"},
       {0, "", ""},
       {{"dir/a", "alpha\n"},
        {"dir/a.~1~", "alpha\n"},
        {"dir/a.~2~", "other alpha\n"}}},
  };
  for (const Case &c : cases) {
    check_run(run(c.args), c.expect);
    std::vector<std::string> names;
    for (const auto &[name, bytes] : c.files) {
      expect_file(at(name), bytes, 0755);
      names.push_back(name.substr(4));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(directory_entries(at("dir")), names) << c.args.back();
    for (const std::string &name : names)
      ASSERT_EQ(unlink(at("dir/" + name).c_str()), 0);
  }
}

TEST_F(InstallProgram, FormFailures) {
  write_fixture(at("file"), "f\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"a", "dir", "-T"},
       "install: cannot overwrite directory `dir' with non-directory\n",
       {"dir/a"}},
      // The last operand is looked at before any leading directory.
      {{"-D", "a", "file/sub/x"},
       "install: accessing `file/sub/x': Not a directory\n",
       {"file/sub"}},
      {{"missing", "x"},
       "install: cannot stat `missing': No such file or directory\n",
       {"x"}},
      {{"-d", "file", "ok"},
       "install: cannot create directory `file': File exists\n",
       {}},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    if (c.err.empty()) {
      check_run(r, {0, "", ""});
      continue;
    }
    check_run(r, {1, c.err, ""});
    for (const std::string &name : c.absent)
      EXPECT_FALSE(exists(at(name))) << r.command << " " << name;
  }
  // -d goes on with the next operand.
  expect_dir(at("ok"), 0755);
  // A leading directory that cannot be made: DEST cut after it, unquoted.
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", at("sub/dangling").c_str()), 0);
  check_run(
      run({"-D", "a", "sub/dangling/x/y"}),
      {1, "install: cannot create directory sub/dangling: File exists\n", ""});
  EXPECT_FALSE(exists(at("nowhere")));
}

// Sources of every kind, each opened at most once and read only as the
// copy reads it; what cannot be opened early is examined by name, with the
// messages of that path.
TEST_F(InstallProgram, SourcesOfEveryKind) {
  ASSERT_EQ(symlink("a", at("a-link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  std::string socket_name = at("sock");
  bool have_socket = socket_name.size() < sizeof(sockaddr_un{}.sun_path);
  if (have_socket) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket_name.c_str(), socket_name.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address),
              0);
    close(fd);
  }
  struct Case {
    std::vector<std::string> args;
    Expect expect;
    const char *dest; // the copy made, or null
    std::string data;
  };
  const Case cases[] = {
      {{"-m", "644", "a-link", "x1"}, {0, "", ""}, "x1", "alpha\n"},
      {{"-m", "644", "/dev/null", "x2"}, {0, "", ""}, "x2", ""},
      {{"-v", "dir", "x3"},
       {1, "install: omitting directory `dir'\n", ""},
       nullptr,
       ""},
      {{"-v", "dangling", "x4"},
       {1, "install: cannot stat `dangling': No such file or directory\n", ""},
       nullptr,
       ""},
      // The verbose line comes first, then the open fails, as ever.
      {{"-v", "sock", "x5"},
       {1,
        "install: cannot open `sock' for reading: No such device or address\n",
        "`sock' -> `x5'\n"},
       nullptr,
       ""},
      // The second naming is refused before anything is read.
      {{"-v", "-t", "dir", "a", "./a"},
       {1, "install: will not overwrite just-created `dir/a' with `./a'\n",
        "`a' -> `dir/a'\n"},
       "dir/a",
       "alpha\n"},
  };
  for (const Case &c : cases) {
    if (!have_socket && c.args[1] == "sock")
      continue;
    RunResult r = run(c.args);
    check_run(r, c.expect);
    if (c.dest != nullptr)
      expect_file(at(c.dest), c.data, c.args[0] == "-v" ? 0755 : 0644);
    for (const char *name : {"x3", "x4", "x5"})
      EXPECT_FALSE(exists(at(name))) << r.command;
  }
}

// A source that its user may not read keeps every check that comes before
// the open, and then the open's own message.
TEST_F(InstallProgram, UnreadableSource) {
  bool root = running_as_root();
  RunOptions options = here;
  std::string me = "install: ";
  if (root) {
    options.as_nobody = true;
    me = copy_for_other_users(program_path("install")) + ": ";
    ASSERT_EQ(mkdir(at("mine").c_str(), 0755), 0);
    ASSERT_EQ(chown(at("mine").c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(mkdir(at("mine").c_str(), 0755), 0);
  }
  write_fixture(at("secret"), "secret\n", 0);
  ASSERT_EQ(mkdir(at("mine/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("mine/d/secret").c_str(), 0755), 0);
  if (root) {
    ASSERT_EQ(chown(at("mine/d").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(at("mine/d/secret").c_str(), 65534, 65534), 0);
  }
  check_run(run({"-v", "-m", "644", "secret", "mine/x"}, options),
            {1, me + "cannot open `secret' for reading: Permission denied\n",
             "`secret' -> `mine/x'\n"});
  EXPECT_FALSE(exists(at("mine/x")));
  check_run(run({"-v", "secret", "mine/d"}, options),
            {1,
             me + "cannot overwrite directory `mine/d/secret' with "
                  "non-directory\n",
             ""});
}

// Every name refused after its source was opened closes it: a run that
// leaked a descriptor per refused name would run out of them, and could
// open neither the last source nor its copy.
TEST_F(InstallProgram, RefusedNamesCloseTheirSources) {
  ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
  // Descriptors 0 to 2, the target directory, a source and its copy, and
  // a few to spare: fewer than the refused names.
  std::vector<std::string> argv = {
      "bash",
      "-c",
      "ulimit -n 12 && exec -a install \"$0\" \"$@\"",
      program_path("install"),
      "-t",
      "t"};
  std::string err;
  const int refused = 20;
  for (int i = 0; i <= refused; i++) {
    argv.push_back("a");
    if (i > 0)
      err += "install: will not overwrite just-created `t/a' with `a'\n";
  }
  for (int i = 0; i < refused; i++) {
    argv.push_back("t/a"); // the destination itself
    err += "install: `t/a' and `t/a' are the same file\n";
  }
  argv.push_back("dir"); // a directory, closed as soon as it is examined
  err += "install: omitting directory `dir'\n";
  argv.push_back("b");
  RunResult r = run_program("/bin/bash", argv, here);
  check_run(r, {1, err, ""});
  expect_file(at("t/a"), "alpha\n", 0755);
  expect_file(at("t/b"), "bravo\n", 0755);
}

// A fifo is copied as it delivers, whenever its writer comes: one that
// opened before install started, and one that comes a while later, the
// pipe's whole capacity and more, or nothing at all.  The writer neither
// loses data nor meets a closed pipe.
TEST_F(InstallProgram, FifoSourceWhateverItsWritersTiming) {
  struct Case {
    const char *what;
    int delay_ms; // from the start of install; negative: before it
    size_t bytes; // written in one go
  };
  const Case cases[] = {
      {"writer first", -300, 6},
      {"writer later", 1500, 6},
      {"writer first, more than a pipe holds", -300, 1 << 20},
      {"writer later, writing nothing", 1500, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    std::string data(c.bytes, 'w');
    for (size_t i = 0; i < data.size(); i += 4096)
      data[i] = static_cast<char>('a' + i / 4096 % 26);
    struct timespec start = now();
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // A run that has ended without its reader open leaves the writer
      // waiting in its open: it gives up, and the case fails.
      alarm(10);
      if (c.delay_ms > 0)
        usleep(c.delay_ms * 1000);
      int fd = open(at("fifo").c_str(), O_WRONLY);
      bool ok = fd >= 0 && write(fd, data.data(), data.size()) ==
                               static_cast<ssize_t>(data.size());
      _exit(ok ? 0 : 1);
    }
    if (c.delay_ms < 0)
      usleep(-c.delay_ms * 1000); // the writer waits in its open
    RunResult r = run({"-m", "640", "fifo", "x"});
    struct timespec end = now();
    int status;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": " << describe_wait(status);
    check_run(r, {0, "", ""});
    expect_file(at("x"), data, 0640);
    if (c.delay_ms > 0) {
      long waited_ms = (end.tv_sec - start.tv_sec) * 1000 +
                       (end.tv_nsec - start.tv_nsec) / 1000000;
      EXPECT_GE(waited_ms, c.delay_ms) << c.what << ": install did not wait";
    }
    ASSERT_EQ(unlink(at("fifo").c_str()), 0);
    ASSERT_EQ(unlink(at("x").c_str()), 0);
  }
}

TEST_F(InstallProgram, Modes) {
  struct Case {
    std::vector<std::string> mode;
    mode_t file, dir;
    mode_t existing_dir; // from 0755: the bits the mode names are changed
  };
  const Case cases[] = {
      {{}, 0755, 0755, 0755},
      {{"-m", "644"}, 0644, 0644, 0644},
      // Exact whatever the invoker's umask: a new directory keeps mkdir's.
      {{"-m", "777"}, 0777, 0777, 0777},
      {{"-m", "a=rwx"}, 0777, 0777, 0777},
      {{"--mode=0600"}, 0600, 0600, 0600},
      {{"-m", "4755"}, 04755, 04755, 04755},
      {{"-m", "g+w"}, 0020, 0020, 0775}, // from 0, not from the default
      {{"-m", "u=rwx,go=rx"}, 0755, 0755, 0755},
      {{"-m", "a=rX"}, 0444, 0555, 0555},
      {{"-m", "+t,u+rw"}, 01600, 01600, 01755},
      {{"-m", "1", "-m", "640"}, 0640, 0640, 0640}, // the last one counts
  };
  // The runs inherit a strict umask, which the program must not apply.
  struct UmaskRestorer {
    mode_t saved = umask(077);
    ~UmaskRestorer() { umask(saved); }
  } restorer;
  for (const Case &c : cases) {
    std::vector<std::string> file_args = c.mode, dir_args = c.mode;
    file_args.insert(file_args.end(), {"a", "x"});
    dir_args.insert(dir_args.begin(), "-d");
    dir_args.insert(dir_args.end(), {"new/sub", "dir"});
    RunResult r = run(file_args);
    check_run(r, {0, "", ""});
    expect_file(at("x"), "alpha\n", c.file);
    r = run(dir_args);
    check_run(r, {0, "", ""});
    expect_dir(at("new"), 0755);
    expect_dir(at("new/sub"), c.dir);
    expect_dir(at("dir"), c.existing_dir);
    ASSERT_EQ(chmod(at("new/sub").c_str(), 0755), 0);
    ASSERT_EQ(rmdir(at("new/sub").c_str()), 0);
    ASSERT_EQ(rmdir(at("new").c_str()), 0);
    ASSERT_EQ(chmod(at("dir").c_str(), 0755), 0);
  }
}

// A directory's default access list gives every file made in it entries
// beyond its mode; the installed file has exactly its mode, new or
// replacing, and files in a directory without one keep having none.
TEST_F(InstallProgram, ModeDropsEntriesInheritedFromTheDirectory) {
  if (!HAVE_ACL)
    GTEST_SKIP() << "built without access-list support: the mode is set alone";
  // The kernel's form of "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x": a
  // version, then (tag, permissions, id) entries in the order of the tags.
  const uint16_t version[2] = {2, 0};
  const uint16_t entries[][4] = {
      {0x01, 7, 0xffff, 0xffff}, {0x02, 7, 65534, 0},
      {0x04, 5, 0xffff, 0xffff}, {0x10, 7, 0xffff, 0xffff},
      {0x20, 5, 0xffff, 0xffff},
  };
  std::string list(reinterpret_cast<const char *>(version), sizeof version);
  list.append(reinterpret_cast<const char *>(entries), sizeof entries);
  ASSERT_EQ(mkdir(at("acl").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("plain").c_str(), 0755), 0);
  if (setxattr(at("acl").c_str(), "system.posix_acl_default", list.data(),
               list.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  auto has_access_list = [](const std::string &name) {
    return getxattr(name.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
  };
  // The fixture works: a file made there gets the entries.
  write_file(at("acl/made"), "", 0644);
  ASSERT_TRUE(has_access_list(at("acl/made")));

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> made;
    mode_t mode;
  };
  const Case cases[] = {
      {{"-m", "644", "a", "acl/x"}, {"acl/x"}, 0644},
      {{"-m", "640", "b", "acl/x"}, {"acl/x"}, 0640}, // replacing
      {{"-m", "4755", "a", "acl/x"}, {"acl/x"}, 04755},
      {{"-m", "600", "-t", "acl", "a", "b"}, {"acl/a", "acl/b"}, 0600},
      {{"-m", "644", "-t", "plain", "a", "b"}, {"plain/a", "plain/b"}, 0644},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    check_run(r, {0, "", ""});
    for (const std::string &name : c.made) {
      struct stat st = link_status(at(name));
      EXPECT_EQ(st.st_mode & 07777, c.mode) << r.command << " " << name;
      EXPECT_FALSE(has_access_list(at(name))) << r.command << " " << name;
    }
  }
}

// The system calls of each file of a -t run, by name: those of a run of
// three 1 KiB files less those of a run of two, into an empty directory
// and over files already there, traced by strace (memory management, which
// the allocator decides, left out).  "" with a reason in *SKIP when they
// cannot be counted here.
std::map<std::string, int> calls_per_file(const std::string &scratch,
                                          bool replacing, std::string *skip) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) {
    *skip = "strace is not installed";
    return {};
  }
  std::map<std::string, int> per_file;
  for (int files : {2, 3}) {
    std::string dir = scratch + "/d" + std::to_string(files);
    std::vector<std::string> argv = {"strace",
                                     "-f",
                                     "-qq",
                                     "-e",
                                     "trace=!%memory",
                                     "-o",
                                     dir + ".log",
                                     program_path("install"),
                                     "-m",
                                     "644",
                                     "-t",
                                     dir};
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    // A default access list inherited from above would add the writing of
    // every file's mode as its access list.
    (void)removexattr(dir.c_str(), "system.posix_acl_default");
    for (int i = 1; i <= files; i++) {
      std::string source = scratch + "/f" + std::to_string(i);
      write_file(source, std::string(1024, 'x'), 0644);
      argv.push_back(source);
      if (replacing)
        write_file(dir + "/f" + std::to_string(i), "old\n", 0644);
    }
    RunOptions options;
    // The leak checker cannot stop the world under a tracer.
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    RunResult r = run_program(strace, argv, options);
    if (r.status != 0) {
      *skip = "strace cannot trace here: " + r.err;
      return {};
    }
    std::string log = contents_of(dir + ".log");
    if (log.find("O_TMPFILE") == std::string::npos) {
      *skip = "no unnamed files here: the run made named temporaries";
      return {};
    }
    if (log.find("copy_file_range") == std::string::npos) {
      *skip = "the kernel does not copy files here";
      return {};
    }
    // Lines are "PID name(arguments) = result".
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos)
        end = log.size();
      std::string line = log.substr(at, end - at);
      at = end + 1;
      // The process number may be padded with spaces on either side.
      size_t name = line.find_first_not_of(
          ' ',
          line.find_first_not_of("0123456789", line.find_first_not_of(' ')));
      size_t paren = line.find('(');
      if (name == std::string::npos || paren == std::string::npos ||
          paren < name)
        continue;
      per_file[line.substr(name, paren - name)] += files == 3 ? 1 : -1;
    }
  }
  return per_file;
}

std::string show_calls(const std::map<std::string, int> &calls) {
  std::string text;
  for (const auto &[name, count] : calls)
    if (count != 0)
      text += name + " " + std::to_string(count) + "\n";
  return text;
}

// Whether a close on the file system of DIR may report a delayed write
// error: all but those that have no flush step at a close (ext2 to ext4,
// xfs, btrfs, tmpfs); an overlay, a container's /tmp, is one that may.
bool close_may_fail_in(const std::string &dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0)
    return true;
  switch (fs.f_type) {
  case EXT4_SUPER_MAGIC:
  case XFS_SUPER_MAGIC:
  case BTRFS_SUPER_MAGIC:
  case TMPFS_MAGIC:
    return false;
  default:
    return true;
  }
}

// Each file costs the calls its safe copy needs and no more: the source
// opened and examined through its descriptor; the destination's
// name looked up in its directory; the new file made unnamed there, filled
// by the kernel, given its mode (not as an access list: the directory has
// no default one) and linked in place, over an old file through a fresh
// name renamed over it.  Where a close may still report a write error, a
// new file is examined before it is linked, so that the one placed can be
// told from whatever takes its name after.
TEST(InstallSystemCalls, PerFileOfATargetDirectoryRun) {
  if (access("/sys/fs/selinux/enforce", F_OK) == 0)
    GTEST_SKIP() << "SELinux gives each file its context: more calls";
  struct Case {
    bool replacing;
    std::map<std::string, int> calls;
  };
  const Case cases[] = {
      {false,
       {{"newfstatat", 2}, // the source through its descriptor, and the
                           // destination's name in its directory
        {"openat", 2},     // the source, the new file
        {"copy_file_range", 2},
        {"fchmod", 1},
        {"linkat", 1},
        {"close", 2}}},
      {true,
       {{"newfstatat", 2},
        {"openat", 2},
        {"copy_file_range", 2},
        {"fchmod", 1},
        {"linkat", 1},
        {"renameat", 1},
        {"close", 2}}},
  };
  for (const Case &c : cases) {
    ScratchDir scratch;
    std::string skip;
    std::map<std::string, int> calls =
        calls_per_file(scratch.path, c.replacing, &skip);
    if (!skip.empty())
      GTEST_SKIP() << skip;
    std::map<std::string, int> expected = c.calls;
    if (!c.replacing && close_may_fail_in(scratch.path))
      expected["newfstatat"]++; // the new file, through its descriptor
    EXPECT_EQ(show_calls(calls), show_calls(expected))
        << (c.replacing ? "replacing" : "new");
  }
}

TEST_F(InstallProgram, OwnerAndGroup) {
  if (!running_as_root())
    GTEST_SKIP() << "giving files away needs the super-user";
  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {{"-o", "nobody"}, 65534, getegid()},
      {{"-g", "nogroup"}, 0, 65534},
      {{"--owner=nobody", "--group=nogroup"}, 65534, 65534},
      {{"-o", "12x"}, 12, getegid()}, // text after the number is ignored
      {{"-o", "0x10", "-g", "010"}, 16, 8},
      {{"-o", " 7"}, 7, getegid()},
      {{"-g", "4294967294"}, 0, 4294967294u},
      {{"-o", "4294967294"}, 4294967294u, getegid()}, // the highest that fits
      {{"-o", "0xfffffffe", "-g", "037777777776"}, 4294967294u, 4294967294u},
  };
  for (const Case &c : cases) {
    for (const char *dest : {"x", "newdir"}) {
      std::vector<std::string> args = c.args;
      if (dest[0] == 'n')
        args.insert(args.begin(), "-d");
      else
        args.push_back("a");
      args.push_back(dest);
      RunResult r = run(args);
      check_run(r, {0, "", ""});
      struct stat st = link_status(at(dest));
      EXPECT_EQ(st.st_uid, c.uid) << r.command;
      EXPECT_EQ(st.st_gid, c.gid) << r.command;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << r.command;
    }
    ASSERT_EQ(rmdir(at("newdir").c_str()), 0);
  }
}

TEST_F(InstallProgram, PreservedTimes) {
  struct timespec start = now();
  check_run(run({"-p", "a", "x"}), {0, "", ""});
  struct stat st = link_status(at("x"));
  EXPECT_TRUE(same_time(st.st_atim, source_times[0]));
  EXPECT_TRUE(same_time(st.st_mtim, source_times[1]));
  expect_file(at("x"), "alpha\n", 0755);
  reset_times(at("a"));
  check_run(run({"--preserve-timestamps", "-t", "dir", "a", "b"}), {0, "", ""});
  for (const char *name : {"dir/a", "dir/b"}) {
    st = link_status(at(name));
    EXPECT_TRUE(same_time(st.st_atim, source_times[0])) << name;
    EXPECT_TRUE(same_time(st.st_mtim, source_times[1])) << name;
  }
  // Without -p the copy is new.
  check_run(run({"a", "y"}), {0, "", ""});
  st = link_status(at("y"));
  EXPECT_TRUE(not_before(st.st_mtim, start));
  EXPECT_FALSE(same_time(st.st_mtim, source_times[1]));
}

TEST_F(InstallProgram, VerboseLines) {
  check_run(run({"-v", "a", "x"}), {0, "", "`a' -> `x'\n"});
  check_run(run({"-v", "-b", "b", "x"}),
            {0, "", "`b' -> `x' (backup: `x~')\n"});
  check_run(run({"-v", "a", "b", "dir"}),
            {0, "", "`a' -> `dir/a'\n`b' -> `dir/b'\n"});
  check_run(run({"-v", "-d", "n1/n2", "n3", "dir"}),
            {0, "",
             "install: creating directory `n1'\n"
             "install: creating directory `n1/n2'\n"
             "install: creating directory `n3'\n"});
  check_run(run({"--verbose", "-D", "a", "m1/m2/x"}),
            {0, "",
             "install: creating directory `m1'\n"
             "install: creating directory `m1/m2'\n"
             "`a' -> `m1/m2/x'\n"});
}

TEST_F(InstallProgram, Backups) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> env;
    std::vector<std::string> backups; // after two installs over "old"
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"-b"}, {}, {"x~"}},
      {{"--backup"}, {}, {"x~"}},
      {{"-S", ".bak"}, {}, {"x.bak"}},
      {{"--suffix=.bak", "-S", ".2"}, {}, {"x.2"}},
      {{"-b"}, {"SIMPLE_BACKUP_SUFFIX=.old"}, {"x.old"}},
      {{"-S", ".s"}, {"SIMPLE_BACKUP_SUFFIX=.old"}, {"x.s"}},
      {{}, {"SIMPLE_BACKUP_SUFFIX=.old"}, {}}, // the suffix alone: none
      {{"--backup=numbered"}, {}, {"x.~1~", "x.~2~"}},
      {{"--backup=t"}, {"SIMPLE_BACKUP_SUFFIX=.old"}, {"x.~1~", "x.~2~"}},
      {{"-b"}, {"VERSION_CONTROL=numbered"}, {"x.~1~", "x.~2~"}},
      {{"--backup="}, {"VERSION_CONTROL=nu"}, {"x.~1~", "x.~2~"}},
      {{"--backup=never"}, {"VERSION_CONTROL=numbered"}, {"x~"}},
      {{"--backup=none"}, {}, {}},
      {{"--backup=off", "-S", ".bak"}, {}, {}},
  };
  for (const Case &c : cases) {
    ScratchDir d;
    write_fixture(d / "x", "old\n");
    ino_t old_inode = link_status(d / "x").st_ino;
    RunOptions options;
    options.cwd = d.path;
    options.env = c.env;
    std::vector<std::string> first = c.options, second = c.options;
    first.insert(first.end(), {at("a"), "x"});
    second.insert(second.end(), {at("b"), "x"});
    RunResult r = run_install(first, options);
    check_run(r, {0, "", ""});
    ino_t first_inode = link_status(d / "x").st_ino;
    r = run_install(second, options);
    check_run(r, {0, "", ""});
    expect_file(d / "x", "bravo\n", 0755);
    std::vector<std::string> names;
    if (DIR *dir = opendir(d.path.c_str())) {
      while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && strcmp(e->d_name, "x") != 0)
          names.push_back(e->d_name);
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.backups) << r.command;
    if (c.backups.empty())
      continue;
    // A backup is the file that was there, renamed: inode and all.
    const std::string &oldest = c.backups[0];
    if (c.backups.size() == 2) {
      expect_file(d / oldest, "old\n", 0644);
      EXPECT_EQ(link_status(d / oldest).st_ino, old_inode) << r.command;
      expect_file(d / c.backups[1], "alpha\n", 0755);
      EXPECT_EQ(link_status(d / c.backups[1]).st_ino, first_inode) << r.command;
    } else {
      // A simple backup is replaced by the second run.
      expect_file(d / oldest, "alpha\n", 0755);
      EXPECT_EQ(link_status(d / oldest).st_ino, first_inode) << r.command;
    }
  }
}

// A directory its owner may search and write but not read: the numbered
// backups in it cannot be listed, and the new one must take a free number.
TEST_F(InstallProgram, NumberedBackupsInAnUnreadableDirectory) {
  if (!running_as_root())
    GTEST_SKIP() << "the unprivileged runs start as the super-user";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> env;
    int present; // x.~1~ ... x.~PRESENT~ before the run
  };
  const Case cases[] = {
      {{"--backup=numbered"}, {}, 1},
      {{"--backup=numbered"}, {}, 2},
      {{"-b"}, {"VERSION_CONTROL=numbered"}, 1},
      {{"-b"}, {"VERSION_CONTROL=t"}, 2},
      {{"--backup=numbered"}, {}, 20},
  };
  for (const Case &c : cases) {
    ScratchDir d;
    const std::string hidden = d / "hidden";
    ASSERT_EQ(mkdir(hidden.c_str(), 0755), 0);
    write_fixture(hidden + "/x", "old\n");
    std::vector<std::string> backups;
    for (int i = 1; i <= c.present; i++) {
      backups.push_back("x.~" + std::to_string(i) + "~");
      write_fixture(hidden + "/" + backups.back(), "backup " + backups.back());
    }
    ASSERT_EQ(chown(hidden.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(hidden.c_str(), 0311), 0);
    RunOptions options;
    options.as_nobody = true;
    options.cwd = hidden;
    options.env = c.env;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-m", "644", at("a"), "x"});
    RunResult r = run_install(args, options);
    check_run(r, {0, "", ""});
    expect_file(hidden + "/x", "alpha\n", 0644, 65534, 65534);
    for (const std::string &name : backups)
      expect_file(hidden + "/" + name, "backup " + name, 0644);
    const std::string next = "x.~" + std::to_string(c.present + 1) + "~";
    expect_file(hidden + "/" + next, "old\n", 0644);
    EXPECT_FALSE(exists(hidden + "/x.~" + std::to_string(c.present + 2) + "~"))
        << r.command;
  }
}

// When neither the listing nor the names can be read, no backup name is
// safe: the destination is left as it is.
TEST_F(InstallProgram, NumberedBackupNameThatCannotBeFound) {
  write_fixture(at("x"), "old\n");
  write_fixture(at("x.~1~"), "first\n");
  RunOptions options = here;
  options.env = fault_injector_env();
  options.env.push_back(
      "FENWOOD_FAULTS=opendir:1+:EACCES;lstat:1+:EIO:path=x.~2~");
  check_run(run({"--backup=numbered", "b", "x"}, options),
            {1, "install: cannot backup `x': Input/output error\n", ""});
  expect_file(at("x"), "old\n", 0644);
  expect_file(at("x.~1~"), "first\n", 0644);
  EXPECT_FALSE(exists(at("x.~2~")));
}

TEST_F(InstallProgram, CompareKeepsAnIdenticalDestination) {
  check_run(run({"a", "x"}), {0, "", ""});
  struct stat before = link_status(at("x"));
  struct Case {
    std::vector<std::string> args;
    bool kept;
  };
  const Case cases[] = {
      {{"-C", "a", "x"}, true},
      {{"--compare", "-m", "755", "a", "x"}, true},
      {{"-C", "-b", "a", "x"}, true},
      {{"-C", "-m", "644", "a", "x"}, false}, // mode differs
      {{"-C", "b", "x"}, false},              // contents differ
      {{"a", "x"}, false},                    // not compared
  };
  for (const Case &c : cases) {
    // A second link keeps the old inode from being reused by a new copy.
    ASSERT_EQ(link(at("x").c_str(), at("x.old").c_str()), 0);
    RunResult r = run(c.args);
    check_run(r, {0, "", ""});
    ASSERT_EQ(unlink(at("x.old").c_str()), 0);
    struct stat st = link_status(at("x"));
    if (c.kept) {
      EXPECT_EQ(st.st_ino, before.st_ino) << r.command;
      EXPECT_TRUE(same_time(st.st_mtim, before.st_mtim)) << r.command;
      EXPECT_FALSE(exists(at("x~"))) << r.command;
    } else {
      EXPECT_NE(st.st_ino, before.st_ino) << r.command;
    }
    // Every case ends with a destination that equals its source again.
    check_run(run({"a", "x"}), {0, "", ""});
    before = link_status(at("x"));
  }
}

// A read that fails while -C compares leaves the bytes after it unknown:
// the destination is written again, whichever file failed and wherever.
TEST_F(InstallProgram, CompareReadErrorMeansCopy) {
  const std::string block(4096, 'A');
  struct Case {
    std::string source, dest;
    std::string faults; // FENWOOD_FAULTS of the run
  };
  const Case cases[] = {
      {"AAAA", "AAAB", "read:1:EIO:path=/s"},
      {block + "A", block + "B", "read:2:EIO:path=/s"}, // the second block
      {"AAAA", "AAAA", "read:1:EIO:path=/d"},
      // The destination fails where its end was to be seen.
      {"AAAA", "AAAA", "read:2:EIO:path=/d"},
      {block + "A", block + "A", "read:3:EIO:path=/d"},
  };
  for (const Case &c : cases) {
    write_fixture(at("s"), c.source);
    write_fixture(at("d"), c.dest);
    // A second link keeps the old inode from being reused by a new copy.
    ASSERT_EQ(link(at("d").c_str(), at("d.old").c_str()), 0);
    ino_t old_inode = link_status(at("d")).st_ino;
    RunOptions options = here;
    options.env = fault_injector_env();
    options.env.push_back("FENWOOD_FAULTS=" + c.faults);
    RunResult r = run({"-C", "-m", "644", "s", "d"}, options);
    check_run(r, {0, "", ""});
    EXPECT_NE(link_status(at("d")).st_ino, old_inode) << r.command;
    expect_file(at("d"), c.source, 0644);
    EXPECT_EQ(contents_of(at("d.old")), c.dest) << r.command;
    ASSERT_EQ(unlink(at("d.old").c_str()), 0);
  }

  // A source that cannot be read at all, by a read or by the kernel's own
  // copy (a clone would read nothing): the copy says so and fails.
  write_fixture(at("s"), "AAAA");
  write_fixture(at("d"), "AAAB");
  RunOptions options = here;
  options.env = fault_injector_env();
  options.env.push_back(
      "FENWOOD_FAULTS=read:1+:EIO:path=/s;copy_file_range:1+:EIO:path=/s;" +
      std::string(refuse_clones));
  check_run(run({"-C", "-m", "644", "s", "d"}, options),
            {1, "install: reading `s': Input/output error\n", ""});
}

TEST_F(InstallProgram, Strip) {
  // A strip program that records its arguments and marks the file, first
  // on the run's PATH.
  ASSERT_EQ(mkdir(at("bin").c_str(), 0755), 0);
  write_fixture(at("bin/strip"),
                "#!/bin/sh\n"
                "printf '%s|' \"$@\" >>\"$STRIP_LOG\"\n"
                "printf 'stripped\\n' >>\"$1\"\n",
                0755);
  write_fixture(at("bin/fails"), "#!/bin/sh\nexit 3\n", 0755);
  write_fixture(at("bin/killed"), "#!/bin/sh\nkill -9 $$\n", 0755);
  RunOptions options = here;
  options.env = {"PATH=" + at("bin"), "STRIP_LOG=" + at("strip.log")};

  check_run(run({"-s", "a", "x"}, options), {0, "", ""});
  expect_file(at("x"), "alpha\nstripped\n", 0755);
  reset_times(at("b"));
  check_run(run({"--strip", "-m", "640", "-p", "-t", "dir", "a", "b"}, options),
            {0, "", ""});
  // The times are set after stripping (looked at before reading).
  struct stat st = link_status(at("dir/b"));
  EXPECT_TRUE(same_time(st.st_mtim, source_times[1]));
  EXPECT_TRUE(same_time(st.st_atim, source_times[0]));
  expect_file(at("dir/a"), "alpha\nstripped\n", 0640);
  expect_file(at("dir/b"), "bravo\nstripped\n", 0640);
  // Each ran on the file's own last name, in a directory of its own.
  EXPECT_EQ(contents_of(at("strip.log")), "x|a|b|");
  // An invoker that ignores SIGCHLD would make the child unwaitable.
  RunOptions ignoring = options;
  ignoring.ignore_sigchld = true;
  check_run(run({"-s", "b", "x"}, ignoring), {0, "", ""});
  expect_file(at("x"), "bravo\nstripped\n", 0755);
  // The last --strip-program counts; the one before it is never run (and,
  // in the sanitizer build, leaves nothing behind at exit).
  check_run(
      run({"-s", "--strip-program=fails", "--strip-program=strip", "a", "x"},
          options),
      {0, "", ""});
  expect_file(at("x"), "alpha\nstripped\n", 0755);

  // Anything but a normal exit with 0 ends the run; the copy never gets
  // the name.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case failures[] = {
      {{"-s", "--strip-program=fails", "a", "y"},
       "install: strip process terminated abnormally\n"},
      {{"-s", "--strip-program=killed", "a", "y"},
       "install: strip process terminated abnormally\n"},
      {{"-s", "--strip-program=absent", "a", "y"},
       "install: cannot run absent: No such file or directory\n"
       "install: strip process terminated abnormally\n"},
      {{"-s", "-t", "dir", "a", "b"}, // no strip on this PATH
       "install: cannot run strip: No such file or directory\n"
       "install: strip process terminated abnormally\n"},
  };
  for (const Case &c : failures) {
    RunOptions run_options = options;
    if (c.args[1] == "-t")
      run_options.env[0] = "PATH=" + at("dir");
    (void)unlink(at("dir/a").c_str());
    RunResult r = run(c.args, run_options);
    check_run(r, {1, c.err, ""});
    const std::string dest = c.args[1] == "-t" ? "dir/a" : "y";
    EXPECT_FALSE(exists(at(dest))) << r.command;
  }
  // The run stopped at the first file: the second is the earlier copy.
  expect_file(at("dir/b"), "bravo\nstripped\n", 0640);
}

TEST_F(InstallProgram, AsAnOrdinaryUser) {
  if (!running_as_root())
    GTEST_SKIP() << "the unprivileged runs start as the super-user";
  ASSERT_EQ(mkdir(at("mine").c_str(), 0755), 0);
  ASSERT_EQ(chown(at("mine").c_str(), 65534, 65534), 0);
  RunOptions nobody = here;
  nobody.as_nobody = true;
  // Started through setpriv, the program sees its path as its name.
  const std::string me = copy_for_other_users(program_path("install")) + ": ";
  // Giving a file away is refused; the copy never gets the name.
  check_run(run({"-o", "0", "-m", "644", "a", "mine/x"}, nobody),
            {1,
             me + "cannot change ownership of `mine/x': Operation not "
                  "permitted\n",
             ""});
  EXPECT_FALSE(exists(at("mine/x")));
  check_run(run({"-g", "0", "a", "mine/y"}, nobody),
            {1,
             me + "cannot change ownership of `mine/y': Operation not "
                  "permitted\n",
             ""});
  EXPECT_FALSE(exists(at("mine/y")));
  // Its own user and group are fine.
  check_run(
      run({"-o", "nobody", "-g", "65534", "-m", "644", "a", "mine/z"}, nobody),
      {0, "", ""});
  expect_file(at("mine/z"), "alpha\n", 0644, 65534, 65534);
  // A directory it cannot write.
  check_run(run({"a", "b", "dir"}, nobody),
            {1,
             me + "cannot create regular file `dir/a': Permission denied\n" +
                 me + "cannot create regular file `dir/b': Permission denied\n",
             ""});
  EXPECT_FALSE(exists(at("dir/a")));
  check_run(
      run({"-d", "dir/sub", "mine/sub"}, nobody),
      {1, me + "cannot create directory `dir/sub': Permission denied\n", ""});
  expect_dir(at("mine/sub"), 0755);
  check_run(
      run({"-D", "a", "dir/sub/x"}, nobody),
      {1, me + "cannot create directory dir/sub: Permission denied\n", ""});
}

// A starting directory that cannot be read cannot be saved and reopened:
// the relative operands are made by child processes, the absolute ones in
// the program itself, and every verbose line comes out once, in order.
TEST_F(InstallProgram, UnreadableStartingDirectory) {
  if (!running_as_root())
    GTEST_SKIP() << "the unprivileged runs start as the super-user";
  std::string start = at("start");
  ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
  ASSERT_EQ(chown(start.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(at("abs").c_str(), 0755), 0);
  ASSERT_EQ(chown(at("abs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(start.c_str(), 0311), 0); // search and write, no read
  RunOptions nobody = here;
  nobody.as_nobody = true;
  nobody.cwd = start;
  const std::string me = copy_for_other_users(program_path("install")) + ": ";
  RunResult r = run({"-v", "-d", "r1/x", at("abs/y"), "r2"}, nobody);
  check_run(r,
            {0, "",
             me + "creating directory `r1'\n" + me +
                 "creating directory `r1/x'\n" + me + "creating directory " +
                 "`" + at("abs/y") + "'\n" + me + "creating directory `r2'\n"});
  expect_dir(start + "/r1/x", 0755);
  expect_dir(at("abs/y"), 0755);
  expect_dir(start + "/r2", 0755);

  // -D: the leading directories are made by a child, then the file is
  // installed back in the starting directory.
  r = run({"-D", "-m", "644", at("a"), "lead/sub/file"}, nobody);
  check_run(r, {0, "", ""});
  expect_file(start + "/lead/sub/file", "alpha\n", 0644, 65534, 65534);
  ASSERT_EQ(chmod(start.c_str(), 0755), 0);
}

// An invoker that ignores SIGCHLD passes that on; the children that make
// the directories from an unreadable starting directory must still be
// waited for, and their statuses counted.
TEST_F(InstallProgram, UnreadableStartingDirectoryWithSigchldIgnored) {
  if (!running_as_root())
    GTEST_SKIP() << "the unprivileged runs start as the super-user";
  std::string start = at("start");
  ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
  ASSERT_EQ(chown(start.c_str(), 65534, 65534), 0);
  make_dir(at("start/closed"), 0555);
  ASSERT_EQ(chmod(start.c_str(), 0311), 0); // search and write, no read
  RunOptions nobody = here;
  nobody.as_nobody = true;
  nobody.ignore_sigchld = true;
  nobody.cwd = start;
  const std::string me = copy_for_other_users(program_path("install")) + ": ";
  check_run(run({"-d", "x/y", "p/q"}, nobody), {0, "", ""});
  expect_dir(start + "/x/y", 0755);
  expect_dir(start + "/p/q", 0755);

  // A child's failure still reaches the exit status, and the operands after
  // it are made.
  check_run(run({"-d", "closed/sub", "r/s", "t"}, nobody),
            {1,
             me + "cannot create directory `closed/sub': Permission denied\n",
             ""});
  EXPECT_FALSE(exists(start + "/closed/sub"));
  expect_dir(start + "/r/s", 0755);
  expect_dir(start + "/t", 0755);
  ASSERT_EQ(chmod(start.c_str(), 0755), 0);
}

// The way build systems use the program: a staging root filled with -d,
// -D -m 644, -t and -m 755 -s, then compared whole.
TEST_F(InstallProgram, StagingTree) {
  ASSERT_EQ(mkdir(at("bin").c_str(), 0755), 0);
  write_fixture(at("bin/strip"), "#!/bin/sh\nprintf 'stripped\\n' >\"$1\"\n",
                0755);
  write_fixture(at("prog"), std::string(100000, 'p'), 0755);
  write_fixture(at("README"), "read me\n");
  write_fixture(at("NEWS"), "news\n");
  write_fixture(at("libx.so"), "library\n", 0644);
  RunOptions options = here;
  options.env = {"PATH=" + at("bin")};
  const std::string root = at("stage");
  const std::vector<std::vector<std::string>> steps = {
      {"-d", root + "/usr/bin", root + "/usr/share/doc/pkg", root + "/etc"},
      {"-D", "-m", "644", "README", root + "/usr/share/pkg/README"},
      {"-m", "644", "-t", root + "/usr/share/doc/pkg", "README", "NEWS"},
      {"-m", "755", "-s", "prog", root + "/usr/bin/prog"},
      {"-D", "-m", "755", "libx.so", root + "/usr/lib/libx.so"},
      {"-d", "-m", "750", root + "/var/lib/pkg"},
      {"-m", "640", "NEWS", root + "/etc/"},
  };
  for (const std::vector<std::string> &step : steps)
    check_run(run(step, options), {0, "", ""});

  static std::vector<std::string> *listing;
  std::vector<std::string> lines;
  listing = &lines;
  static size_t root_length;
  root_length = root.size();
  ASSERT_EQ(nftw(
                root.c_str(),
                [](const char *name, const struct stat *st, int, struct FTW *) {
                  char line[600];
                  snprintf(line, sizeof line, "%s %c %04o %u:%u %s",
                           name + root_length, S_ISDIR(st->st_mode) ? 'd' : 'f',
                           (unsigned)(st->st_mode & 07777),
                           (unsigned)st->st_uid, (unsigned)st->st_gid,
                           S_ISDIR(st->st_mode)
                               ? ""
                               : contents_of(name).substr(0, 12).c_str());
                  listing->push_back(line);
                  return 0;
                },
                10, FTW_PHYS),
            0);
  std::sort(lines.begin(), lines.end());
  const std::string id =
      std::to_string(geteuid()) + ":" + std::to_string(getegid());
  const std::vector<std::string> expected = {
      " d 0755 " + id + " ",
      "/etc d 0755 " + id + " ",
      "/etc/NEWS f 0640 " + id + " news\n",
      "/usr d 0755 " + id + " ",
      "/usr/bin d 0755 " + id + " ",
      "/usr/bin/prog f 0755 " + id + " stripped\n",
      "/usr/lib d 0755 " + id + " ",
      "/usr/lib/libx.so f 0755 " + id + " library\n",
      "/usr/share d 0755 " + id + " ",
      "/usr/share/doc d 0755 " + id + " ",
      "/usr/share/doc/pkg d 0755 " + id + " ",
      "/usr/share/doc/pkg/NEWS f 0644 " + id + " news\n",
      "/usr/share/doc/pkg/README f 0644 " + id + " read me\n",
      "/usr/share/pkg d 0755 " + id + " ",
      "/usr/share/pkg/README f 0644 " + id + " read me\n",
      "/var d 0755 " + id + " ",
      "/var/lib d 0755 " + id + " ",
      "/var/lib/pkg d 0750 " + id + " ",
  };
  EXPECT_EQ(lines, expected);
}

// SELinux faked active through the fault injector, in the build of install
// that links the security library as a shared library.
class InstallWithSELinux : public InstallProgram {
protected:
  std::string log_path;
  RunOptions faked;

  void SetUp() override {
    InstallProgram::SetUp();
#if !HAVE_SELINUX
    GTEST_SKIP() << "built without SELinux support";
#endif
    log_path = at("calls.log");
    faked = here;
    faked.env = fault_injector_env();
    for (const char *e :
         {"FENWOOD_SELINUX_ENABLED=1",
          "FENWOOD_PATH_CONTEXT=system_u:object_r:bin_t:s0",
          "FENWOOD_CREATE_CONTEXT=",
          "FENWOOD_FAULT_TRACE=is_selinux_enabled,matchpathcon_init_prefix,"
          "matchpathcon,lsetfilecon,fsetfilecon,setfscreatecon"})
      faked.env.push_back(e);
    faked.env.push_back("FENWOOD_FAULT_LOG=" + log_path);
  }
  RunResult run_faked(const std::vector<std::string> &args,
                      const std::string &rules = "") {
    (void)unlink(log_path.c_str());
    RunOptions options = faked;
    if (!rules.empty())
      options.env.push_back("FENWOOD_FAULTS=" + rules);
    return run_install(args, options, helper_path("install-shared"));
  }
  // The calls logged, each descriptor number written as N.
  std::string calls() {
    std::string log = contents_of(log_path);
    for (size_t at = log.find(" fd="); at != std::string::npos;
         at = log.find(" fd=", at + 1)) {
      size_t digits = at + 4;
      size_t end = log.find_first_not_of("0123456789", digits);
      log.replace(digits, end - digits, "N");
    }
    return log;
  }
};

TEST_F(InstallWithSELinux, DefaultContextOfEachInstalledFile) {
  const std::string x = at("x");
  check_run(run_faked({"a", x, "-m", "644"}), {0, "", ""});
  expect_file(x, "alpha\n", 0644);
  // The first absolute name sets the prefix of the rules once.
  const std::string top = "/" + x.substr(1, x.find('/', 1));
  EXPECT_EQ(calls(), "is_selinux_enabled -> 1\n"
                     "matchpathcon_init_prefix path=" +
                         top +
                         " -> 0\n"
                         "matchpathcon path=" +
                         x +
                         " mode=100644 -> 0\n"
                         "fsetfilecon fd=N"
                         " context=system_u:object_r:bin_t:s0 -> 0\n");
  // A relative first name: no prefix ever.
  check_run(run_faked({"a", "b", "dir"}), {0, "", ""});
  EXPECT_EQ(calls(), "is_selinux_enabled -> 1\n"
                     "matchpathcon path=dir/a mode=100755 -> 0\n"
                     "fsetfilecon fd=N "
                     "context=system_u:object_r:bin_t:s0 -> 0\n"
                     "matchpathcon path=dir/b mode=100755 -> 0\n"
                     "fsetfilecon fd=N "
                     "context=system_u:object_r:bin_t:s0 -> 0\n");
  // Directories made by -d get no rule lookup.
  check_run(run_faked({"-d", "n1/n2"}), {0, "", ""});
  EXPECT_EQ(calls(), "is_selinux_enabled -> 1\n");
  // A failure to set it is a warning only; ENOTSUP is not even that.
  check_run(run_faked({"a", "y"}, "fsetfilecon:1:EACCES"),
            {0,
             "install: warning: y: failed to change context to "
             "system_u:object_r:bin_t:s0: Permission denied\n",
             ""});
  check_run(run_faked({"a", "y"}, "fsetfilecon:1:ENOTSUP"), {0, "", ""});
}

TEST_F(InstallWithSELinux, ContextOptions) {
  // -Z sets the creation context and turns the rule lookup off.
  check_run(run_faked({"-Z", "u:object_r:etc_t:s0", "a", "x"}), {0, "", ""});
  EXPECT_EQ(calls(), "is_selinux_enabled -> 1\n"
                     "setfscreatecon context=u:object_r:etc_t:s0 -> 0\n");
  expect_file(at("x"), "alpha\n", 0755);
  check_run(run_faked({"--context=u:object_r:etc_t:s0", "-d", "n"}),
            {0, "", ""});
  EXPECT_EQ(calls(), "is_selinux_enabled -> 1\n"
                     "setfscreatecon context=u:object_r:etc_t:s0 -> 0\n");
  check_run(run_faked({"-Z", "bad", "a", "x"}, "setfscreatecon:1:EINVAL"),
            {1,
             "install: failed to set default file creation context to `bad': "
             "Invalid argument\n",
             ""});
  // The creation context is set before the operands are looked at.
  check_run(run_faked({"-Z", "bad", "a"}, "setfscreatecon:1:EINVAL"),
            {1,
             "install: failed to set default file creation context to `bad': "
             "Invalid argument\n",
             ""});
  check_run(run_faked({"-Z", "c1", "--preserve-context", "a", "x"}),
            {1,
             "install: cannot force target context to `c1' and preserve it\n",
             ""});
  check_run(run_faked({"--preserve-context", "-Z", "c1", "-d", "-s", "n"}),
            {1,
             "install: the strip option may not be used when installing a "
             "directory\n",
             ""});
  // Only a positive answer means SELinux is active; an error does not.
  RunOptions failing = faked;
  failing.env.push_back("FENWOOD_SELINUX_ENABLED=-1");
  check_run(run_install({"-Z", "c1", "a", "w"}, failing,
                        helper_path("install-shared")),
            {0,
             "install: WARNING: ignoring --context (-Z); this kernel is not "
             "SELinux-enabled\n",
             ""});
  expect_file(at("w"), "alpha\n", 0755);
  // --preserve-context alone: no rule lookup either.
  check_run(run_faked({"--preserve-context", "a", "z"}), {0, "", ""});
  EXPECT_EQ(calls(), "is_selinux_enabled -> 1\n");
  expect_file(at("z"), "alpha\n", 0755);
}
