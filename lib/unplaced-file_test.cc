#include "unplaced-file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "fault-child.h"
#include "run-program.h"
#include "test-files.h"

namespace {

bool starts_with(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The rules that refuse unnamed files, as an old kernel (EISDIR) and a file
// system without them (EOPNOTSUPP) do.
const char *const refusals[] = {
    "FENWOOD_FAULTS=openat:1+:EISDIR:flags=0x410000",
    "FENWOOD_FAULTS=openat:1+:EOPNOTSUPP:flags=0x410000",
};

class UnplacedFileTest : public testing::Test {
protected:
  ScratchDir scratch;
  int dir_fd = -1;

  void SetUp() override {
    dir_fd = open(scratch.path.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    work_dir_enter(dir_fd);
  }
  void TearDown() override {
    work_dir_leave();
    close(dir_fd);
  }

  // The names in the run's work directory, if it has one.
  std::vector<std::string> work_files() {
    std::string user_dir = scratch / work_dir_name();
    if (access(user_dir.c_str(), F_OK) != 0)
      return {};
    std::vector<std::string> runs = directory_entries(user_dir);
    if (runs.size() != 1)
      return {"(" + std::to_string(runs.size()) + " work directories)"};
    return directory_entries(user_dir + "/" + runs[0]);
  }
  // The path of the run's work directory.
  std::string work_path() {
    std::string user_dir = scratch / work_dir_name();
    std::vector<std::string> runs = directory_entries(user_dir);
    return runs.size() == 1 ? user_dir + "/" + runs[0] : "";
  }
  void check_named_file();
  // What the directory holds once the work there has ended.
  std::vector<std::string> after_leaving() {
    work_dir_leave();
    return directory_entries(scratch.path);
  }

  // Makes F holding BYTES, closes and places it as NAME.
  void make_and_place(const std::string &bytes, const char *name) {
    UnplacedFile f;
    ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0) << strerror(errno);
    ASSERT_EQ(write(f.fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    bool naming_failed = true;
    ASSERT_EQ(unplaced_close(&f, &naming_failed), 0) << strerror(errno);
    EXPECT_FALSE(naming_failed);
    ASSERT_EQ(unplaced_place(&f, name), 0) << strerror(errno);
    EXPECT_FALSE(unplaced_is_named(&f));
  }
};

TEST_F(UnplacedFileTest, UnnamedUntilPlaced) {
  UnplacedFile f;
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0640), 0) << strerror(errno);
  EXPECT_FALSE(unplaced_is_named(&f));
  EXPECT_GT(f.fd, 2);
  ASSERT_EQ(write(f.fd, "data", 4), 4);
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});
  bool naming_failed;
  ASSERT_EQ(unplaced_close(&f, &naming_failed), 0);
  // Closed, it waits under a private name in the work directory for the one
  // step into place.
  EXPECT_EQ(directory_entries(scratch.path),
            std::vector<std::string>{work_dir_name()});
  ASSERT_EQ(work_files().size(), 1u);
  EXPECT_TRUE(starts_with(work_files()[0], ".fenwood-new-"));
  ASSERT_EQ(unplaced_place(&f, "file"), 0);
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(after_leaving(), std::vector<std::string>{"file"});
  EXPECT_EQ(contents_of(scratch / "file"), "data");
  EXPECT_EQ(stat_of(scratch / "file").st_mode & 07777, 0640u);
}

TEST_F(UnplacedFileTest, PlacingReplacesTheOldFile) {
  write_file(scratch / "file", "old", 0644);
  OpenFd reader(scratch / "file"); // an old file kept open stays whole
  make_and_place("new", "file");
  EXPECT_EQ(contents_of(scratch / "file"), "new");
  char buffer[8] = {};
  EXPECT_EQ(read(reader.fd, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "old");
  EXPECT_EQ(after_leaving(), std::vector<std::string>{"file"});
}

TEST_F(UnplacedFileTest, DiscardLeavesNothing) {
  UnplacedFile f;
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0);
  ASSERT_EQ(write(f.fd, "data", 4), 4);
  int fd = f.fd;
  errno = EXDEV;
  unplaced_discard(&f);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fd_is_open(fd));
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});
  unplaced_discard(&f); // twice is harmless
}

// Under a rule that refuses unnamed files: the file is made under a private
// name in the work directory, 0600, and is placed or discarded like an
// unnamed one.
void UnplacedFileTest::check_named_file() {
  UnplacedFile f;
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0) << strerror(errno);
  ASSERT_TRUE(unplaced_is_named(&f));
  std::vector<std::string> names = work_files();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], f.name);
  EXPECT_TRUE(starts_with(names[0], ".fenwood-new-"));
  EXPECT_EQ(stat_of(work_path() + "/" + names[0]).st_mode & 07777, 0600u);
  unplaced_discard(&f);
  EXPECT_EQ(work_files(), std::vector<std::string>{});

  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0);
  ASSERT_EQ(write(f.fd, "named", 5), 5);
  bool naming_failed;
  ASSERT_EQ(unplaced_close(&f, &naming_failed), 0);
  ASSERT_EQ(unplaced_place(&f, "file"), 0);
  EXPECT_EQ(after_leaving(), std::vector<std::string>{"file"});
  EXPECT_EQ(contents_of(scratch / "file"), "named");
}

TEST_F(UnplacedFileTest, NamedOnAnOldKernel) {
  RUN_UNDER_FAULT_INJECTOR(refusals[0]);
  check_named_file();
}

TEST_F(UnplacedFileTest, NamedOnAFileSystemWithoutUnnamedFiles) {
  RUN_UNDER_FAULT_INJECTOR(refusals[1]);
  check_named_file();
}

