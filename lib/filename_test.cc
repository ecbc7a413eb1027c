/*
 * Runs the name functions over tables of names where slashes lead, trail, repeat or stand alone.
 * Results that point into a text are compared as offsets from its start, which checks the place as
 * well as the characters. Texts returned by parent_name and join_names belong to the caller, so
 * each is freed before the next call.
 */
#include "filename.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

TEST(LastNameComponent, PointsIntoTheName) {
  struct {
    const char *name;
    size_t offset; // where the last component begins
    size_t length; // its length without trailing slashes
  } cases[] = {
      {"a/b/", 2, 1}, // trailing slashes stay with the component
      {"/", 1, 0},    // the empty text at the end
      {"//", 2, 0},     {"", 0, 0},    {"b", 0, 1},      {"a/b", 2, 1},
      {"/a", 1, 1},     {"//a", 2, 1}, {"a//b", 3, 1},   {"a/b//", 2, 1},
      {"/a/b/c", 5, 1}, {"a/", 0, 1},  {"///a//", 3, 1}, {"a/..", 2, 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(last_name_component(c.name) - c.name,
              static_cast<ptrdiff_t>(c.offset))
        << '"' << c.name << '"';
    // No case expects 99, so a length that was never written shows up as a mismatch.
    size_t length = 99;
    EXPECT_EQ(last_name_component_n(c.name, strlen(c.name), &length) - c.name,
              static_cast<ptrdiff_t>(c.offset))
        << '"' << c.name << '"';
    EXPECT_EQ(length, c.length) << '"' << c.name << '"';
  }
}

// Slashes inside the text count: "a//b" gives 4, while "a/b/" loses only its final one and gives
// 3.
TEST(ComponentLength, DropsTrailingSlashesButNotTheLast) {
  struct {
    const char *text;
    size_t length;
  } cases[] = {
      {"b//", 1}, {"//", 1}, {"bc/", 2},  {"", 0},       {"/", 1},
      {"b", 1},   {"bc", 2}, {"a/b/", 3}, {"abc///", 3}, {"a//b", 4},
  };
  for (const auto &c : cases)
    EXPECT_EQ(component_length(c.text), c.length) << '"' << c.text << '"';
}

// In "/a//b//" the last component starts at 4, and dropping the slashes before it leaves 2, "/a".
// "///" has no component, so the cut runs back from its end to the root's slash. "a/" is all
// component, hence ".".
TEST(ParentName, KeepsTheDirectoryPart) {
  struct {
    const char *name;
    size_t length;      // parent_length
    const char *parent; // parent_name
  } cases[] = {
      {"a/b", 1, "a"},      {"/b", 1, "/"},      {"b", 0, "."},
      {"a//b", 1, "a"},     {"", 0, "."},        {"/", 1, "/"},
      {"//", 1, "/"},       {"///", 1, "/"},     {"//b", 1, "/"},
      {"a/b/", 1, "a"},     {"a/", 0, "."},      {"/a/b", 2, "/a"},
      {"/a//b//", 2, "/a"}, {"a/b/c", 3, "a/b"}, {"./b", 1, "."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parent_length(c.name), c.length) << '"' << c.name << '"';
    char *parent = parent_name(c.name);
    ASSERT_NE(parent, nullptr) << '"' << c.name << '"';
    EXPECT_STREQ(parent, c.parent) << '"' << c.name << '"';
    free(parent);
    parent = parent_name_checked(c.name);
    EXPECT_STREQ(parent, c.parent) << '"' << c.name << '"';
    free(parent);
  }
}

// For "dir//" and "/file" the folded directory takes 3 bytes and the separator one, so the name's
// text begins at 4 and the output steps back to 3. "/" needs no separator added, so an absolute
// name starts on the root's own slash, at 0.
TEST(JoinNames, FoldsTheSlashesBetween) {
  struct {
    const char *dir, *name, *joined;
    size_t name_start; // offset of the name-start output in the result
  } cases[] = {
      {"dir", "file", "dir/file", 4},
      {"dir/", "file", "dir/file", 4},
      {"dir//", "/file", "dir/file", 3}, // on the separator: NAME was absolute
      {"dir", "/file", "dir/file", 3},
      {"dir", "///file", "dir/file", 3},
      {"/", "x", "/x", 1},
      {"/", "/x", "/x", 0},
      {"//", "x", "//x", 2}, // a root is kept whole
      {"", "x", "x", 0},
      // Nothing lies before an absolute NAME here, so the output stays at
      // the start of the result instead of one byte before it.
      {"", "/x", "x", 0},
      {"", "", "", 0},
      {"dir", "", "dir/", 4},
      {"a/b/", "c/", "a/b/c/", 4},
      {"/usr", "bin", "/usr/bin", 5},
      {"x/.", "y", "x/./y", 4},
  };
  for (const auto &c : cases) {
    std::string label = std::string("\"") + c.dir + "\" \"" + c.name + '"';
    char *start = nullptr;
    char *joined = join_names(c.dir, c.name, &start);
    ASSERT_NE(joined, nullptr) << label;
    EXPECT_STREQ(joined, c.joined) << label;
    EXPECT_EQ(start - joined, static_cast<ptrdiff_t>(c.name_start)) << label;
    free(joined);

    joined = join_names(c.dir, c.name, nullptr);
    ASSERT_NE(joined, nullptr) << label;
    EXPECT_STREQ(joined, c.joined) << label;
    free(joined);

    // Cleared because the new text may get the address of the one just freed, and a pointer left
    // from the first call would then pass.
    start = nullptr;
    joined = join_names_checked(c.dir, c.name, &start);
    EXPECT_STREQ(joined, c.joined) << label;
    EXPECT_EQ(start - joined, static_cast<ptrdiff_t>(c.name_start)) << label;
    free(joined);
  }
}
