#include "name-repeats.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The components found for NAMES, with a '+' after each that recurs.
std::string recurring(const std::vector<const char *> &names, bool *any) {
  std::vector<NameComponent> found(names.size());
  *any = find_recurring_components(names.data(), names.size(), found.data());
  std::string shown;
  for (size_t i = 0; i < names.size(); i++) {
    const NameComponent &c = found[i];
    EXPECT_EQ(c.base + c.size, names[i] + strlen(names[i]) + 1) << names[i];
    shown += std::string(c.base, c.length) + (c.recurs ? "+" : "") + " ";
  }
  return shown;
}

TEST(FindRecurringComponents, MarksEachNameThatAnotherFollows) {
  struct Case {
    std::vector<const char *> names;
    const char *shown;
    bool any;
  };
  const Case cases[] = {
      {{}, "", false},
      {{"a/x"}, "x ", false},
      {{"a/x", "b/y", "x/z"}, "x y z ", false},
      // Leading directories and trailing slashes do not count.
      {{"a/x", "b/y", "c//x/"}, "x+ y x ", true},
      {{"x", "x", "x"}, "x+ x+ x ", true},
      {{"x", "xy", "y", "yx", "xy"}, "x xy+ y yx xy ", true},
      // Only whole components are the same, byte for byte.
      {{"dir/X", "dir/x", "x\xc3\xa9", "x\xc3\xa9"},
       "X x x\xc3\xa9+ x\xc3\xa9 ",
       true},
      // No component: slashes alone and the empty name.
      {{"/", "//", "", "a"}, "+ +  a ", true},
  };
  for (const Case &c : cases) {
    bool any;
    EXPECT_EQ(recurring(c.names, &any), c.shown);
    EXPECT_EQ(any, c.any) << c.shown;
  }
}

// Many names whose components share their hash slots' neighbourhoods: every
// repeat is found however the table's probes run, and nothing else.
TEST(FindRecurringComponents, ManyNames) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; i++)
    texts.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  texts.push_back("other/f123");
  texts.push_back("f19999");
  std::vector<const char *> names;
  for (const std::string &t : texts)
    names.push_back(t.c_str());
  std::vector<NameComponent> found(names.size());
  EXPECT_TRUE(
      find_recurring_components(names.data(), names.size(), found.data()));
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(found[i].recurs, i == 123 || i == 19999) << names[i];
}

} // namespace
