// Black-box tests of replacing a file as one transaction: every kind of
// thing under the backup name, with the run succeeding and with a later
// step failing; stripping on each file system; the private names a run
// makes, which tell nothing of each other and never number more than one.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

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

// The rule that makes the file system refuse unnamed files.
const char *const no_unnamed_files = "openat:1+:EOPNOTSUPP:flags=0x410000";

RunResult run_install(const std::vector<std::string> &args,
                      const RunOptions &options) {
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(program_path("install"), argv, options);
}

// The entries of DIR that a run made for itself.
std::vector<std::string> own_names(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : directory_entries(dir))
    if (name.rfind(".fenwood-", 0) == 0)
      found.push_back(name);
  return found;
}

// One kind of thing under the backup name (or a backup name that cannot
// be): what is made there before the run, how install is asked, what it
// says, and what the backup name "dst~" holds after a run that did not
// make the backup.
struct BackupCase {
  const char *what;
  std::function<void(const ScratchDir &)> setup;
  std::vector<std::string> args; // before the operands src and dst
  std::vector<std::string> env;  // NAME=VALUE
  const char *refusal;           // after "install: ", or null: made
  mode_t kept_type;              // at dst~ unless made: S_IF..., 0 nothing
  const char *kept_bytes;        //   a regular file's contents
};

// The old data is kept: at dst after a failure, at dst~ after a backup.
void expect_old_at(const std::string &path) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(contents_of(path), "OLD precious\n") << path;
}

// A directory "d" holding "inner".
void make_inner(const std::string &dir) {
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  write_file(dir + "/inner", "keep\n", 0644);
}

const BackupCase backup_cases[] = {
    {"a missing directory part",
     [](const ScratchDir &) {},
     {"-S", "x/y"},
     {},
     "cannot backup `dst': No such file or directory\n",
     0,
     nullptr},
    {"a trailing slash",
     [](const ScratchDir &) {},
     {"-S", ".bak/"},
     {},
     "cannot backup `dst': No such file or directory\n",
     0,
     nullptr},
    {"a suffix from the environment with a missing directory",
     [](const ScratchDir &) {},
     {"-b"},
     {"SIMPLE_BACKUP_SUFFIX=.d/b"},
     "cannot backup `dst': No such file or directory\n",
     0,
     nullptr},
    {"a directory",
     [](const ScratchDir &s) { make_inner(s / "dst~"); },
     {"-b"},
     {},
     "cannot backup `dst': Is a directory\n",
     S_IFDIR,
     nullptr},
    {"a link to a directory",
     [](const ScratchDir &s) {
       make_inner(s / "d");
       ASSERT_EQ(symlink("d", (s / "dst~").c_str()), 0);
     },
     {"-b"},
     {},
     nullptr,
     S_IFLNK,
     nullptr},
    {"a dangling link",
     [](const ScratchDir &s) {
       ASSERT_EQ(symlink("nowhere", (s / "dst~").c_str()), 0);
     },
     {"-b"},
     {},
     nullptr,
     S_IFLNK,
     nullptr},
    {"a fifo",
     [](const ScratchDir &s) {
       ASSERT_EQ(mkfifo((s / "dst~").c_str(), 0644), 0);
     },
     {"-b"},
     {},
     nullptr,
     S_IFIFO,
     nullptr},
    {"an older backup",
     [](const ScratchDir &s) { write_file(s / "dst~", "older\n", 0600); },
     {"-b"},
     {},
     nullptr,
     S_IFREG,
     "older\n"},
    {"no backup yet",
     [](const ScratchDir &) {},
     {"-b"},
     {},
     nullptr,
     0,
     nullptr},
};

// What the backup name holds after the run of case C, MADE telling whether
// the backup was made; a directory under it, or led to, keeps its entry.
void expect_backup_name(const ScratchDir &s, const BackupCase &c, bool made) {
  if (made) {
    expect_old_at(s / "dst~");
  } else if (c.kept_type == 0) {
    EXPECT_FALSE(exists(s / "dst~"));
  } else {
    EXPECT_EQ(link_status(s / "dst~").st_mode & S_IFMT, c.kept_type);
    if (c.kept_bytes) {
      EXPECT_EQ(contents_of(s / "dst~"), c.kept_bytes);
    }
  }
  for (const char *dir : {"d", "dst~"})
    if (exists(s / dir) && S_ISDIR(link_status(s / dir).st_mode)) {
      EXPECT_EQ(contents_of(s / (std::string(dir) + "/inner")), "keep\n");
    }
}

