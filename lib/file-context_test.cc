#include "file-context.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "fault-child.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>

// SELinux is off on the test machines: the fault injector hands out the
// contexts that the security library would read from the file system.
TEST(GetFileContext, TurnsEmptyAndUnlabeledIntoNoContext) {
  RUN_UNDER_FAULT_INJECTOR();
  struct Case {
    const char *reply; // the crafted answer: "LENGTH TEXT"
    int expected;      // result of the reader
    int expected_errno;
    const char *expected_text; // null: no context handed out
  };
  const Case cases[] = {
      {"0 ", -1, ENOTSUP, nullptr},
      {"10 unlabeled", -1, ENODATA, nullptr},
      {"27 system_u:object_r:bin_t:s0", 27, 0, "system_u:object_r:bin_t:s0"},
      {"10 unlabelex", 10, 0, "unlabelex"},
      {"11 unlabeled", 11, 0, "unlabeled"}, // not the length of "unlabeled"
      {"8 unconfined", 8, 0, "unconfined"},
  };
  for (bool link : {false, true}) {
    const char *variable =
        link ? "FENWOOD_LINK_CONTEXT" : "FENWOOD_FILE_CONTEXT";
    const char *other = link ? "FENWOOD_FILE_CONTEXT" : "FENWOOD_LINK_CONTEXT";
    // The other reader's answer would show as a wrong text.
    setenv(other, "5 oops", 1);
    for (const Case &c : cases) {
      std::string what = std::string(variable) + "=" + c.reply;
      setenv(variable, c.reply, 1);
      char *context = const_cast<char *>("unset");
      errno = 0;
      int r = link ? get_link_context("/some/name", &context)
                   : get_file_context("/some/name", &context);
      EXPECT_EQ(r, c.expected) << what;
      if (c.expected_text) {
        ASSERT_NE(context, nullptr) << what;
        EXPECT_STREQ(context, c.expected_text) << what;
        freecon(context);
      } else {
        EXPECT_EQ(errno, c.expected_errno) << what;
        EXPECT_EQ(context, nullptr) << what;
      }
    }
    unsetenv(variable);
    unsetenv(other);
  }
}

TEST(GetFileContext, PassesTheReadersFailureOn) {
  RUN_UNDER_FAULT_INJECTOR();
  {
    FaultRules rules("getfilecon:1:EACCES;lgetfilecon:1:ENOENT");
    char *context = nullptr;
    EXPECT_EQ(get_file_context("/x", &context), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(get_link_context("/x", &context), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

#endif // HAVE_SELINUX

// Where SELinux is off the system's own reader reports that no file
// system here stores contexts, or has none for the file.
TEST(GetFileContext, ReportsNoContextOnThisSystem) {
  char *context = nullptr;
  int r = get_file_context("/", &context);
  if (r >= 0)
    GTEST_SKIP() << "this system labels its files: " << context;
  EXPECT_TRUE(errno == ENOTSUP || errno == ENODATA) << strerror(errno);
  EXPECT_EQ(context, nullptr);
}
