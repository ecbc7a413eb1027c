/*
 * Checks the comparison of two open files twice over: first its verdict, then the exact read calls
 * it makes. Both tests write generated bytes to files "s" and "d" in a scratch directory and open
 * them afresh, so that each comparison starts at offset 0. The second test records the reads while
 * the comparison runs and reduces each logged line to file, count and result, so that order and
 * sizes are matched exactly.
 */
#include "block-compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "scratch-dir.h"
#include "test-files.h"

static const size_t block = 4096, chunk = 16384;

// N bytes in which no block repeats another.
static std::string varied(size_t n) {
  // Each byte depends on its index alone, so a shorter result is a prefix of a longer one: cases
  // built from two lengths differ in length only. Byte 0 is 'a' and byte 4096 is 'w' (20 + 1 + 1 =
  // 22 past 'a').
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char>('a' + (i * 7 + i / 26 + i / 4096) % 26);
  return s;
}

// Whether files holding SOURCE and DEST read the same from their starts.
static bool compare(const ScratchDir &dir, const std::string &source,
                    const std::string &dest) {
  write_file(dir / "s", source);
  write_file(dir / "d", dest);
  OpenFd s(dir / "s"), d(dir / "d");
  // Not ASSERT_GE, which returns without a value and so cannot be used in a function returning
  // bool.
  EXPECT_GE(s.fd, 0);
  EXPECT_GE(d.fd, 0);
  return rest_reads_same(s.fd, d.fd);
}

TEST(RestReadsSame, ComparesBlocksBeforeAndAfterTheFirstChunk) {
  ScratchDir dir;
  // Past the first chunk the reads are of chunks: the result is the same.
  std::string big = varied(3 * chunk + 100);
  auto changed = [&](size_t at) {
    std::string s = big;
    // Flipping the lowest bit always yields another byte, and the length stays the same.
    s[at] ^= 1;
    return s;
  };
  struct Case {
    const char *what;
    std::string source, dest;
    bool same;
  } cases[] = {
      {"three chunks and a bit", big, big, true},
      {"differ in the first byte", big, changed(0), false},
      {"differ in the first chunk's last byte", big, changed(chunk - 1), false},
      {"differ in the second chunk's first byte", big, changed(chunk), false},
      {"differ in the last byte", big, changed(3 * chunk + 99), false},
      {"a chunk exactly", varied(chunk), varied(chunk), true},
      // Past a source that ends on a block's end, more blocks do not count;
      // within the source's last block they do.
      {"longer by a block after two chunks", varied(2 * chunk),
       varied(2 * chunk + block), true},
      {"longer by a block after a block and a chunk", varied(chunk + block),
       varied(chunk + 2 * block), true},
      {"longer within the last block", varied(chunk + 10), varied(chunk + 11),
       false},
      {"shorter by a byte past a chunk", varied(chunk + 1), varied(chunk),
       false},
      {"shorter by a chunk", big, varied(2 * chunk + 100), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(compare(dir, c.source, c.dest), c.same) << c.what;
}

TEST(RestReadsSame, ReadsTheFirstChunkABlockACallThenChunks) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  // Calls "s COUNT RESULT" of the source, "d ..." of the destination.
  auto blocks = [](size_t n) {
    std::vector<std::string> reads;
    for (size_t i = 0; i < n; i++) {
      reads.push_back("s 4096 4096");
      reads.push_back("d 4096 4096");
    }
    return reads;
  };
  auto then = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    size_t size;
    // With 10000 bytes past the first chunk, the destination is asked for 12288, the source's
    // length rounded up to whole blocks, so that extra bytes in the last block would show. Where
    // the source ends on a block's end, the destination is not read again.
    std::vector<std::string> reads;
  } cases[] = {
      {1000, {"s 4096 1000", "s 3096 0", "d 4096 1000", "d 3096 0"}},
      {chunk, then(blocks(4), {"s 16384 0"})},
      {chunk + 10000, then(blocks(4), {"s 16384 10000", "s 6384 0",
                                       "d 12288 10000", "d 2288 0"})},
      {3 * chunk,
       then(blocks(4), {"s 16384 16384", "d 16384 16384", "s 16384 16384",
                        "d 16384 16384", "s 16384 0"})},
  };
  for (const Case &c : cases) {
    // Equal contents keep the comparison going to the source's end; a difference would cut the
    // list of reads short.
    std::string data = varied(c.size);
    write_file(dir / "s", data);
    write_file(dir / "d", data);
    OpenFd s(dir / "s"), d(dir / "d");
    std::vector<std::string> lines;
    {
      FaultLog log(dir / "log", "read");
      EXPECT_TRUE(rest_reads_same(s.fd, d.fd)) << c.size;
      lines = log.lines("read");
    }
    std::vector<std::string> reads;
    for (const std::string &line : lines) {
      // "read fd=N count=C -> R"
      int fd = atoi(line.c_str() + line.find("fd=") + 3);
      size_t count = line.find("count=") + 6;
      // "read fd=5 count=4096 -> 1000" becomes "s 4096 1000" when 5 is the source's descriptor; a
      // read of any other descriptor counts as the destination's.
      reads.push_back(std::string(fd == s.fd ? "s " : "d ") +
                      line.substr(count, line.find(' ', count) - count) + " " +
                      line.substr(line.rfind("-> ") + 3));
    }
    EXPECT_EQ(reads, c.reads) << c.size;
  }
}
