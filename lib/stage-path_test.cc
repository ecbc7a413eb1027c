#include "stage-path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch-dir.h"

// The tree both suites work in, under D: stage/usr, out beside it, and in
// stage the links escape (to out) and lib (to usr).
static void make_stage_tree(const std::string &d) {
  ASSERT_EQ(mkdir((d + "/stage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/stage/usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../out", (d + "/stage/escape").c_str()), 0);
  ASSERT_EQ(symlink("usr", (d + "/stage/lib").c_str()), 0);
}

TEST(StageRealName, FollowsLinksAndDotDotAsTheKernelWould) {
  ScratchDir dir;
  const std::string &d = dir.path;
  ASSERT_NO_FATAL_FAILURE(make_stage_tree(d));
  ASSERT_EQ(symlink("loop", (d + "/stage/loop").c_str()), 0);
  // ".." after a link climbs from where the link leads.
  ASSERT_EQ(symlink((d + "/out").c_str(), (d + "/stage/abs").c_str()), 0);
  // Enough ".." to climb from "stage" past the root, wherever the scratch
  // directory lies: one for each component of D and one more.
  std::string past_root = "stage/..";
  for (char c : d)
    if (c == '/')
      past_root += "/..";
  past_root += "/..";
  struct {
    const char *name;
    bool follow_last;
    std::string real; // empty: fails
  } cases[] = {
      {"stage/usr/bin/f", false, d + "/stage/usr/bin/f"},
      {"stage//./usr/../usr/f", false, d + "/stage/usr/f"},
      {"stage/new/../f", false, d + "/stage/f"},
      // Back from missing components, the walk follows links again.
      {"stage/nope/../escape/sub", true, d + "/out/sub"},
      {"stage/a/b/../../escape/sub/f", false, d + "/out/sub/f"},
      {"stage/a/b/../lib/f", false, d + "/stage/a/lib/f"},
      {"stage/escape/f", false, d + "/out/f"},
      {"stage/abs/../stage/f", false, d + "/stage/f"},
      {"stage/lib/f", false, d + "/stage/usr/f"},
      {"stage/lib", false, d + "/stage/lib"}, // replaced, not followed
      {"stage/lib", true, d + "/stage/usr"},
      {"stage/lib/", true, d + "/stage/usr"},
      {"stage/escape", true, d + "/out"},
      {past_root.c_str(), true, "/"},
      {"stage/loop/f", false, ""},
  };
  for (const auto &c : cases) {
    errno = 0;
    char *real = stage_real_name(d.c_str(), c.name, c.follow_last);
    if (c.real.empty()) {
      EXPECT_EQ(real, nullptr) << c.name;
      EXPECT_EQ(errno, ELOOP) << c.name;
    } else {
      ASSERT_NE(real, nullptr) << c.name;
      EXPECT_EQ(real, c.real) << c.name;
    }
    free(real);
  }
  // An absolute name does not depend on the base.
  char *real =
      stage_real_name("/nonexistent", (d + "/stage/lib/x").c_str(), false);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real, d + "/stage/usr/x");
  free(real);
}

TEST(StageTail, IsThePartBelowTheRoot) {
  struct {
    // "/sx/f" begins with the text "/s", but the next character is 'x', not '/', so it lies
    // elsewhere.
    const char *real, *root, *tail; // tail null: not below
  } cases[] = {
      {"/s/usr/f", "/s", "/usr/f"}, {"/s", "/s", ""},
      {"/sx/f", "/s", nullptr},     {"/t/f", "/s", nullptr},
      {"/usr/f", "/", "/usr/f"},    {"/", "/", ""},
  };
  for (const auto &c : cases) {
    const char *tail = stage_tail(c.real, c.root);
    if (c.tail == nullptr)
      EXPECT_EQ(tail, nullptr) << c.real << " in " << c.root;
    else
      EXPECT_STREQ(tail, c.tail) << c.real << " in " << c.root;
  }
}

// What stage_open_dir was told it made.
static void note_made(const char *prefix, int fd, void *data) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0) << prefix;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << prefix;
  static_cast<std::vector<std::string> *>(data)->push_back(prefix);
}

TEST(StageOpenDir, OpensAndMakesOnlyBeneathTheRoot) {
  ScratchDir dir;
  const std::string &d = dir.path;
  ASSERT_NO_FATAL_FAILURE(make_stage_tree(d));
  ASSERT_EQ(symlink((d + "/stage/usr").c_str(), (d + "/stage/abs").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/cwd", (d + "/stage/magic").c_str()), 0);
  int root = open((d + "/stage").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root, 3);
  struct {
    const char *tail;
    bool make;
    int error;                     // 0: opened
    std::vector<std::string> made; // what it made, in order
    std::string opened;            // what it opened, below D
  } cases[] = {
      {"", false, 0, {}, "/stage"},
      {"/usr", false, 0, {}, "/stage/usr"},
      {"/lib", false, 0, {}, "/stage/usr"}, // a link that stays inside
      {"/escape", false, EXDEV, {}, ""},
      {"/escape/new", true, EXDEV, {}, ""},
      {"/abs", false, EXDEV, {}, ""}, // absolute, even to inside
      {"/magic", false, EXDEV, {}, ""},
      {"/new/sub", false, ENOENT, {}, ""},
      {"/new/sub", true, 0, {"new", "new/sub"}, "/stage/new/sub"},
      {"/usr/bin", true, 0, {"usr/bin"}, "/stage/usr/bin"},
      {"/lib/share", true, 0, {"lib/share"}, "/stage/usr/share"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> made;
    errno = 0;
    int fd = stage_open_dir(root, c.tail, c.make ? note_made : nullptr, &made);
    EXPECT_EQ(made, c.made) << c.tail;
    if (c.error != 0) {
      EXPECT_EQ(fd, -1) << c.tail;
      EXPECT_EQ(errno, c.error) << c.tail;
      continue;
    }
    ASSERT_GE(fd, 3) << c.tail;
    struct stat got, wanted;
    ASSERT_EQ(fstat(fd, &got), 0);
    ASSERT_EQ(stat((d + c.opened).c_str(), &wanted), 0) << c.opened;
    EXPECT_EQ(got.st_ino, wanted.st_ino) << c.tail;
    close(fd);
  }
  // A component that cannot be made is told by the length of the part of
  // the name it ends.
  int file = open((d + "/stage/file").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  struct {
    const char *tail;
    bool make;
    int error;
    const char *failed; // the part of TAIL that ends in it
  } failures[] = {
      {"//file/sub/x", true, ENOTDIR, "file"},
      {"/usr/none/x", false, ENOENT, "usr/none"},
      {"/escape/x", true, EXDEV, "escape/x"},
  };
  for (const auto &c : failures) {
    std::vector<std::string> made;
    size_t failed = 0;
    errno = 0;
    EXPECT_EQ(stage_open_dir(root, c.tail, c.make ? note_made : nullptr, &made,
                             &failed),
              -1)
        << c.tail;
    EXPECT_EQ(errno, c.error) << c.tail;
    EXPECT_EQ(failed, strlen(c.failed)) << c.tail;
    EXPECT_EQ(made, std::vector<std::string>{}) << c.tail;
  }
  // Nothing was made outside.
  EXPECT_NE(access((d + "/out/new").c_str(), F_OK), 0);
  close(root);
}
