/*
 * Runs the reporting functions in a child process, since they may exit or abort, and compares the
 * child's status and error output with the expected text. Two variadic helpers turn ordinary
 * arguments into the va_list that the functions take.
 */
#include "report-error.h"

#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>

#include <string>

#include <gtest/gtest.h>

#include "child-output.h"

static void report_at(int status, int errnum, const char *file,
                      unsigned int line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_error_with_args_at(status, errnum, file, line, format, args);
  va_end(args);
}

static void report(int status, int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_error_with_args(status, errnum, format, args);
  va_end(args);
}

TEST(ReportErrorWithArgs, PrintsTheFormattedMessage) {
  struct Case {
    int status, errnum;
    const char *file;
    unsigned int line;
    int expected_status;
    const char *expected;
  };
  // With status 0 the call returns and the child ends with 0, while 4 and 3 must become its exit
  // status. An errnum of 0 leaves out the error text, and a null file leaves out the position.
  const Case cases[] = {
      {0, 0, nullptr, 0, 0, "prog: copying 'a' to b: 3 of 7 (100%)\n"},
      {0, ENOENT, nullptr, 0, 0,
       "prog: copying 'a' to b: 3 of 7 (100%): No such file or directory\n"},
      {0, EPERM, "lib/x.cc", 42, 0,
       "prog:lib/x.cc:42: copying 'a' to b: 3 of 7 (100%): Operation not "
       "permitted\n"},
      {0, 0, "f", 7, 0, "prog:f:7: copying 'a' to b: 3 of 7 (100%)\n"},
      {4, EACCES, nullptr, 0, 4,
       "prog: copying 'a' to b: 3 of 7 (100%): Permission denied\n"},
      {3, 0, "g", 1, 3, "prog:g:1: copying 'a' to b: 3 of 7 (100%)\n"},
  };
  for (const Case &c : cases) {
    std::string what = std::to_string(c.status) + "/" +
                       std::to_string(c.errnum) + "/" +
                       (c.file ? c.file : "no file");
    ChildOutput out = run_in_child([&] {
      // Strings, an int and a size_t show that the argument list arrives intact, and the "%" made
      // from "%%" must survive the printing.
      report_at(c.status, c.errnum, c.file, c.line,
                "copying %s to %s: %d of %zu (%d%%)", "'a'", "b", 3, size_t{7},
                100);
    });
    EXPECT_EQ(out.status, c.expected_status) << what;
    EXPECT_EQ(out.err, c.expected) << what;
  }
  ChildOutput out = run_in_child(
      [] { report(0, ENOTSUP, "setting attributes for %s", "'d'"); });
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err,
            "prog: setting attributes for 'd': Operation not supported\n");
}

TEST(ReportErrorWithArgs, AbortsWhenTheMessageCannotBeBuilt) {
  // In the C locale a wide character beyond ASCII has no multibyte form,
  // so the formatter fails.
  ChildOutput out = run_in_child([] {
    setlocale(LC_ALL, "C");
    report(0, ENOENT, "name %ls", L"\u20ac");
  });
  // Death by a signal shows as 128 plus its number, so 134 where SIGABRT is 6.
  EXPECT_EQ(out.status, 128 + SIGABRT);
  // The error text comes from the failed conversion, not from the ENOENT passed in.
  EXPECT_EQ(out.err, "prog: unable to display error message: Invalid or "
                     "incomplete multibyte or wide character\n");
}
