/*
 * Checks check_same_file against a table of name pairs that lead to real files, hard links and
 * symbolic links in one scratch directory. Each row builds its options, takes both statuses the
 * way those options follow links, and makes the call through run_in_child, so that the outcome and
 * the text on standard error can be compared together. The links are made once and shared by the
 * rows.
 */
#include "same-file.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "copy-fixture.h"
#include "test-files.h"

namespace {

// The options a case starts from.
enum Base { INSTALL, TREE };

// One row of the table: base gives the starting options, adjust then changes single fields of
// them, and what labels a failure.
struct SameFileCase {
  const char *what;
  Base base;
  void (*adjust)(CopyOptions *co); // or null
  const char *source;              // names in the scratch directory
  const char *dest;
  SameFileOutcome expected;
};

void follow_all(CopyOptions *co) {
  co->link_follow = FOLLOW_ALL;
}
void hard_links(CopyOptions *co) {
  co->hard_link = true;
}
void renaming(CopyOptions *co) {
  co->rename_mode = true;
}
void numbered(CopyOptions *co) {
  co->backup_type = numbered_backups;
}
// Both fields matter: with backups but FOLLOW_NONE, a link onto its own target would be allowed.
void numbered_following(CopyOptions *co) {
  co->backup_type = numbered_backups;
  co->link_follow = FOLLOW_ALL;
}

// The flags stand in the order ok, return_now, remove_source.
constexpr SameFileOutcome ok = {true, false, false};
constexpr SameFileOutcome done = {true, true, false};
constexpr SameFileOutcome refused = {false, false, false};
constexpr SameFileOutcome remove_source = {true, true, true};

// In the scratch directory: f, its hard link g, another file h, to-f (a
// link to f), to-f2 (another link to f) and to-h (a link to h).
const SameFileCase same_file_cases[] = {
    {"one name under install", INSTALL, nullptr, "f", "f", refused},
    {"one name through ./", INSTALL, nullptr, "f", "./f", refused},
    {"another hard link under install", INSTALL, nullptr, "f", "g", ok},
    {"two files", INSTALL, nullptr, "f", "h", ok},
    {"a link to the source as destination", INSTALL, nullptr, "f", "to-f", ok},
    {"a source link to the destination", INSTALL, nullptr, "to-f", "f",
     refused},
    {"hard-link mode on one file", TREE, hard_links, "f", "g", done},
    {"rename mode onto another hard link", TREE, renaming, "f", "g",
     remove_source},
    {"rename mode on one name", TREE, renaming, "f", "f", refused},
    {"backups of one name", TREE, numbered, "f", "f", refused},
    {"backups of another hard link", TREE, numbered, "f", "g", ok},
    {"backups taking a followed link's target", TREE, numbered_following,
     "to-f", "f", refused},
    {"two links, one entry, not followed", TREE, nullptr, "to-f", "to-f",
     refused},
    {"two links to one file, not followed", TREE, nullptr, "to-f", "to-f2", ok},
    {"an unfollowed link to the destination", TREE, nullptr, "to-f", "f",
     refused},
    {"an unfollowed link to another file", TREE, nullptr, "to-h", "f", ok},
    {"two links followed to one file", TREE, follow_all, "to-f", "to-f2",
     refused},
};

} // namespace

TEST(CheckSameFile, DecidesByNamesLinksAndOptions) {
  ScratchDir dir;
  write_file(dir / "f", "f\n");
  write_file(dir / "h", "h\n");
  // This gives f a link count of 2, so renaming f onto g yields remove_source, while f onto f is
  // refused for naming one entry despite that count.
  ASSERT_EQ(link((dir / "f").c_str(), (dir / "g").c_str()), 0);
  // The target is relative, so it resolves in the scratch directory whatever the working directory
  // is.
  ASSERT_EQ(symlink("f", (dir / "to-f").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "to-f2").c_str()), 0);
  ASSERT_EQ(symlink("h", (dir / "to-h").c_str()), 0);
  for (const SameFileCase &c : same_file_cases) {
    // Built anew for each row, so no adjustment carries over to the next.
    CopyOptions co = c.base == INSTALL ? install_options() : tree_options();
    if (c.adjust != nullptr)
      c.adjust(&co);
    std::string source = dir / c.source, dest = dir / c.dest;
    struct stat s, d;
    // The statuses must match link_follow: with lstat under FOLLOW_ALL, to-f and to-f2 would show
    // different inodes and be allowed instead of refused.
    bool follow = co.link_follow != FOLLOW_NONE;
    ASSERT_EQ(follow ? stat(source.c_str(), &s) : lstat(source.c_str(), &s), 0)
        << c.what;
    ASSERT_EQ(follow ? stat(dest.c_str(), &d) : lstat(dest.c_str(), &d), 0)
        << c.what;
    SameFileOutcome got;
    ChildOutput r = run_in_child(ChildStart{}, [&](int report_fd) {
      got = check_same_file(source.c_str(), &s, dest.c_str(), &d, &co);
      // The outcome is judged by these characters, not by got: done is sent as "110", a refusal as
      // "000".
      char bits[3] = {got.ok ? '1' : '0', got.return_now ? '1' : '0',
                      got.remove_source ? '1' : '0'};
      // A short write becomes status 1, which the check of r.status catches.
      return write(report_fd, bits, 3) == 3 ? 0 : 1;
    });
    std::string expected_bits = {c.expected.ok ? '1' : '0',
                                 c.expected.return_now ? '1' : '0',
                                 c.expected.remove_source ? '1' : '0'};
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.report, expected_bits) << c.what;
    // An allowed pair must print nothing; a refusal names both paths as they were passed.
    EXPECT_EQ(r.err, c.expected.ok ? ""
                                   : "prog: " + q(source) + " and " + q(dest) +
                                         " are the same file\n")
        << c.what;
  }
}
