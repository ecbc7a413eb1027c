/*
 * Runs the hard-link helper in a child through a refused, a replacing and a failing call, then
 * checks messages, exit status and inodes.
 */
#include "hard-link.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "copy-fixture.h"
#include "test-files.h"

TEST(CopySupport, MakesHardLinksReplacingWhenAsked) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  write_file(dir / "g", "g\n");
  ChildOutput r = run_engine([&] {
    bool kept =
        make_hard_link((dir / "f").c_str(), (dir / "g").c_str(), false, true);
    bool replaced =
        make_hard_link((dir / "f").c_str(), (dir / "g").c_str(), true, true);
    // A missing source gives ENOENT, not EEXIST, so nothing is removed even with replacement
    // allowed.
    bool missing =
        make_hard_link((dir / "none").c_str(), (dir / "h").c_str(), true, true);
    // Each result has its own bit: only the replacing call succeeds, giving 0 | 2 | 0 = 2.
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
