#include "checked-alloc.h"

#include <errno.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

TEST(CheckedAlloc, SizeZeroIsNoError) {
  void *p = checked_alloc(0); // may be null; must not report
  free(p);
  void *q = checked_alloc(16);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(checked_realloc(q, 0), nullptr); // frees q
  void *r = checked_realloc(nullptr, 8);
  EXPECT_NE(r, nullptr);
  free(r);
  free(checked_memdup("", 0));
}

TEST(CheckedAlloc, CopiesBytesAndStrings) {
  char *s = checked_strdup("name");
  EXPECT_STREQ(s, "name");
  free(s);
  char *m = static_cast<char *>(checked_memdup("a\0b", 3));
  EXPECT_EQ(std::string(m, 3), std::string("a\0b", 3));
  free(m);
}

// The sanitizer runtime announces a refused allocation before the program's
// own diagnostic; the diagnostic itself is matched whole.
#define SANITIZER_NOTE                                                         \
  "(==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ "       \
  "bytes\n)?"

TEST(CheckedAlloc, ExhaustionReportsAndExits) {
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        exit_failure_status = 2;
        (void)checked_alloc(static_cast<size_t>(-1) / 2);
      },
      testing::ExitedWithCode(2),
      "^" SANITIZER_NOTE "prog: memory exhausted\n$");
  EXPECT_EXIT(
      {
        program_invocation_name = const_cast<char *>("prog");
        exit_failure_status = 1;
        // A C++ allocation that cannot be met ends the same way.
        std::string *s = new std::string;
        s->reserve(static_cast<size_t>(1) << 62);
      },
      testing::ExitedWithCode(1),
      "^" SANITIZER_NOTE "prog: memory exhausted\n$");
}
