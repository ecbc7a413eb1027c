#include "work-dir.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

bool starts_with(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
}

class WorkDirTest : public testing::Test {
protected:
  ScratchDir scratch;
  int dir_fd = -1;
  std::string user_dir;

  void SetUp() override {
    dir_fd = open(scratch.path.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    user_dir = scratch / work_dir_name();
  }
  void TearDown() override {
    work_dir_leave();
    close(dir_fd);
  }

  // The run directories in this user's directory of them.
  std::vector<std::string> runs() {
    if (access(user_dir.c_str(), F_OK) != 0)
      return {};
    return directory_entries(user_dir);
  }
};

TEST_F(WorkDirTest, OneLockedPrivateDirectoryPerRunGoneOnLeaving) {
  EXPECT_EQ(work_dir_name(), ".fenwood-work-" + std::to_string(geteuid()));
  work_dir_enter(dir_fd);
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});
  // A mask that would open the directories to others changes nothing.
  mode_t saved_mask = umask(0);
  int fd = work_dir_fd(dir_fd);
  umask(saved_mask);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(work_dir_fd(dir_fd), fd);
  std::vector<std::string> made = runs();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(starts_with(made[0], "run-")) << made[0];
  for (const std::string &path : {user_dir, user_dir + "/" + made[0]}) {
    struct stat st = stat_of(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
  }
  // Held: another process cannot have its lock.
  std::string run_path = user_dir + "/" + made[0];
  ChildOutput r = run_in_child([&] {
    int other = open(run_path.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  });
  EXPECT_EQ(r.status, 0) << r.err;

  write_file(run_path + "/left", "x", 0600);
  errno = ENOTTY;
  work_dir_leave();
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});
}

// Starts a child that makes its work directory in DIR_FD, writes a file
// there and then either dies by SIGKILL (DIES) or waits for a byte on the
// returned descriptor before it leaves and exits 0.
struct RunChild {
  pid_t pid = -1;
  int go_fd = -1;
};
RunChild start_run(int dir_fd, bool dies) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    work_dir_enter(dir_fd);
    int fd = work_dir_fd(dir_fd);
    if (fd < 0)
      _exit(3);
    int file = openat(fd, "half-made", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (file < 0 || write(file, "partial", 7) != 7)
      _exit(4);
    if (dies)
      raise(SIGKILL);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
      _exit(5);
    unlinkat(fd, "half-made", 0);
    work_dir_leave();
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  if (dies) {
    int status;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(go[1]);
    return {pid, -1};
  }
  char c;
  if (read(ready[0], &c, 1) != 1)
    c = 0;
  close(ready[0]);
  return {pid, go[1]};
}

TEST_F(WorkDirTest, DeadRunsAreClearedAwayLiveOnesKept) {
  RunChild live = start_run(dir_fd, false);
  ASSERT_GT(live.pid, 0);
  ASSERT_EQ(runs().size(), 1u);
  std::string live_run = runs()[0];
  // A run that starts while the first works leaves its directory alone.
  RunChild dead = start_run(dir_fd, true);
  ASSERT_GT(dead.pid, 0);
  ASSERT_EQ(runs().size(), 2u);

  work_dir_enter(dir_fd);
  std::vector<std::string> left = runs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], live_run);
  EXPECT_EQ(directory_entries(user_dir + "/" + left[0]),
            std::vector<std::string>{"half-made"});
  ASSERT_GE(work_dir_fd(dir_fd), 0);
  EXPECT_EQ(runs().size(), 2u);

  // The live run ends: its directory goes, and the user's directory stays
  // while this run's is in it.
  char c = 'g';
  ASSERT_EQ(write(live.go_fd, &c, 1), 1);
  close(live.go_fd);
  int status;
  ASSERT_EQ(waitpid(live.pid, &status, 0), live.pid);
  EXPECT_EQ(status, 0) << describe_wait(status);
  EXPECT_EQ(runs().size(), 1u);
  work_dir_leave();
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});

  // A dead run that was the only one: nothing of it is left after the
  // next run has entered, even one that makes nothing.
  start_run(dir_fd, true);
  ASSERT_EQ(runs().size(), 1u);
  work_dir_enter(dir_fd);
  EXPECT_EQ(directory_entries(scratch.path), std::vector<std::string>{});
}

// The user's name taken by something that is not the user's directory: it
// is neither followed nor cleared, and the run works in a directory of its
// own beside it.
TEST_F(WorkDirTest, NameTakenByAnotherFileIsLeftAlone) {
  std::string elsewhere = scratch / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((elsewhere + "/run-looks-dead").c_str(), 0700), 0);
  struct Case {
    const char *what;
    bool needs_root;
  };
  for (const Case &c : {Case{"symbolic link", false}, Case{"file", false},
                        Case{"other user's directory", true}}) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) {
      fprintf(stderr, "skipped: %s needs the super-user (chown)\n", c.what);
      continue;
    }
    std::string taken = scratch / work_dir_name();
    if (strcmp(c.what, "symbolic link") == 0) {
      ASSERT_EQ(symlink(elsewhere.c_str(), taken.c_str()), 0);
    } else if (strcmp(c.what, "file") == 0) {
      write_file(taken, "mine", 0644);
    } else {
      ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
      ASSERT_EQ(mkdir((taken + "/run-looks-dead").c_str(), 0700), 0);
      ASSERT_EQ(chown((taken + "/run-looks-dead").c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
    }
    work_dir_enter(dir_fd);
    int fd = work_dir_fd(dir_fd);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<std::string> names = directory_entries(scratch.path);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_TRUE(starts_with(names[0], ".fenwood-run-")) << names[0];
    EXPECT_EQ(stat_of(scratch / names[0]).st_mode & 07777, 0700u);
    work_dir_leave();
    EXPECT_EQ(directory_entries(scratch.path),
              (std::vector<std::string>{work_dir_name(), "elsewhere"}));
    EXPECT_EQ(directory_entries(elsewhere),
              std::vector<std::string>{"run-looks-dead"});
    if (c.needs_root) {
      EXPECT_EQ(directory_entries(taken),
                std::vector<std::string>{"run-looks-dead"});
    }
    std::filesystem::remove_all(taken);
  }
  // Another user's empty directory of that name is not removed either.
  if (geteuid() == 0) {
    std::string taken = scratch / work_dir_name();
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
    work_dir_enter(dir_fd);
    work_dir_leave();
    EXPECT_EQ(stat_of(taken).st_uid, 65534u);
  }
}

} // namespace
