#include "replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "dest-dir.h"
#include "fault-child.h"
#include "lasting-names.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

// The rule that refuses unnamed files, as a file system without them does.
const char *const refusal =
    "FENWOOD_FAULTS=openat:1+:EOPNOTSUPP:flags=0x410000";

// "u::r-x,g::r-x,o::r-x" as a default list: the owner loses write.
const uint16_t withholding[] = {2,      0,      1,    5, 0xffff, 0xffff, 4, 5,
                                0xffff, 0xffff, 0x20, 5, 0xffff, 0xffff};

class ReplacementTest : public testing::Test {
protected:
  ScratchDir scratch;
  DestDir dir;

  void SetUp() override {
    dest_dir_open(&dir, scratch.path.c_str());
    ASSERT_GE(dir.fd, 0) << strerror(dir.open_errno);
  }
  void TearDown() override { dest_dir_close(&dir); }

  // Makes R's new file holding BYTES with mode 0600.
  void make(Replacement *r, const std::string &bytes) {
    ASSERT_EQ(replacement_create(r, 0600), 0) << strerror(errno);
    ASSERT_EQ(write(replacement_fd(r), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  std::vector<std::string> entries() { return directory_entries(scratch.path); }
  // Begins R over "file" (old) with its older backup "file~", backed up
  // to be exchanged at the commit, its new file holding "new".
  void begin_over_older_backup(Replacement *r) {
    write_file(scratch / "file", "old\n", 0644);
    write_file(scratch / "file~", "older\n", 0644);
    struct stat old = stat_of(scratch / "file");
    replacement_begin(r, &dir, "file", false);
    ASSERT_EQ(static_cast<int>(replacement_back_up(r, &old, "file~")),
              static_cast<int>(BackupResult::made));
    ASSERT_EQ(static_cast<int>(r->backup.way),
              static_cast<int>(BackupWay::at_commit));
    make(r, "new\n");
  }
  void check_placing();
  void check_stripping();
  void check_backups();
};

// A new name takes the file in one step; an old file keeps its name, with
// its contents, until the new one replaces it; nothing else is left.
void ReplacementTest::check_placing() {
  Replacement r;
  replacement_begin(&r, &dir, "file", false);
  struct stat st;
  EXPECT_EQ(replacement_lookup(&r, &st), -1);
  EXPECT_EQ(errno, ENOENT);
  make(&r, "new\n");
  CommitFailure failed;
  ASSERT_EQ(replacement_commit(&r, &failed), 0) << strerror(errno);
  EXPECT_EQ(r.state, ReplacementState::committed);
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(contents_of(scratch / "file"), "new\n");

  replacement_begin(&r, &dir, "file", false);
  ASSERT_EQ(replacement_lookup(&r, &st), 0);
  ASSERT_EQ(replacement_replaces(&r, &st, false), 0);
  make(&r, "newer\n");
  EXPECT_EQ(contents_of(scratch / "file"), "new\n");
  ASSERT_EQ(replacement_commit(&r, &failed), 0) << strerror(errno);
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(contents_of(scratch / "file"), "newer\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});

  // Rolled back, the old file is as it was and nothing else is left.
  replacement_begin(&r, &dir, "file", false);
  ASSERT_EQ(replacement_replaces(&r, &st, false), 0);
  make(&r, "newest\n");
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(r.state, ReplacementState::rolled_back);
  EXPECT_EQ(contents_of(scratch / "file"), "newer\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

TEST_F(ReplacementTest, PlacesNewAndReplacesOld) {
  check_placing();
}

TEST_F(ReplacementTest, PlacesNewAndReplacesOldWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  check_placing();
}

// The status a new file is given from its making claims only what the file
// itself says: in a set-group-ID directory, under a default access list
// that takes bits away, with set-ID bits asked for; its inode once asked.
void expect_status_from_making(DestDir *dir, const std::string &path) {
  mode_t mask = umask(0); // the bits asked for are the file's own then
  for (mode_t mode : {0600, 0755, 04711, 02755}) {
    Replacement r;
    replacement_begin(&r, dir, "file", false);
    ASSERT_EQ(replacement_create(&r, mode), 0)
        << path << " " << mode << ": " << strerror(errno);
    struct stat real;
    ASSERT_EQ(fstat(replacement_fd(&r), &real), 0);
    const NewFile &f = r.file;
    const struct stat &made = f.status;
    std::string what = path + " " + std::to_string(mode);
    EXPECT_EQ(made.st_dev, real.st_dev) << what;
    EXPECT_EQ(made.st_mode & S_IFMT, real.st_mode & S_IFMT) << what;
    EXPECT_EQ(made.st_uid, real.st_uid) << what;
    EXPECT_EQ(made.st_blksize, real.st_blksize) << what;
    EXPECT_EQ(made.st_size, 0) << what;
    if (!f.partial) {
      EXPECT_EQ(made.st_mode, real.st_mode) << what;
      EXPECT_EQ(made.st_gid, real.st_gid) << what;
      EXPECT_EQ(made.st_nlink, real.st_nlink) << what;
    }
    ASSERT_EQ(new_file_identify(&r.file), 0);
    EXPECT_EQ(r.file.status.st_ino, real.st_ino) << what;
    EXPECT_EQ(r.file.status.st_mode, real.st_mode) << what;
    EXPECT_EQ(replacement_end(&r), 0);
  }
  umask(mask);
}

// Directories whose new files the derived status could get wrong: plain,
// set-group-ID of another group, and one whose default access list takes
// bits away (where the file system has access lists).
std::vector<std::string> status_dirs(const ScratchDir &scratch) {
  std::vector<std::string> names = {""};
  std::string sgid = scratch / "sgid";
  EXPECT_EQ(mkdir(sgid.c_str(), 0777), 0);
  // A group of the test's own where it has one besides its own group.
  gid_t groups[64];
  int count = getgroups(64, groups);
  gid_t other = getegid();
  for (int i = 0; i < count; i++)
    if (groups[i] != getegid())
      other = groups[i];
  if (geteuid() == 0)
    other = 65534;
  EXPECT_EQ(chown(sgid.c_str(), -1, other), 0);
  EXPECT_EQ(chmod(sgid.c_str(), 02777), 0);
  names.push_back("sgid");
  std::string acl = scratch / "acl";
  EXPECT_EQ(mkdir(acl.c_str(), 0777), 0);
  EXPECT_EQ(chmod(acl.c_str(), 0777), 0);
  if (setxattr(acl.c_str(), "system.posix_acl_default", withholding,
               sizeof withholding, 0) == 0)
    names.push_back("acl");
  return names;
}

TEST_F(ReplacementTest, StatusClaimsOnlyWhatIsProved) {
  for (const std::string &name : status_dirs(scratch)) {
    DestDir d;
    dest_dir_open(&d, (scratch / name).c_str());
    ASSERT_GE(d.fd, 0);
    expect_status_from_making(&d, name);
    dest_dir_close(&d);
  }
}

TEST_F(ReplacementTest, StatusClaimsOnlyWhatIsProvedWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  expect_status_from_making(&dir, "named");
}

// An ordinary user in a set-group-ID directory of a group it is not in:
// the kernel withholds the set-group-ID bit of its files.
TEST_F(ReplacementTest, StatusClaimsOnlyWhatIsProvedAsAnOrdinaryUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to become uid 65534";
  std::vector<std::string> names = status_dirs(scratch);
  if (access(scratch.path.c_str(), X_OK) != 0 ||
      chmod(scratch.path.c_str(), 0777) != 0)
    GTEST_SKIP() << "the scratch directory cannot be opened to others";
  ChildStart start;
  start.as_nobody = true;
  ChildOutput child = run_in_child(start, [&](int) {
    for (const std::string &name : names) {
      DestDir d;
      dest_dir_open(&d, (scratch / name).c_str());
      if (d.fd < 0)
        return 3;
      expect_status_from_making(&d, name);
      dest_dir_close(&d);
    }
    return 0;
  });
  EXPECT_EQ(child.status, 0) << child.out << child.err;
}

// Where unnamed files are refused the temporary is a fresh dot-name of mode
// 0600, made exclusively; it goes with the process when that ends first,
// through exit or the signals that end a build, but not with a child.
TEST_F(ReplacementTest, NamedTemporaryGoesWithTheProcess) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  Replacement r;
  replacement_begin(&r, &dir, "file", false);
  ASSERT_EQ(replacement_create(&r, 0644), 0) << strerror(errno);
  ASSERT_EQ(strncmp(r.file.temp, ".fenwood-", 9), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{r.file.temp});
  EXPECT_EQ(stat_of(scratch / r.file.temp).st_mode, S_IFREG | 0600u);
  ChildOutput child = run_in_child([] { exit(0); });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(entries(), std::vector<std::string>{r.file.temp});
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{});
  for (int how : {0, SIGTERM, SIGINT, SIGHUP}) {
    ChildOutput c = run_in_child([&] {
      Replacement q;
      replacement_begin(&q, &dir, "file", false);
      if (replacement_create(&q, 0600) != 0 || q.file.temp[0] == '\0')
        _exit(3);
      if (how == 0)
        exit(1);
      raise(how);
      _exit(4);
    });
    EXPECT_EQ(c.status, how == 0 ? 1 : 128 + how) << how;
    EXPECT_EQ(entries(), std::vector<std::string>{}) << how;
  }
}

// Begins a replacement in this frame and leaves it without its end, as an
// early return would.
[[gnu::noinline]] void leave_early(DestDir *dir) {
  Replacement r;
  replacement_begin(&r, dir, "file", true);
  if (replacement_create(&r, 0600) != 0)
    _exit(3);
  bool close_failed;
  if (replacement_strip_begin(&r, &close_failed) != 0)
    _exit(4);
}

// Fills the stack where the replacement was with other bytes.
[[gnu::noinline]] void overwrite_stack() {
  volatile char junk[8192];
  for (size_t i = 0; i < sizeof junk; i++)
    junk[i] = static_cast<char>(0xa5);
}

// What is to go at exit is the process's own record, not the caller's: a
// replacement left by an early return is cleaned up at exit all the same,
// and nothing reads the frame it lived in.
TEST_F(ReplacementTest, ExitAfterAnEarlyReturn) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    ChildOutput c = run_in_child([&] {
      if (named)
        setenv("FENWOOD_FAULTS", refusal + strlen("FENWOOD_FAULTS="), 1);
      leave_early(&dir);
      overwrite_stack();
      exit(0);
    });
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

// The strip directory is used only when its descriptor shows it is this
// user's and empty, whatever link count the file system reports and
// whatever a default access list gave it; the file found in it afterwards
// only when it is a regular file of this user; committing renames it out,
// and the directory goes.
void ReplacementTest::check_stripping() {
  Replacement r;
  replacement_begin(&r, &dir, "prog", true);
  make(&r, "binary\n");
  bool close_failed;
  ASSERT_EQ(replacement_strip_begin(&r, &close_failed), 0) << strerror(errno);
  std::string inside = scratch / r.file.strip_dir;
  EXPECT_EQ(stat_of(inside).st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(getxattr(inside.c_str(), "system.posix_acl_access", nullptr, 0),
            -1);
  EXPECT_EQ(replacement_fd(&r), -1);
  EXPECT_EQ(directory_entries(inside), std::vector<std::string>{"prog"});
  // Only one name of this run in the directory.
  EXPECT_EQ(entries(), std::vector<std::string>{r.file.strip_dir});
  // The program leaves a file of its own beside the result.
  write_file(inside + "/left", "", 0600);
  ASSERT_EQ(replacement_strip_end(&r), 0) << strerror(errno);
  CommitFailure failed;
  ASSERT_EQ(replacement_commit(&r, &failed), 0) << strerror(errno);
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(contents_of(scratch / "prog"), "binary\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"prog"});
  ASSERT_EQ(unlink((scratch / "prog").c_str()), 0);

  // A program that removes its file, or puts a link in its place.
  for (bool link : {false, true}) {
    replacement_begin(&r, &dir, "prog", true);
    make(&r, "binary\n");
    ASSERT_EQ(replacement_strip_begin(&r, &close_failed), 0);
    std::string in = scratch / r.file.strip_dir + "/prog";
    ASSERT_EQ(unlink(in.c_str()), 0);
    if (link) {
      ASSERT_EQ(symlink("/etc/passwd", in.c_str()), 0);
    }
    EXPECT_EQ(replacement_strip_end(&r), -1);
    EXPECT_EQ(errno, link ? ELOOP : ENOENT);
    EXPECT_EQ(replacement_end(&r), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

TEST_F(ReplacementTest, StripDirectoryIsPrivateAndGoes) {
  check_stripping();
}

TEST_F(ReplacementTest, StripDirectoryWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  check_stripping();
}

// A default access list that withholds bits from the owner (or gives them
// to others) makes the private directory no less private.
TEST_F(ReplacementTest, StripDirectoryUnderAWithholdingDefaultAcl) {
  if (setxattr(scratch.path.c_str(), "system.posix_acl_default", withholding,
               sizeof withholding, 0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);
  dest_dir_close(&dir);
  dest_dir_open(&dir, scratch.path.c_str());
  check_stripping();
}

// The backup and its roll-back at the level of names: each outcome is one
// of the named results, and every roll-back leaves the names as they were.
void ReplacementTest::check_backups() {
  write_file(scratch / "file", "old\n", 0644);
  write_file(scratch / "x", "precious\n", 0644);
  write_file(scratch / "file~", "older\n", 0644);
  ASSERT_EQ(mkdir((scratch / "dir~").c_str(), 0755), 0);
  struct stat old = stat_of(scratch / "file");
  struct Case {
    const char *name;
    BackupResult result;
    int error;     // refused and failed
    BackupWay way; // made
  };
  const Case cases[] = {
      {"file/x", BackupResult::failed, ENOTDIR, BackupWay::none},
      {"sub/y", BackupResult::refused, ENOENT, BackupWay::none},
      {"file", BackupResult::refused, EEXIST, BackupWay::none},
      {"dir~", BackupResult::refused, EISDIR, BackupWay::none},
      {"new~", BackupResult::made, 0, BackupWay::linked},
      {"file~", BackupResult::made, 0, BackupWay::at_commit},
  };
  std::vector<std::string> before = entries();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Replacement r;
    replacement_begin(&r, &dir, "file", false);
    BackupResult result = replacement_back_up(&r, &old, c.name);
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result));
    if (result == BackupResult::made) {
      EXPECT_EQ(static_cast<int>(r.backup.way), static_cast<int>(c.way));
    } else {
      EXPECT_EQ(r.backup.error, c.error) << strerror(r.backup.error);
    }
    make(&r, "new\n");
    EXPECT_EQ(replacement_end(&r), 0);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(contents_of(scratch / "file"), "old\n");
    EXPECT_EQ(contents_of(scratch / "file~"), "older\n");
  }
  // Committed over an older backup: the names exchanged, nothing else left.
  Replacement r;
  replacement_begin(&r, &dir, "file", false);
  ASSERT_EQ(static_cast<int>(replacement_back_up(&r, &old, "file~")),
            static_cast<int>(BackupResult::made));
  make(&r, "new\n");
  CommitFailure failed;
  ASSERT_EQ(replacement_commit(&r, &failed), 0) << strerror(errno);
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(contents_of(scratch / "file"), "new\n");
  EXPECT_EQ(contents_of(scratch / "file~"), "old\n");
}

TEST_F(ReplacementTest, BackupResultsAndRollBacks) {
  check_backups();
}

TEST_F(ReplacementTest, BackupResultsAndRollBacksWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  check_backups();
}

// Room is made by removing the old file only where the copy does not fit
// beside it and does in its place; here the file system has room to spare.
TEST_F(ReplacementTest, OldFileStaysWhereThereIsRoom) {
  write_file(scratch / "file", std::string(4096, 'o'), 0644);
  Replacement r;
  replacement_begin(&r, &dir, "file", false);
  struct stat old = stat_of(scratch / "file");
  ASSERT_EQ(replacement_replaces(&r, &old, true), 0);
  struct stat source = old;
  errno = ENOSPC;
  EXPECT_EQ(replacement_make_room(&r, &source), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(r.replacing);
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

// The old file gone by the commit, over an older backup: the new file takes
// the free name, and the older backup stays, since nothing replaced it.
TEST_F(ReplacementTest, OldFileGoneBeforeTheExchange) {
  Replacement r;
  begin_over_older_backup(&r);
  ASSERT_EQ(unlink((scratch / "file").c_str()), 0);
  CommitFailure failed;
  ASSERT_EQ(replacement_commit(&r, &failed), 0) << strerror(errno);
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_EQ(contents_of(scratch / "file"), "new\n");
  EXPECT_EQ(contents_of(scratch / "file~"), "older\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"file", "file~"}));
}

// A directory put under the name before the commit, over an older backup,
// is never exchanged aside: the commit fails, and the names stay.
TEST_F(ReplacementTest, DirectoryPutUnderTheNameIsNeverExchanged) {
  Replacement r;
  begin_over_older_backup(&r);
  ASSERT_EQ(rename((scratch / "file").c_str(), (scratch / "moved").c_str()), 0);
  ASSERT_EQ(mkdir((scratch / "file").c_str(), 0755), 0);
  CommitFailure failed;
  EXPECT_EQ(replacement_commit(&r, &failed), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(static_cast<int>(failed),
            static_cast<int>(CommitFailure::replacing));
  EXPECT_EQ(replacement_end(&r), 0);
  EXPECT_TRUE(S_ISDIR(stat_of(scratch / "file").st_mode));
  EXPECT_EQ(contents_of(scratch / "file~"), "older\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"file", "file~", "moved"}));
}

} // namespace
