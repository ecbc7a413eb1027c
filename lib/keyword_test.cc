/*
 * Checks keyword matching by running small tables through match_keyword, then checks the exact
 * text and outcome of the reporting functions built on it. The matching tests compare returned
 * indexes directly. The reporting tests capture standard error under the program name prog. Where
 * the failure action exits, the call runs in a child, so that the exit status can be read and the
 * test program goes on. Failure actions take no arguments, so the tests pass them a status, or
 * read back a count, through two globals set before each use.
 */
#include "keyword.h"

#include <errno.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "frame.h"
#include "test-files.h"

namespace {

// The backup-type table of install: four types, two keywords each.
const char *const backup_keywords[] = {"none",     "off",      "simple",
                                       "never",    "existing", "nil",
                                       "numbered", "t",        nullptr};
// Parallel to backup_keywords, entry for entry. "n" begins keywords with values 0, 1, 2 and 3 and
// so is ambiguous, while "no" begins only none.
const int backup_values[] = {0, 0, 1, 1, 2, 2, 3, 3};

// "b" begins both beta and bravo, so the value array passed alongside decides between a match at
// index 1 and an ambiguity.
const char *const greek[] = {"alpha", "beta", "bravo", nullptr};
const int synonym_values[] = {1, 2, 2};
const int distinct_values[] = {1, 2, 3};

// The exact keyword stands last on purpose: "t" first meets tea and tee, which already count as
// ambiguous, and the exact match must still win.
const char *const tea[] = {"tea", "tee", "t", nullptr};
const int tea_values[] = {1, 2, 3};

const char *const empty_table[] = {nullptr};

// An empty argument begins every keyword. With both values 5 it gives index 0, where differing
// values would give -2.
const char *const same_kind[] = {"a", "b", nullptr};
const int same_kind_values[] = {5, 5};

struct MatchCase {
  const char *arg;
  const char *const *keywords;
  const int *values; // null: every keyword stands alone
  // An index into keywords, or -1 for no match and -2 for an ambiguous one.
  ptrdiff_t expected;
};

const MatchCase match_cases[] = {
    {"alpha", greek, synonym_values, 0},
    {"al", greek, synonym_values, 0},
    {"b", greek, synonym_values, 1}, // bravo is a synonym of beta
    {"br", greek, synonym_values, 2},
    {"beta", greek, synonym_values, 1},
    {"x", greek, synonym_values, -1},
    {"alphabet", greek, synonym_values, -1},
    {"", greek, synonym_values, -2},
    {"b", greek, distinct_values, -2},
    {"be", greek, distinct_values, 1},
    {"b", greek, nullptr, -2},
    {"al", greek, nullptr, 0},
    {"t", tea, tea_values, 2}, // exact, after two rival abbreviations
    {"te", tea, tea_values, -2},
    {"tea", tea, tea_values, 0},
    {"tea", tea, nullptr, 0},
    {"", same_kind, same_kind_values, 0},
    {"", empty_table, nullptr, -1},
    {"x", empty_table, nullptr, -1},
    {"n", backup_keywords, backup_values, -2},
    {"ne", backup_keywords, backup_values, 3},
    {"nu", backup_keywords, backup_values, 6},
    {"no", backup_keywords, backup_values, 0},
    {"t", backup_keywords, backup_values, 7},
    {"e", backup_keywords, backup_values, 4},
    {"Simple", backup_keywords, backup_values, -1}, // bytes, not letters
};

// Runs FN in a child (child-output.h) whose program name, in diagnostics
// and in the try-help line, is "prog".
ChildOutput keyword_child(const std::function<void()> &fn) {
  // The name is set inside the child, so the parent's invoked_name is left alone.
  return run_in_child([&] {
    invoked_name = "prog";
    fn();
  });
}

// Must be set before the child starts, since the child works on its own copy.
int hook_exit_status = 0;
[[noreturn]] void exit_with_hook_status() {
  exit(hook_exit_status);
}

// Shared by several tests, so each one that reads it sets it to zero first.
int hook_calls = 0;
void count_hook_calls() {
  hook_calls++;
}

} // namespace

TEST(MatchKeyword, MatchesTable) {
  for (const MatchCase &c : match_cases) {
    std::string table;
    for (const char *const *k = c.keywords; *k; k++)
      table += std::string(" ") + *k;
    // The size must be that of one element of values; it is not used when values is null.
    EXPECT_EQ(match_keyword(c.arg, c.keywords, c.values, sizeof(int)),
              c.expected)
        << "\"" << c.arg << "\" in" << table
        << (c.values ? "" : " without values");
  }
}

TEST(MatchKeyword, ComparesWholeValues) {
  // Values that differ only in their last byte are not synonyms.
  const char *const keywords[] = {"aa", "ab", nullptr};
  // With the low byte stored first, the two differ only in the eighth byte, so a comparison of
  // just the first four would wrongly call them synonyms.
  const long long differ_late[] = {1, 1 + (1LL << 56)};
  const long long equal[] = {1LL << 56, 1LL << 56};
  EXPECT_EQ(match_keyword("a", keywords, differ_late, sizeof(long long)), -2);
  EXPECT_EQ(match_keyword("a", keywords, equal, sizeof(long long)), 0);
}