// Every kind of thing under the backup name, with the run succeeding and
// with the strip program failing after the backup was taken, with unnamed
// files and without: the old data is never lost, the backups afterwards
// are exactly those there were (or the one made), a directory is never
// taken for an older backup, and nothing of the run is left.
TEST(InstallBackupName, EveryKindOfThingThere) {
  for (bool unnamed : {true, false}) {
    for (bool later_failure : {false, true}) {
      for (const BackupCase &c : backup_cases) {
        std::string what = std::string(c.what) +
                           (later_failure ? ", strip fails" : ", succeeds") +
                           (unnamed ? "" : ", no unnamed files");
        SCOPED_TRACE(what);
        ScratchDir s;
        write_file(s / "src", "NEW\n", 0644);
        write_file(s / "dst", "OLD precious\n", 0644);
        ASSERT_EQ(mkdir((s / "bin").c_str(), 0755), 0);
        write_file(s / "bin/fails", "#!/bin/sh\nexit 3\n", 0755);
        c.setup(s);
        std::vector<std::string> before = directory_entries(s.path);
        RunOptions options;
        if (!unnamed) {
          options.env = fault_injector_env();
          options.env.push_back(std::string("FENWOOD_FAULTS=") +
                                no_unnamed_files);
        }
        options.cwd = s.path;
        options.env.push_back("PATH=" + s / "bin");
        options.env.insert(options.env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> args = c.args;
        if (later_failure)
          args.insert(args.end(), {"-s", "--strip-program=fails"});
        args.insert(args.end(), {"src", "dst"});
        RunResult r = run_install(args, options);
        bool made = c.refusal == nullptr && !later_failure;
        std::string err = c.refusal ? std::string("install: ") + c.refusal
                          : later_failure
                              ? "install: strip process terminated abnormally\n"
                              : "";
        EXPECT_EQ(r.status, made ? 0 : 1) << r.command;
        EXPECT_EQ(r.err, err) << r.command;
        if (made) {
          EXPECT_EQ(contents_of(s / "dst"), "NEW\n");
        } else {
          expect_old_at(s / "dst");
          EXPECT_EQ(directory_entries(s.path), before) << r.command;
        }
        expect_backup_name(s, c, made);
        EXPECT_EQ(own_names(s.path), std::vector<std::string>{});
      }
    }
  }
}

// Stripping needs a private directory, which is the run's own when its
// descriptor shows it this user's and empty, whatever the file system
// reports of its links and whatever a default access list gave it.
void expect_strip_works(const std::string &dir, const std::string &what) {
  write_file(dir + "/src", "binary\n", 0644);
  RunOptions options;
  options.cwd = dir;
  RunResult r = run_install(
      {"-s", "--strip-program=/bin/true", "-m", "755", "-D", "src", "m/d/prog"},
      options);
  EXPECT_EQ(r.status, 0) << what << ": " << r.command << "\n" << r.err;
  EXPECT_EQ(r.err, "") << what;
  EXPECT_EQ(contents_of(dir + "/m/d/prog"), "binary\n") << what;
  EXPECT_EQ(stat_of(dir + "/m/d/prog").st_mode & 07777, 0755u) << what;
  EXPECT_EQ(own_names(dir + "/m/d"), std::vector<std::string>{}) << what;
}

class InstallStripOn : public ::testing::TestWithParam<MountedFsKind> {};

TEST_P(InstallStripOn, EachFileSystem) {
  MOUNT_OR_SKIP(fs, GetParam());
  expect_strip_works(fs.dir, fs.dir);
}

INSTANTIATE_TEST_SUITE_P(, InstallStripOn,
                         ::testing::Values(MOUNT_BTRFS_IMAGE,
                                           MOUNT_XFS_REFLINK_IMAGE,
                                           MOUNT_EXT4_IMAGE, MOUNT_TMPFS));

TEST(InstallStrip, UnderADefaultAclThatWithholdsFromTheOwner) {
  ScratchDir s;
  // "u::r-x,g::r-x,o::r-x" as a default list.
  const uint16_t list[] = {2, 0,      1,      5,    0xffff, 0xffff, 4,
                           5, 0xffff, 0xffff, 0x20, 5,      0xffff, 0xffff};
  ASSERT_EQ(mkdir((s / "m").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((s / "m/d").c_str(), 0755), 0);
  if (setxattr((s / "m/d").c_str(), "system.posix_acl_default", list,
               sizeof list, 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  expect_strip_works(s.path, "withholding default list");
}

// The ten letters of a private name as the 60 bits they stand for.
uint64_t name_bits(const std::string &name) {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  uint64_t bits = 0;
  for (int i = 9; i >= 0; i--)
    bits = bits << 6 | (strchr(letters, name[9 + i]) - letters);
  return bits;
}

// Whether NEXT is one of the 16 names that a 64-bit shift-register
// generator would give after a state whose low 60 bits FIRST shows: a name
// seen must tell nothing of the next.
bool follows(uint64_t first, uint64_t next) {
  const uint64_t low = (uint64_t{1} << 60) - 1;
  for (uint64_t top = 0; top < 16; top++) {
    uint64_t s = top << 60 | first;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    if ((s & low) == next)
      return true;
  }
  return false;
}

// The arguments of a run installing COUNT new files f0... of S into its
// directory "t", made here; with REPLACING, each over an old file there.
std::vector<std::string> target_run(const ScratchDir &s, int count,
                                    bool replacing) {
  EXPECT_EQ(mkdir((s / "t").c_str(), 0755), 0);
  std::vector<std::string> args = {"-t", "t"};
  for (int i = 0; i < count; i++) {
    std::string name = "f" + std::to_string(i);
    write_file(s / name, "new\n", 0644);
    if (replacing)
      write_file(s / ("t/" + name), "old\n", 0644);
    args.push_back(name);
  }
  return args;
}

// The private names of one process, as another user watching the directory
// sees them, tell nothing of the ones to come.
TEST(InstallPrivateNames, NoneTellsTheNext) {
  ScratchDir s;
  std::vector<std::string> args = target_run(s, 12, true);
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back(std::string("FENWOOD_FAULTS=#watch"));
  options.env.push_back("FENWOOD_FAULT_TRACE=linkat,openat");
  options.env.push_back("FENWOOD_FAULT_LOG=" + s / "log");
  options.cwd = s.path;
  RunResult r = run_install(args, options);
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  std::vector<std::string> names;
  std::string log = contents_of(s / "log");
  for (size_t at = 0; (at = log.find(".fenwood-", at)) != std::string::npos;
       at += 19)
    names.push_back(log.substr(at, 19));
  ASSERT_GE(names.size(), 12u) << log;
  for (size_t i = 1; i < names.size(); i++)
    EXPECT_FALSE(follows(name_bits(names[i - 1]), name_bits(names[i])))
        << names[i - 1] << " then " << names[i];
}

// While a file is being made over an old one with an older backup, on a
// file system without unnamed files, one private name of the run lives in
// the directory: a run killed then leaves one name, never two.
TEST(InstallPrivateNames, OneAtATime) {
  ScratchDir s;
  write_file(s / "dst", "OLD precious\n", 0644);
  write_file(s / "dst~", "older\n", 0644);
  ASSERT_EQ(mkfifo((s / "src").c_str(), 0644), 0);
  // The writer counts the run's names while the run, its file made, waits
  // for the rest of the data.
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open((s / "src").c_str(), O_WRONLY);
    if (fd < 0 || write(fd, "NE", 2) != 2)
      _exit(100);
    struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 500 && own_names(s.path).empty(); i++)
      nanosleep(&pause, nullptr);
    nanosleep(&pause, nullptr);
    size_t count = own_names(s.path).size();
    if (write(fd, "W\n", 2) != 2)
      _exit(100);
    close(fd);
    _exit(static_cast<int>(count));
  }
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back(std::string("FENWOOD_FAULTS=") + no_unnamed_files);
  options.cwd = s.path;
  RunResult r = run_install({"-b", "src", "dst"}, options);
  int status;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "names of the run seen at once";
  EXPECT_EQ(contents_of(s / "dst"), "NEW\n");
  EXPECT_EQ(contents_of(s / "dst~"), "OLD precious\n");
  EXPECT_EQ(own_names(s.path), std::vector<std::string>{});
}

// A process that repeats STEP (as uid 65534 with AS_NOBODY) until the
// object goes; it dies with the test too.
class Racer {
public:
  Racer(bool as_nobody, const std::function<void()> &step) {
    pid_ = fork();
    if (pid_ == 0) {
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (as_nobody && !drop_privileges())
        _exit(77);
      for (;;)
        step();
    }
  }
  ~Racer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Racer(const Racer &) = delete;
  Racer &operator=(const Racer &) = delete;

private:
  pid_t pid_;
};

// The times -p gives a stripped file are those of the file copied, however
// the source's name changes meanwhile: it is examined once, through the
// descriptor the copy reads.
TEST(InstallSourceOnce, TimesOfTheFileCopied) {
  ScratchDir s;
  write_file(s / "a", "A\n", 0644);
  write_file(s / "b", "B\n", 0644);
  set_mtime(s / "a", 1000000000);
  set_mtime(s / "b", 1500000000);
  ASSERT_EQ(link((s / "a").c_str(), (s / "src").c_str()), 0);
  std::string tmp = s / "tmp", src = s / "src", a = s / "a", b = s / "b";
  Racer racer(false, [&] {
    // A rename between two links of one file leaves both: the spare goes.
    for (const std::string *from : {&a, &b})
      if (link(from->c_str(), tmp.c_str()) == 0) {
        (void)rename(tmp.c_str(), src.c_str());
        (void)unlink(tmp.c_str());
      }
  });
  RunOptions options;
  options.cwd = s.path;
  int wrong = 0;
  for (int i = 0; i < 300; i++) {
    RunResult r = run_install(
        {"-p", "-s", "--strip-program=/bin/true", "src", "dst"}, options);
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    time_t expected = contents_of(s / "dst") == "A\n" ? 1000000000 : 1500000000;
    if (stat_of(s / "dst").st_mtime != expected)
      wrong++;
  }
  EXPECT_EQ(wrong, 0) << "runs that gave the other file's times";
}

// A file system that refuses unnamed files is asked once a directory, not
// once a file.
TEST(InstallPrivateNames, UnnamedFilesRefusedAskedOnce) {
  ScratchDir s;
  std::vector<std::string> args = target_run(s, 5, false);
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back(std::string("FENWOOD_FAULTS=") + no_unnamed_files);
  options.env.push_back("FENWOOD_FAULT_TRACE=openat");
  options.env.push_back("FENWOOD_FAULT_LOG=" + s / "log");
  options.cwd = s.path;
  RunResult r = run_install(args, options);
  ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
  std::string log = contents_of(s / "log");
  size_t refused = 0;
  for (size_t at = 0; (at = log.find("injected", at)) != std::string::npos;
       at++)
    refused++;
  EXPECT_EQ(refused, 1u) << log;
  EXPECT_EQ(own_names(s / "t"), std::vector<std::string>{});
}

// While the strip program works on a file that replaces an old one with an
// older backup, on a file system without unnamed files, the program's
// private directory is the one name of the run in the destination's
// directory: the file was written there from the start.
TEST(InstallPrivateNames, OneWhileStripping) {
  ScratchDir s;
  write_file(s / "src", "NEW\n", 0644);
  write_file(s / "dst", "OLD precious\n", 0644);
  write_file(s / "dst~", "older\n", 0644);
  // It runs in its private directory: the destination's is "..".
  std::string counter = s / "counter", count = s / "count";
  write_file(counter,
             "#!/bin/sh\nls -a .. | grep -c '^\\.fenwood-' >" + count + "\n",
             0755);
  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back(std::string("FENWOOD_FAULTS=") + no_unnamed_files);
  options.cwd = s.path;
  RunResult r = run_install(
      {"-b", "-s", "--strip-program=" + counter, "src", "dst"}, options);
  EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
  EXPECT_EQ(contents_of(count), "1\n");
  EXPECT_EQ(contents_of(s / "dst"), "NEW\n");
  EXPECT_EQ(contents_of(s / "dst~"), "OLD precious\n");
  EXPECT_EQ(own_names(s.path), std::vector<std::string>{});
}

} // namespace
