#include "fresh-name.h"

#include <errno.h>
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

// Names are ".fenwood-" and ten letters of a 64-letter alphabet, and no two
// of many thousands are alike (60 random bits each).
TEST(FreshName, NamesOfTheirShapeNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 20000; i++) {
    char name[DOT_NAME_SIZE];
    fresh_name(name);
    ASSERT_EQ(strlen(name), 19u);
    ASSERT_EQ(strncmp(name, ".fenwood-", 9), 0);
    for (int k = 9; k < 19; k++)
      ASSERT_TRUE(isalnum(static_cast<unsigned char>(name[k])) ||
                  name[k] == '-' || name[k] == '_')
          << name;
    ASSERT_TRUE(seen.insert(name).second) << name;
  }
}

// A taken name is passed over; any other failure ends the attempts.
TEST(FreshName, TakenNamesArePassedOver) {
  int calls = 0;
  char name[DOT_NAME_SIZE];
  EXPECT_EQ(make_fresh_by(name,
                          [&](const char *) {
                            errno = ++calls < 5 ? EEXIST : 0;
                            return calls < 5 ? -1 : 7;
                          }),
            7);
  EXPECT_EQ(calls, 5);
  calls = 0;
  EXPECT_EQ(make_fresh_by(name,
                          [&](const char *) {
                            calls++;
                            errno = EACCES;
                            return -1;
                          }),
            -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(calls, 1);
}
