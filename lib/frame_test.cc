/*
 * Checks the recorded program name, the version block and the help trailer against exact texts.
 * Version output is captured in memory streams, whose text is read after the stream is closed.
 * Code that aborts, or that changes the locale and environment, runs in a child process; the
 * program name test instead saves the C library's name variables and puts them back. Texts that
 * depend on the package settings are either cut out or built from the same macros.
 */
#include "frame.h"

#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"
#include "config.h"
#include "scratch-dir.h"

// One argv0 and what it must leave behind: name is expected in both invoked_name and
// program_invocation_name.
struct ProgramNameCase {
  const char *argv0, *name, *short_name; // short_name null: left alone
};

// Stripping needs "/.libs/" in the seven bytes before the last component. In "/.libs/x" that
// component starts at offset 7, just enough; in ".libs/lt-x" it starts at 6, so even the "lt-"
// stays. "ab/libs/lt-x" is long enough, but the bytes before its last component are "b/libs/".
const ProgramNameCase program_name_cases[] = {
    {"/usr/src/x/.libs/lt-install", "install", "install"},
    {"a/.libs/install", "install", nullptr},
    {"/.libs/x", "x", nullptr},            // exactly six bytes before the slash
    {".libs/lt-x", ".libs/lt-x", nullptr}, // no slash before ".libs"
    {"x/.libs/lt-", "", ""},               // the prefix is all there is
    {"/usr/bin/install", "/usr/bin/install", nullptr},
    {"ab/libs/lt-x", "ab/libs/lt-x", nullptr},
    {"test", "test", nullptr},
};

TEST(InitProgramName, StripsBuildTreeDirectories) {
  // init_program_name writes variables of the whole process, so they are restored at the end for
  // whatever runs later.
  char *saved_name = program_invocation_name;
  char *saved_short = program_invocation_short_name;
  for (const ProgramNameCase &c : program_name_cases) {
    // Reset for each case, since an earlier "lt-" case has changed it and would hide whether this
    // one leaves it alone.
    program_invocation_short_name = saved_short;
    init_program_name(c.argv0);
    EXPECT_STREQ(invoked_name, c.name) << c.argv0;
    EXPECT_STREQ(program_invocation_name, c.name) << c.argv0;
    EXPECT_STREQ(program_invocation_short_name,
                 c.short_name ? c.short_name : saved_short)
        << c.argv0;
  }
  program_invocation_name = saved_name;
  program_invocation_short_name = saved_short;
}

TEST(InitProgramName, NullArgv0Aborts) {
  // The pattern is a regular expression, hence the escaped brackets and dot; its anchors allow no
  // other output.
  EXPECT_DEATH(
      init_program_name(nullptr),
      "^A NULL argv\\[0\\] was passed through an exec system call\\.\n$");
}

// COUNT must be from 1 to 11: zero aborts in print_version_block, and there are eleven names.
static std::string version_block(size_t count) {
  static const char *const names[] = {"A1", "A2", "A3", "A4",  "A5", "A6",
                                      "A7", "A8", "A9", "A10", "A11"};
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  print_version_block(stream, "install", "Pkg", "1.0", names, count);
  // Has to come before text and size are read, as closing flushes the stream into them.
  fclose(stream);
  std::string result(text, size);
  free(text);
  // Only the first line and the "Written by" part are fixed texts.
  size_t written = result.find("Written by");
  // The "|" marks where the rights line and the licence were cut out.
  return result.substr(0, result.find('\n') + 1) + "|" + result.substr(written);
}

