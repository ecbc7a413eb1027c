// The en@quot catalogue as a program meets it: installed in the configured
// catalogue directory and chosen through LANGUAGE in a UTF-8 locale.  The
// build's catalogue directory is bound onto the configured one for the one
// program run, in a mount namespace of its own.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run-program.h"

#define LQ "\xe2\x80\x98" // U+2018
#define RQ "\xe2\x80\x99" // U+2019

TEST(EnQuotCatalogue, QuotesNamesWithTypographicMarks) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root for a private mount namespace";
  struct stat st;
  if (stat(FENWOOD_LOCALEDIR, &st) != 0 || !S_ISDIR(st.st_mode))
    GTEST_SKIP() << "the configured catalogue directory " FENWOOD_LOCALEDIR
                    " does not exist here";
  std::string mo =
      std::string(FENWOOD_BUILD_LOCALE_DIR) + "/en@quot/LC_MESSAGES/fenwood.mo";
  ASSERT_EQ(stat(mo.c_str(), &st), 0) << mo << " was not built";

  const std::vector<std::string> en_quot = {"LC_ALL=C.UTF-8",
                                            "LANGUAGE=en@quot"};
  struct Case {
    std::vector<std::string> env, words;
    std::string err;
  };
  const Case cases[] = {
      {en_quot, {"a", "b"}, "test: missing argument after " LQ "b" RQ "\n"},
      {en_quot, {"1", "-eq", "x"}, "test: invalid integer " LQ "x" RQ "\n"},
      {en_quot, {"a", "=", "a", "b"}, "test: extra argument " LQ "b" RQ "\n"},
      // A closing mark inside the name is escaped, so the name stays whole.
      {en_quot,
       {"1", "-eq", "it" RQ "s"},
       "test: invalid integer " LQ "it\\" RQ "s" RQ "\n"},
      // Messages without marks of their own are the same English.
      {en_quot, {"-q", "x"}, "test: -q: unary operator expected\n"},
      // The C locale ignores LANGUAGE; without LANGUAGE nothing translates.
      {{"LC_ALL=C", "LANGUAGE=en@quot"},
       {"a", "b"},
       "test: missing argument after `b'\n"},
      {{"LC_ALL=C.UTF-8"}, {"a", "b"}, "test: missing argument after `b'\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {"bind-dir", FENWOOD_BUILD_LOCALE_DIR,
                                     FENWOOD_LOCALEDIR, program_path("test"),
                                     "test"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunOptions options;
    options.env = c.env;
    RunResult r = run_program(helper_path("bind-dir"), argv, options);
    // Without a namespace of its own, or where / is no mount point (a
    // chroot) so that mounts cannot be made private, the fixture is not to
    // be had.
    if (r.status == 125 && (r.err.find("bind-dir: unshare") == 0 ||
                            r.err.find("bind-dir: making mounts private") == 0))
      GTEST_SKIP() << "no private mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 2) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << r.command;
    EXPECT_EQ(r.out, "") << r.command;
  }
}
