#include "dest-dir.h"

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
#include "fault-child.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

// The rule that refuses unnamed files, as a file system without them does.
const char *const refusal =
    "FENWOOD_FAULTS=openat:1+:EOPNOTSUPP:flags=0x410000";

class DestDirTest : public testing::Test {
protected:
  ScratchDir scratch;
  DestDir dir;

  void SetUp() override {
    dest_dir_open(&dir, scratch.path.c_str());
    ASSERT_GE(dir.fd, 0) << strerror(dir.open_errno);
  }
  void TearDown() override { dest_dir_close(&dir); }

  // Makes P's new file holding BYTES with mode 0600.
  void make(PendingFile *p, const std::string &bytes) {
    ASSERT_EQ(pending_create(p, 0600), 0) << strerror(errno);
    ASSERT_EQ(write(p->fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  std::vector<std::string> entries() { return directory_entries(scratch.path); }
  void check_placing();
  void check_stripping();
};

// A new name takes the file in one step; an old file keeps its name, with
// its contents, until the new one replaces it; nothing else is left.
void DestDirTest::check_placing() {
  PendingFile p;
  pending_init(&p, &dir, "file");
  struct stat st;
  EXPECT_EQ(pending_lookup(&p, &st), -1);
  EXPECT_EQ(errno, ENOENT);
  make(&p, "new\n");
  PlaceFailure failed;
  ASSERT_EQ(pending_place(&p, &failed), 0) << strerror(errno);
  pending_end(&p);
  EXPECT_EQ(contents_of(scratch / "file"), "new\n");

  pending_init(&p, &dir, "file");
  ASSERT_EQ(pending_lookup(&p, &st), 0);
  ASSERT_EQ(pending_replaces(&p, &st, false), 0);
  make(&p, "newer\n");
  EXPECT_EQ(contents_of(scratch / "file"), "new\n");
  ASSERT_EQ(pending_place(&p, &failed), 0) << strerror(errno);
  pending_end(&p);
  EXPECT_EQ(contents_of(scratch / "file"), "newer\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

TEST_F(DestDirTest, PlacesNewAndReplacesOld) {
  check_placing();
}

TEST_F(DestDirTest, PlacesNewAndReplacesOldWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  check_placing();
}

// The status a new file is given from its making is what the file itself
// says, in a set-group-ID directory too, unnamed or named; its inode is
// there once asked for.
void expect_status_from_making(DestDir *dir, const std::string &path) {
  mode_t mask = umask(0); // the bits asked for are the file's own then
  for (mode_t mode : {0600, 0755, 04711}) {
    PendingFile p;
    pending_init(&p, dir, "file");
    ASSERT_EQ(pending_create(&p, mode), 0) << strerror(errno);
    struct stat real;
    ASSERT_EQ(fstat(p.fd, &real), 0);
    const struct stat &made = p.status;
    EXPECT_EQ(made.st_dev, real.st_dev) << path;
    EXPECT_EQ(made.st_mode, real.st_mode) << path << " " << std::oct << mode;
    EXPECT_EQ(made.st_nlink, real.st_nlink) << path;
    EXPECT_EQ(made.st_uid, real.st_uid) << path;
    EXPECT_EQ(made.st_gid, real.st_gid) << path;
    EXPECT_EQ(made.st_blksize, real.st_blksize) << path;
    EXPECT_EQ(made.st_size, 0) << path;
    ASSERT_EQ(pending_identify(&p), 0);
    EXPECT_EQ(p.status.st_ino, real.st_ino) << path;
    pending_end(&p);
  }
  umask(mask);
}

TEST_F(DestDirTest, StatusFromTheMaking) {
  ASSERT_EQ(mkdir((scratch / "sgid").c_str(), 0755), 0);
  // A group of the test's own where it has one besides its own group.
  gid_t groups[64];
  int count = getgroups(64, groups);
  gid_t other = getegid();
  for (int i = 0; i < count; i++)
    if (groups[i] != getegid())
      other = groups[i];
  if (geteuid() == 0)
    other = 65534;
  ASSERT_EQ(chown((scratch / "sgid").c_str(), -1, other), 0);
  ASSERT_EQ(chmod((scratch / "sgid").c_str(), 02775), 0);
  for (const std::string &name : {std::string(), std::string("sgid")}) {
    DestDir d;
    dest_dir_open(&d, (scratch / name).c_str());
    ASSERT_GE(d.fd, 0);
    expect_status_from_making(&d, name);
    dest_dir_close(&d);
  }
}

TEST_F(DestDirTest, StatusFromTheMakingWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  expect_status_from_making(&dir, "named");
}

// Where unnamed files are refused the temporary is a fresh dot-name of mode
// 0600, made exclusively; it goes with the process when that ends first,
// through exit or the signals that end a build, but not with a child.
TEST_F(DestDirTest, NamedTemporaryGoesWithTheProcess) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  PendingFile p;
  pending_init(&p, &dir, "file");
  ASSERT_EQ(pending_create(&p, 0644), 0) << strerror(errno);
  ASSERT_EQ(strncmp(p.temp, ".fenwood-", 9), 0);
  EXPECT_EQ(entries(), std::vector<std::string>{p.temp});
  EXPECT_EQ(stat_of(scratch / p.temp).st_mode, S_IFREG | 0600u);
  ChildOutput child = run_in_child([] {
    pending_forget_names();
    exit(0);
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(entries(), std::vector<std::string>{p.temp});
  pending_end(&p);
  EXPECT_EQ(entries(), std::vector<std::string>{});
  for (int how : {0, SIGTERM, SIGINT, SIGHUP}) {
    ChildOutput r = run_in_child([&] {
      PendingFile q;
      pending_init(&q, &dir, "file");
      if (pending_create(&q, 0600) != 0 || q.temp[0] == '\0')
        _exit(3);
      if (how == 0)
        exit(1);
      raise(how);
      _exit(4);
    });
    EXPECT_EQ(r.status, how == 0 ? 1 : 128 + how) << how;
    EXPECT_EQ(entries(), std::vector<std::string>{}) << how;
  }
}

// A backup name is the whole name it says, relative to the directory; one
// that is the file itself is refused; a link made as the backup goes again
// when it is undone, and an old file renamed away comes back.
TEST_F(DestDirTest, BackupsAndTheirUndoing) {
  write_file(scratch / "file", "old\n", 0644);
  write_file(scratch / "x", "precious\n", 0644);
  struct stat old = stat_of(scratch / "file");
  std::string dest = scratch / "file";
  struct Case {
    const char *suffix;
    int result_errno; // 0: made
  };
  for (const Case &c : {Case{"/x", ENOTDIR}, Case{"/sub/y", ENOTDIR},
                        Case{"", EEXIST}, Case{"~", 0}}) {
    SCOPED_TRACE(c.suffix);
    PendingFile p;
    pending_init(&p, &dir, "file");
    std::string backup = dest + c.suffix;
    int result = pending_back_up(&p, &old, dest.c_str(), backup.c_str());
    EXPECT_EQ(result == 0 ? 0 : errno, c.result_errno);
    if (result == 0) {
      EXPECT_EQ(stat_of(backup).st_ino, old.st_ino);
      EXPECT_EQ(stat_of(dest).st_ino, old.st_ino); // the name keeps it
      EXPECT_EQ(pending_undo_backup(&p), 0);
    }
    pending_end(&p);
    EXPECT_EQ(entries(), (std::vector<std::string>{"file", "x"}));
    EXPECT_EQ(contents_of(scratch / "x"), "precious\n");
  }
  // A backup over an older one of that name keeps the older one under a
  // dot-name until the end, when it goes; an undo puts it back.
  write_file(scratch / "file~", "older\n", 0644);
  for (bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "undone" : "kept");
    PendingFile p;
    pending_init(&p, &dir, "file");
    ASSERT_EQ(pending_back_up(&p, &old, dest.c_str(), (dest + "~").c_str()), 0);
    EXPECT_EQ(contents_of(scratch / "file~"), "old\n");
    EXPECT_EQ(contents_of(scratch / p.prior), "older\n");
    EXPECT_EQ(entries().size(), 4u);
    if (undo) {
      EXPECT_EQ(pending_undo_backup(&p), 0);
    }
    pending_end(&p);
    EXPECT_EQ(contents_of(scratch / "file~"), undo ? "older\n" : "old\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"file", "file~", "x"}));
  }
}

// The strip directory is used only when its descriptor shows it is the one
// just made, and the file found in it afterwards only when it is a regular
// file of this user; placing renames it out, and the directory goes.
void DestDirTest::check_stripping() {
  PendingFile p;
  pending_init(&p, &dir, "prog");
  make(&p, "binary\n");
  bool close_failed;
  ASSERT_EQ(pending_strip_begin(&p, &close_failed), 0) << strerror(errno);
  std::string inside = scratch / p.strip_dir;
  EXPECT_EQ(stat_of(inside).st_mode, S_IFDIR | 0700u);
  EXPECT_EQ(p.fd, -1);
  EXPECT_EQ(directory_entries(inside), std::vector<std::string>{"prog"});
  // The program leaves a file of its own beside the result.
  write_file(inside + "/left", "", 0600);
  ASSERT_EQ(pending_strip_end(&p), 0) << strerror(errno);
  PlaceFailure failed;
  ASSERT_EQ(pending_place(&p, &failed), 0) << strerror(errno);
  pending_end(&p);
  EXPECT_EQ(contents_of(scratch / "prog"), "binary\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"prog"});
  ASSERT_EQ(unlink((scratch / "prog").c_str()), 0);

  // A program that removes its file, or puts a link in its place.
  for (bool link : {false, true}) {
    pending_init(&p, &dir, "prog");
    make(&p, "binary\n");
    ASSERT_EQ(pending_strip_begin(&p, &close_failed), 0);
    std::string in = scratch / p.strip_dir + "/prog";
    ASSERT_EQ(unlink(in.c_str()), 0);
    if (link) {
      ASSERT_EQ(symlink("/etc/passwd", in.c_str()), 0);
    }
    EXPECT_EQ(pending_strip_end(&p), -1);
    EXPECT_EQ(errno, link ? ELOOP : ENOENT);
    pending_end(&p);
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

TEST_F(DestDirTest, StripDirectoryIsPrivateAndGoes) {
  check_stripping();
}

TEST_F(DestDirTest, StripDirectoryWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusal);
  check_stripping();
}

// Room is made by removing the old file only where the copy does not fit
// beside it and does in its place; here the file system has room to spare.
TEST_F(DestDirTest, OldFileStaysWhereThereIsRoom) {
  write_file(scratch / "file", std::string(4096, 'o'), 0644);
  PendingFile p;
  pending_init(&p, &dir, "file");
  struct stat old = stat_of(scratch / "file");
  ASSERT_EQ(pending_replaces(&p, &old, true), 0);
  struct stat source = old;
  errno = ENOSPC;
  EXPECT_EQ(pending_make_room(&p, &source), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(p.replacing);
  pending_end(&p);
  EXPECT_EQ(entries(), std::vector<std::string>{"file"});
}

} // namespace

// The default access list is asked of the directory opened, not of whatever
// has its name since, and once: the answer holds for the directory's life.
TEST(DestDirDefaultAcl, AsksTheOpenedDirectoryOnce) {
  ScratchDir scratch;
  std::string with = scratch / "with", without = scratch / "without";
  ASSERT_EQ(mkdir(with.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(without.c_str(), 0755), 0);
  // "u::rwx,g::r-x,m::rwx,o::r-x,u:65534:rwx" in the kernel's form.
  const uint16_t list[] = {2,      0,      1,    7, 0xffff, 0xffff, 2,    7,
                           65534,  0,      4,    5, 0xffff, 0xffff, 0x10, 7,
                           0xffff, 0xffff, 0x20, 5, 0xffff, 0xffff};
  if (setxattr(with.c_str(), "system.posix_acl_default", list, sizeof list,
               0) != 0)
    GTEST_SKIP() << "no access lists here: " << strerror(errno);

  DestDir a, b;
  dest_dir_open(&a, with.c_str());
  dest_dir_open(&b, without.c_str());
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  // Each name now leads to the other directory.
  std::string swap = scratch / "swap";
  ASSERT_EQ(rename(with.c_str(), swap.c_str()), 0);
  ASSERT_EQ(rename(without.c_str(), with.c_str()), 0);
  ASSERT_EQ(rename(swap.c_str(), without.c_str()), 0);
  EXPECT_TRUE(dest_dir_has_default_acl(&a));
  EXPECT_FALSE(dest_dir_has_default_acl(&b));
  // Asked once: a list given to the directory since changes nothing.
  ASSERT_EQ(
      setxattr(with.c_str(), "system.posix_acl_default", list, sizeof list, 0),
      0);
  EXPECT_FALSE(dest_dir_has_default_acl(&b));
  dest_dir_close(&a);
  dest_dir_close(&b);

  // The working directory, which the process holds already.
  DestDir here;
  dest_dir_open(&here, nullptr);
  EXPECT_EQ(dest_dir_has_default_acl(&here),
            getxattr(".", "system.posix_acl_default", nullptr, 0) >= 0);
}
