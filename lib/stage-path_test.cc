#include "stage-path.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "scratch-dir.h"

TEST(StageRealName, FollowsLinksAndDotDotAsTheKernelWould) {
  ScratchDir dir;
  const std::string &d = dir.path;
  ASSERT_EQ(mkdir((d + "/stage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/stage/usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/out").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../out", (d + "/stage/escape").c_str()), 0);
  ASSERT_EQ(symlink("usr", (d + "/stage/lib").c_str()), 0);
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
