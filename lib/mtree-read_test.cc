#include "mtree-read.h"

#include <errno.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "mtree-line.h"

// Every line mtree_format_line writes reads back as what it was made from,
// the texts with every byte that needs an escape.
TEST(MtreeReadLine, ReadsBackWhatTheWriterWrote) {
  struct {
    const char *path, *uname, *gname, *link;
    long long uid, gid;
    bool is_dir;
    mode_t mode;
    MtreeType type;
  } cases[] = {
      {"./usr/bin/a b", "root", nullptr, nullptr, -1, 60, false, 04755,
       MTREE_FILE},
      {"./etc/x\ty\n#=\\", nullptr, "g\xc3\xa9", nullptr, 0, -1, true, 02700,
       MTREE_DIR},
      {"./lib/libz.so", "root", "root", "libz.so.1 x", -1, -1, false, 0777,
       MTREE_LINK},
      {".", nullptr, nullptr, nullptr, -1, -1, true, 0, MTREE_DIR},
  };
  for (const auto &c : cases) {
    MtreeEntry e{};
    e.path = c.path;
    e.is_dir = c.is_dir;
    e.link = c.link;
    e.mode = c.mode;
    e.uname = c.uname;
    e.uid = c.uid;
    e.gname = c.gname;
    e.gid = c.gid;
    e.size = 7;
    e.mtime = {1700000000, 5};
    e.sha256 = c.is_dir || c.link ? nullptr : "00ff";
    size_t length;
    char *line = mtree_format_line(&e, &length);
    line[length - 1] = '\0'; // the newline
    MtreeRecord r;
    ASSERT_EQ(mtree_read_line(line, &r), 0) << c.path;
    EXPECT_STREQ(r.path, c.path);
    EXPECT_EQ(r.type, c.type) << c.path;
    EXPECT_TRUE(r.has_mode) << c.path;
    EXPECT_EQ(r.mode, c.mode) << c.path;
    EXPECT_EQ(std::string(r.uname ? r.uname : "-"), c.uname ? c.uname : "-")
        << c.path;
    EXPECT_EQ(std::string(r.gname ? r.gname : "-"), c.gname ? c.gname : "-")
        << c.path;
    EXPECT_EQ(r.uid, c.uid) << c.path;
    EXPECT_EQ(r.gid, c.gid) << c.path;
    free(line);
  }
}

TEST(MtreeReadLine, RefusesWhatIsNoEntry) {
  const char *const invalid[] = {
      "",
      " type=file",
      "/set type=file",         // a command, not a name
      "./a",                    // no type
      "./a type=fifo",          // not a type an install makes
      "./a type=file type=dir", // twice
      "./a type=file mode=0758",
      "./a type=file mode=17777",
      "./a type=file uid=-1",
      "./a type=file uid=4294967295", // "leave unchanged", no owner
      "./a type=file gid=1x",
      "./a type=file uname=",
      "./a type=file mode",
      "./a type=file =x",
      "./a\\08 type=file", // not an escape
      "./a\\400 type=file",
      "./a  type=file", // an empty word
  };
  for (const char *text : invalid) {
    std::string line = text;
    MtreeRecord r;
    errno = 0;
    EXPECT_EQ(mtree_read_line(line.data(), &r), -1) << text;
    EXPECT_EQ(errno, EINVAL) << text;
  }
  // Keywords it does not use are passed over.
  std::string line = "./a type=file size=3 nlink=2 time=1.5";
  MtreeRecord r;
  EXPECT_EQ(mtree_read_line(line.data(), &r), 0);
  EXPECT_FALSE(r.has_mode);
  EXPECT_STREQ(r.path, "./a");
}
