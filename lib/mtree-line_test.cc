/*
 * Compares escaped words and whole manifest lines with their exact expected text, so a changed
 * digit count, keyword order or separator fails. The escape cases cover one word at a time; the
 * line cases then cover which keywords an entry gets, with names and numbers mixed differently for
 * a file and a directory.
 */
#include "mtree-line.h"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

TEST(MtreeEscape, WritesEveryByteThatWouldEndOrChangeAWord) {
  struct {
    const char *text, *escaped;
  } cases[] = {
      {"./usr/bin/foo", "./usr/bin/foo"},
      {"./a b", "./a\\040b"},
      {"./a\tb\nc", "./a\\011b\\012c"},
      {"./back\\slash", "./back\\134slash"},
      {"./#hash", "./\\043hash"},
      {"./k=v", "./k\\075v"},
      {"./caf\xc3\xa9", "./caf\\303\\251"},
      {"./\x7f\x01", "./\\177\\001"},
      {"/usr/bin/foo", "\\057usr/bin/foo"}, // else a command to the reader
      {".", "."},
      {"", ""},
  };
  for (const auto &c : cases) {
    // The buffer has just the promised worst-case size, 21 bytes for "./a b", of which 8 and the
    // null are used. The '?' filling shows that the null was really written.
    std::string out(mtree_escaped_size(strlen(c.text)), '?');
    size_t length = mtree_escape(c.text, out.data());
    EXPECT_EQ(std::string(out.data(), length), c.escaped) << c.text;
    EXPECT_EQ(out[length], '\0') << c.text;
  }
}

TEST(MtreeFormatLine, GivesTheKeywordsOfAFileAndOfADirectory) {
  MtreeEntry file{};
  file.path = "./usr/bin/a b";
  file.mode = 0104755; // the type bits are not written
  file.uname = "root";
  file.uid = -1;
  file.gname = nullptr;
  file.gid = 60;
  file.size = 12345;
  file.mtime = {1700000000, 5};
  file.sha256 =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  size_t length;
  char *line = mtree_format_line(&file, &length);
  EXPECT_EQ(std::string(line, length),
            "./usr/bin/a\\040b type=file mode=4755 uname=root gid=60 "
            "size=12345 time=1700000000.000000005 sha256digest="
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "\n");
  free(line);

  // The zeroed gid stays out because gname wins, while uid 0 is a real owner and is written.
  MtreeEntry dir{};
  dir.path = "./etc/x";
  dir.is_dir = true;
  dir.mode = 0700;
  dir.uid = 0;
  dir.gname = "games";
  dir.mtime = {0, 999999999};
  line = mtree_format_line(&dir, &length);
  EXPECT_EQ(std::string(line, length),
            "./etc/x type=dir mode=0700 uid=0 gname=games "
            "time=0.999999999\n");
  free(line);
}
