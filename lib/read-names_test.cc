#include "read-names.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "scratch-dir.h"
#include "test-files.h"

TEST(CopySupport, ReadsLongLinkTargetsAndLargeDirectories) {
  ScratchDir dir;
  // Longer than the first buffer of 1025 bytes where the file system takes
  // it; xfs keeps link targets shorter than 1024 bytes, which a hint of 0
  // still reads through a buffer grown from 1 byte.
  std::string target(3000, 't');
  int linked = symlink(target.c_str(), (dir / "long").c_str());
  if (linked != 0 && errno == ENAMETOOLONG) {
    target.resize(1023);
    linked = symlink(target.c_str(), (dir / "long").c_str());
  }
  ASSERT_EQ(linked, 0) << strerror(errno);
  for (size_t hint : {size_t{0}, target.size(), target.size() + 2000}) {
    char *text = read_link_target((dir / "long").c_str(), hint);
    ASSERT_NE(text, nullptr) << hint;
    EXPECT_EQ(std::string(text), target) << hint;
    free(text);
  }
  errno = 0;
  EXPECT_EQ(read_link_target((dir / "none").c_str(), 4), nullptr);
  EXPECT_EQ(errno, ENOENT);

  std::string d = dir / "d";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  std::set<std::string> made;
  for (int i = 0; i < 100; i++) {
    std::string name = "entry-with-a-long-name-" + std::to_string(i);
    write_file(d + "/" + name, "");
    made.insert(name);
  }
  char *names = read_directory_names(d.c_str());
  ASSERT_NE(names, nullptr);
  std::set<std::string> seen;
  size_t count = 0;
  for (const char *p = names; *p != '\0'; p += strlen(p) + 1, count++)
    seen.insert(p);
  free(names);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(seen, made);
  errno = 0;
  EXPECT_EQ(read_directory_names((dir / "none").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}
