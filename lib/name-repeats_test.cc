#include "name-repeats.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The components found for NAMES, with a '+' after each that recurs.
std::string recurring(const std::vector<const char *> &names, size_t *count) {
  std::vector<NameComponent> found(names.size());
  *count = find_recurring_components(names.data(), names.size(), found.data());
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
    size_t recurring;
  };
  const Case cases[] = {
      {{}, "", 0},
      {{"a/x"}, "x ", 0},
      {{"a/x", "b/y", "x/z"}, "x y z ", 0},
      // Leading directories and trailing slashes do not count.
      {{"a/x", "b/y", "c//x/"}, "x+ y x ", 1},
      {{"x", "x", "x"}, "x+ x+ x ", 2},
      {{"x", "xy", "y", "yx", "xy"}, "x xy+ y yx xy ", 1},
      // Only whole components are the same, byte for byte.
      {{"dir/X", "dir/x", "x\xc3\xa9", "x\xc3\xa9"},
       "X x x\xc3\xa9+ x\xc3\xa9 ",
       1},
      // No component: slashes alone and the empty name.
      {{"/", "//", "", "a"}, "+ +  a ", 2},
  };
  for (const Case &c : cases) {
    size_t count;
    EXPECT_EQ(recurring(c.names, &count), c.shown);
    EXPECT_EQ(count, c.recurring) << c.shown;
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
  EXPECT_EQ(find_recurring_components(names.data(), names.size(), found.data()),
            2u);
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(found[i].recurs, i == 123 || i == 19999) << names[i];
}

} // namespace