// A process that cannot link a file from its descriptor alone (ENOENT, as
// the super-user of another user namespace meets) links it through /proc.
TEST_F(UnplacedFileTest, LinkedThroughProcWhenTheDescriptorIsNotEnough) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_FAULTS=linkat:1:ENOENT");
  UnplacedFile f;
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0);
  ASSERT_EQ(write(f.fd, "via proc", 8), 8);
  struct stat st;
  ASSERT_EQ(fstat(f.fd, &st), 0);
  bool close_failed = true;
  ASSERT_EQ(unplaced_place_new(&f, "file", &st, &close_failed), 0)
      << strerror(errno);
  EXPECT_FALSE(close_failed);
  EXPECT_EQ(contents_of(scratch / "file"), "via proc");
  EXPECT_EQ(stat_of(scratch / "file").st_ino, st.st_ino);
  // A name that exists already is refused, for the caller to replace it.
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0);
  ASSERT_EQ(fstat(f.fd, &st), 0);
  EXPECT_EQ(unplaced_place_new(&f, "file", &st, &close_failed), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(close_failed);
  unplaced_discard(&f);
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{"file"});
}

TEST_F(UnplacedFileTest, OtherCreationErrorsAreTheAnswer) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_FAULTS=openat:1+:ENOSPC:flags=0x410000");
  UnplacedFile f;
  EXPECT_EQ(unplaced_create(&f, dir_fd, 0600), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});
}

// A named temporary goes when the process ends before it was placed:
// through exit, or through a signal that ends the process.
TEST_F(UnplacedFileTest, PendingNamesGoWithTheProcess) {
  RUN_UNDER_FAULT_INJECTOR(refusals[1]);
  for (int how : {0, SIGTERM, SIGINT, SIGHUP}) {
    ChildOutput r = run_in_child([&] {
      UnplacedFile f;
      if (unplaced_create(&f, dir_fd, 0600) != 0 || !unplaced_is_named(&f))
        _exit(3);
      if (how == 0)
        exit(1);
      raise(how);
      _exit(4);
    });
    EXPECT_EQ(r.status, how == 0 ? 1 : 128 + how) << how;
    EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{})
        << how;
  }
  // A child forked meanwhile leaves them to their owner.
  UnplacedFile f;
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0);
  ChildOutput r = run_in_child([] {
    work_dir_forget_names();
    exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(work_files(), std::vector<std::string>{f.name});
  unplaced_discard(&f);
  EXPECT_EQ(after_leaving(), std::vector<std::string>{});
}

TEST_F(UnplacedFileTest, MovedIntoTheWorkDirectoryAndBack) {
  int work_fd = work_dir_fd(dir_fd);
  ASSERT_GE(work_fd, 0) << strerror(errno);
  UnplacedFile f;
  ASSERT_EQ(unplaced_create(&f, dir_fd, 0600), 0);
  ASSERT_EQ(write(f.fd, "abc", 3), 3);
  ASSERT_EQ(unplaced_move_to(&f, work_fd, "-prog"), 0) << strerror(errno);
  EXPECT_EQ(f.fd, -1);
  std::string inside = work_path() + "/-prog";
  EXPECT_EQ(contents_of(inside), "abc");
  // Rewritten in place, as a strip program may do, beside a file of its own.
  write_file(inside, "stripped", 0600);
  write_file(work_path() + "/left", "x", 0600);
  ASSERT_EQ(unplaced_reopen(&f), 0);
  char buffer[16] = {};
  EXPECT_EQ(read(f.fd, buffer, sizeof buffer), 8);
  bool naming_failed;
  ASSERT_EQ(unplaced_close(&f, &naming_failed), 0);
  ASSERT_EQ(unplaced_place(&f, "prog"), 0);
  EXPECT_EQ(work_files(), std::vector<std::string>{"left"});
  errno = ENOTTY;
  work_dir_clear();
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(after_leaving(), std::vector<std::string>{"prog"});
  EXPECT_EQ(contents_of(scratch / "prog"), "stripped");
}

TEST_F(UnplacedFileTest, LinkReplacingKeepsBothNamesOnTheOldFile) {
  write_file(scratch / "file", "old", 0644);
  ino_t inode = stat_of(scratch / "file").st_ino;
  ASSERT_EQ(link_replacing(dir_fd, "file", "file~"), 0) << strerror(errno);
  EXPECT_EQ(stat_of(scratch / "file~").st_ino, inode);
  // An older backup is replaced in one step.
  write_file(scratch / "other", "other", 0644);
  ino_t other = stat_of(scratch / "other").st_ino;
  ASSERT_EQ(link_replacing(dir_fd, "other", "file~"), 0);
  EXPECT_EQ(stat_of(scratch / "file~").st_ino, other);
  EXPECT_EQ(stat_of(scratch / "file").st_ino, inode);
  EXPECT_EQ(work_files(), std::vector<std::string>{});
  EXPECT_EQ(after_leaving(),
            (std::vector<std::string>{"file", "file~", "other"}));
  work_dir_enter(dir_fd);
  // A symbolic link is linked itself.
  ASSERT_EQ(symlink("nowhere", (scratch / "link").c_str()), 0);
  ASSERT_EQ(link_replacing(dir_fd, "link", "link~"), 0);
  EXPECT_TRUE(S_ISLNK(stat_of(scratch / "link~").st_mode));
  EXPECT_EQ(link_replacing(dir_fd, "missing", "file~"), -1);
  EXPECT_EQ(errno, ENOENT);
}

} // namespace