TEST(ReportBadKeyword, NamesArgumentAndContext) {
  struct {
    const char *arg;
    ptrdiff_t problem;
    // The last row shows that a quote and a newline in the argument come out escaped, which keeps
    // the diagnostic on one line.
    const char *expected;
  } cases[] = {
      {"x", -1, "prog: invalid argument `x' for `backup type'\n"},
      {"n", -2, "prog: ambiguous argument `n' for `backup type'\n"},
      {"", -1, "prog: invalid argument `' for `backup type'\n"},
      {"it's\n", -1, "prog: invalid argument `it\\'s\\n' for `backup type'\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(
        stderr_as("prog",
                  [&] { report_bad_keyword("backup type", c.arg, c.problem); }),
        c.expected)
        << c.arg << " " << c.problem;
}

// A new line starts when a value differs from that of the keyword that began the current line. An
// empty table still gets the heading and its newline.
TEST(ListValidKeywords, PutsSynonymsOnOneLine) {
  struct {
    const char *const *keywords;
    const int *values;
    const char *expected;
  } cases[] = {
      {greek, synonym_values,
       "Valid arguments are:\n  - `alpha'\n  - `beta', `bravo'\n"},
      {greek, distinct_values,
       "Valid arguments are:\n  - `alpha'\n  - `beta'\n  - `bravo'\n"},
      {greek, nullptr,
       "Valid arguments are:\n  - `alpha'\n  - `beta'\n  - `bravo'\n"},
      {backup_keywords, backup_values,
       "Valid arguments are:\n  - `none', `off'\n  - `simple', `never'\n"
       "  - `existing', `nil'\n  - `numbered', `t'\n"},
      {empty_table, nullptr, "Valid arguments are:\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(stderr_as("prog",
                        [&] {
                          list_valid_keywords(c.keywords, c.values,
                                              sizeof(int));
                        }),
              c.expected)
        << c.keywords[0] << (c.values ? "" : " without values");
}

TEST(MatchKeywordOrDie, ReturnsTheMatchQuietly) {
  hook_calls = 0;
  std::string err = stderr_as("prog", [] {
    EXPECT_EQ(match_keyword_or_die("backup type", "nu", backup_keywords,
                                   backup_values, sizeof(int),
                                   count_hook_calls),
              6);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(hook_calls, 0);
}

// match_keyword finds -2 here, but once the action returns the caller gets -1 for either kind of
// failure.
TEST(MatchKeywordOrDie, ReturnsMinusOneWhenTheActionComesBack) {
  hook_calls = 0;
  std::string err = stderr_as("prog", [] {
    EXPECT_EQ(match_keyword_or_die("ctx", "b", greek, distinct_values,
                                   sizeof(int), count_hook_calls),
              -1);
  });
  EXPECT_EQ(err,
            "prog: ambiguous argument `b' for `ctx'\n"
            "Valid arguments are:\n  - `alpha'\n  - `beta'\n  - `bravo'\n");
  // This count, like the expectation inside the lambda, relies on stderr_as running its function
  // in this process.
  EXPECT_EQ(hook_calls, 1);
}

TEST(MatchKeywordOrDie, ExitsWithTheActionsStatus) {
  hook_exit_status = 7;
  ChildOutput r = keyword_child([] {
    (void)match_keyword_or_die("$VERSION_CONTROL", "x", backup_keywords,
                               backup_values, sizeof(int),
                               exit_with_hook_status);
  });
  // 7 differs from the default action's status of 1, so it shows that the action passed in was the
  // one that ran.
  EXPECT_EQ(describe_wait(r.wait_status), "exit 7");
  EXPECT_EQ(r.err, "prog: invalid argument `x' for `$VERSION_CONTROL'\n"
                   "Valid arguments are:\n  - `none', `off'\n"
                   "  - `simple', `never'\n  - `existing', `nil'\n"
                   "  - `numbered', `t'\n");
}

// The hook is passed explicitly because match_keyword_or_die runs only the action it is given. Its
// hint comes last, after the report and the list.
TEST(MatchKeywordOrDie, DefaultActionGivesTheUsageHint) {
  ChildOutput r = keyword_child([] {
    (void)match_keyword_or_die("backup type", "n", backup_keywords,
                               backup_values, sizeof(int),
                               keyword_failure_hook);
  });
  EXPECT_EQ(describe_wait(r.wait_status), "exit 1");
  EXPECT_EQ(r.err, "prog: ambiguous argument `n' for `backup type'\n"
                   "Valid arguments are:\n  - `none', `off'\n"
                   "  - `simple', `never'\n  - `existing', `nil'\n"
                   "  - `numbered', `t'\n"
                   "Try `prog --help' for more information.\n");
}