TEST(PrintVersionBlock, WrittenByFollowsTheAuthorCount) {
  // Lines break after the third and the seventh name. With ten authors the default branch prints
  // nine, and "others" stands for A10.
  struct {
    size_t count;
    const char *expected;
  } cases[] = {
      {1, "install (Pkg) 1.0\n|Written by A1.\n"},
      {2, "install (Pkg) 1.0\n|Written by A1 and A2.\n"},
      {3, "install (Pkg) 1.0\n|Written by A1, A2, and A3.\n"},
      {4, "install (Pkg) 1.0\n|Written by A1, A2, A3,\nand A4.\n"},
      {8, "install (Pkg) 1.0\n|Written by A1, A2, A3,\nA4, A5, A6, A7,\nand "
          "A8.\n"},
      {9, "install (Pkg) 1.0\n|Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, "
          "and A9.\n"},
      {10, "install (Pkg) 1.0\n|Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, "
           "A9, and others.\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(version_block(c.count), c.expected) << c.count;
}

TEST(PrintVersionBlock, RightsLineAndLicenceEndWithAnEmptyLine) {
  const char *one[] = {"A1"};
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  // A null command name selects the shorter first line, "Pkg 1.0".
  print_version_block(stream, nullptr, "Pkg", "1.0", one, 1);
  fclose(stream);
  std::string block(text, size);
  free(text);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(block.rfind("Pkg 1.0\nCopyright (C) ", 0), 0u) << block;
  EXPECT_NE(block.find("\n\nWritten by A1.\n"), std::string::npos) << block;
}

static std::string print_version_of(int count) {
  const char *a[11] = {"A1", "A2", "A3", "A4",  "A5", "A6",
                       "A7", "A8", "A9", "A10", "A11"};
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  // The list ends at the first null pointer, or after ten names.
  const char *v[12] = {};
  for (int i = 0; i < count; i++)
    v[i] = a[i];
  // The call has a fixed number of arguments, so unused places are null and the first of them ends
  // the list. With COUNT 11 no null comes before the limit, and print_version stops after A10.
  print_version(stream, "c", "P", "1", v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                v[7], v[8], v[9], v[10], nullptr);
  fclose(stream);
  std::string result(text, size);
  free(text);
  return result.substr(result.find("Written by"));
}

TEST(PrintVersion, TakesAtMostTenAuthors) {
  EXPECT_EQ(print_version_of(1), "Written by A1.\n");
  EXPECT_EQ(print_version_of(4), "Written by A1, A2, A3,\nand A4.\n");
  EXPECT_EQ(print_version_of(10),
            "Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, A9, and others.\n");
  // The eleventh name changes nothing: ten are collected either way.
  EXPECT_EQ(print_version_of(11),
            "Written by A1, A2, A3,\nA4, A5, A6, A7,\nA8, A9, and others.\n");
}

// Runs print_help_trailer in a child (child-output.h) under LOCALE (with
// LOCPATH when not empty) and returns what it wrote to standard output.
static std::string help_trailer_in(const char *locale,
                                   const std::string &locpath) {
  // The child keeps the changed environment, locale and invoked_name away from the other tests.
  ChildOutput r = run_in_child([&] {
    // Must precede setlocale, which looks in LOCPATH for the locale's files.
    if (!locpath.empty())
      setenv("LOCPATH", locpath.c_str(), 1);
    // A locale that cannot be loaded ends the child with a nonzero status, so the trailer is not
    // tested under the wrong one.
    if (!setlocale(LC_ALL, locale))
      _exit(3);
    // A full path, so that the expected "install" also shows that the directory is dropped.
    invoked_name = "/usr/local/bin/install";
    print_help_trailer();
  });
  // Returned as text, so the caller's comparison fails and prints the reason.
  if (r.status != 0)
    return "child failed with " + describe_wait(r.wait_status) + ": " + r.err;
  return r.out;
}

TEST(PrintHelpTrailer, NamesTheProgramAndItsPages) {
  std::string expected =
      std::string("\nReport install bugs to ") + PACKAGE_BUG_ADDRESS +
      "\n" PACKAGE_NAME " home page: <" + PACKAGE_HOME_PAGE +
      ">\nGeneral help using Tarvo software: <" + PACKAGE_HELP_PAGE + ">\n";
  std::string documentation =
      "For complete documentation, run: info fenwood 'install invocation'\n";
  // "C" does not begin with "en_": the translation line is there.
  EXPECT_EQ(help_trailer_in("C", ""),
            expected + "Report install translation bugs to <" +
                PACKAGE_TRANSLATION_PAGE + ">\n" + documentation);
}

TEST(PrintHelpTrailer, EnglishLocalesHaveNoTranslationLine) {
  ScratchDir dir("fenwood-locale");
  // Compiles the locale into the scratch directory under the name that setlocale is given, where
  // LOCPATH then finds it.
  std::string command = "localedef -i en_GB -f UTF-8 '" + dir.path +
                        "/en_GB.UTF-8' >/dev/null 2>&1";
  int made = system(command.c_str());
  std::string trailer = help_trailer_in("en_GB.UTF-8", dir.path);
  // Without the locale the child fails and trailer holds an error text, which says nothing about
  // the trailer itself.
  if (made != 0)
    GTEST_SKIP()
        << "localedef could not make en_GB.UTF-8 (locale sources missing)";
  EXPECT_EQ(trailer.find("translation bugs"), std::string::npos) << trailer;
  // The error text of a failed child would also lack the translation line; finding the last line
  // shows that the trailer was really written.
  EXPECT_NE(trailer.find("info fenwood 'install invocation'\n"),
            std::string::npos)
      << trailer;
}
