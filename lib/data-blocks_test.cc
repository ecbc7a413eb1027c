/*
 * Drives fill_with_zeros and copy_data_blocks on real descriptors: scratch files, a pipe, a
 * directory and /dev/full. Copies go through copy_between, and a successful one is then checked by
 * the destination's contents, offset or size. Diagnostics are captured with stderr_as under the
 * program name install and compared whole. Where the system calls themselves matter, a FaultLog
 * lists them and FaultRules make chosen reads fail.
 */
#include "data-blocks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "run-program.h"
#include "test-files.h"

// A copy buffer as the contract wants it: word-aligned, a spare word after
// SIZE bytes; the spare bytes start out zero so that a missing sentinel
// would run the zero test past the end.
struct CopyBuffer {
  char *data;
  size_t size;
  explicit CopyBuffer(size_t n) : size(n) {
    data = static_cast<char *>(malloc(n + sizeof(void *))); // word-aligned
    memset(data, 0, n + sizeof(void *));
  }
  // The object owns the block, so it is handed on by reference; a copy would free the same memory
  // again.
  ~CopyBuffer() { free(data); }
};

struct Copied {
  bool ok;
  uint64_t total;
  bool hole;
};

// Leaves out_of_room at its null default, so a full device ends in a printed diagnostic instead of
// being left to the caller.
static Copied copy_between(int in, int out, CopyBuffer &buffer, bool holes,
                           uint64_t max = UINT64_MAX) {
  Copied c{};
  c.ok = copy_data_blocks(in, out, buffer.data, buffer.size, holes, "src",
                          "dst", max, &c.total, &c.hole);
  return c;
}

TEST(FillWithZeros, WritesZerosInBlocksOf32768) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // One byte written first moves the offset to 1, so the final comparison shows that the zeros
  // start at the current offset, not at the start of the file. The log is opened afterwards and
  // does not list this write.
  ASSERT_EQ(write(fd, "x", 1), 1);
  std::string w = "write fd=" + std::to_string(fd);
  FaultLog log(dir / "log", "write");
  // A count of zero must not reach write at all.
  EXPECT_TRUE(fill_with_zeros(fd, 0));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  // 100000 is three whole blocks of 32768, together 98304, and a remainder of 1696.
  EXPECT_TRUE(fill_with_zeros(fd, 100000));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{w + " count=32768 -> 32768",
                                                   w + " count=32768 -> 32768",
                                                   w + " count=32768 -> 32768",
                                                   w + " count=1696 -> 1696"}));
  close(fd);
  EXPECT_EQ(contents_of(dir / "f"), "x" + std::string(100000, '\0'));
}

TEST(FillWithZeros, FailureKeepsTheWriteError) {
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  // Cleared so that the ENOSPC seen below can only come from the call.
  errno = 0;
  std::string err =
      stderr_as("install", [&] { EXPECT_FALSE(fill_with_zeros(fd, 40000)); });
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(err, ""); // the caller reports
  close(fd);
}

TEST(CopyDataBlocks, CopiesUntilEndOfFile) {
  ScratchDir dir;
  std::string data;
  for (int i = 0; i < 10000; i++)
    data += char('a' + i % 26);
  write_file(dir / "src", data);
  // The sizes cover single bytes, a short last block (10000 is 1428 reads of 7 and one of 4) and a
  // buffer larger than the whole file. The data holds no zero byte, so asking for holes must
  // change nothing.
  for (size_t size : {1ul, 7ul, 4096ul, 65536ul}) {
    for (bool holes : {false, true}) {
      int in = open((dir / "src").c_str(), O_RDONLY);
      int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      CopyBuffer buffer(size);
      Copied c = copy_between(in, out, buffer, holes);
      EXPECT_TRUE(c.ok) << size << holes;
      EXPECT_EQ(c.total, data.size()) << size << holes;
      EXPECT_FALSE(c.hole) << size << holes;
      close(in);
      close(out);
      EXPECT_EQ(contents_of(dir / "dst"), data) << size << holes;
    }
  }
}

TEST(CopyDataBlocks, AllZeroBlocksBecomeHolesWithoutChangingTheSize) {
  ScratchDir dir;
  const size_t block = 4096;
  write_file(dir / "src", std::string(3 * block, '\0'));
  int in = open((dir / "src").c_str(), O_RDONLY);
  int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CopyBuffer buffer(block);
  Copied c = copy_between(in, out, buffer, true);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.total, 3 * block);
  EXPECT_TRUE(c.hole);
  // Seeking past the end moves the offset to 12288 but does not extend the file, so its size is
  // still 0; setting it is the caller's part.
  EXPECT_EQ(lseek(out, 0, SEEK_CUR), off_t(3 * block));
  struct stat st;
  ASSERT_EQ(fstat(out, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(in);
  close(out);
}

TEST(CopyDataBlocks, ZeroBlockBeforeDataLeavesAHoleAndTheData) {
  ScratchDir dir;
  const size_t block = 4096;
  // The first block is skipped by a seek to 4096, and writing the second there extends the file to
  // 8192. The skipped range then reads back as zeros.
  std::string data = std::string(block, '\0') + std::string(block, 'z');
  write_file(dir / "src", data);
  int in = open((dir / "src").c_str(), O_RDONLY);
  int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CopyBuffer buffer(block);
  Copied c = copy_between(in, out, buffer, true);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.total, 2 * block);
  EXPECT_FALSE(c.hole); // the last block was written
  close(in);
  close(out);
  EXPECT_EQ(contents_of(dir / "dst"), data);
}

TEST(CopyDataBlocks, ABlockWithOneNonZeroByteIsWritten) {
  ScratchDir dir;
  // Sizes around the word size, so that the byte sits in a whole word, in
  // the partial last word, or just before the sentinel.
  for (size_t size : {1ul, 7ul, 8ul, 9ul, 15ul, 64ul, 1000ul}) {
    CopyBuffer buffer(size);
    for (size_t at = 0; at < size; at++) {
      std::string data(size, '\0');
      // The zero test looks at the first byte and then compares each byte with its neighbour.
      // Position 0 is caught by the first check, a later one by the comparison: with size 8 and
      // position 7, byte 6 is 0 and byte 7 is 0x80. With size 1 the first byte alone decides.
      data[at] = char(at % 2 ? 0x80 : 0x01);
      write_file(dir / "src", data);
      int in = open((dir / "src").c_str(), O_RDONLY);
      int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      Copied c = copy_between(in, out, buffer, true);
      EXPECT_TRUE(c.ok) << size << " at " << at;
      EXPECT_FALSE(c.hole) << size << " at " << at;
      struct stat st;
      fstat(out, &st);
      // A skipped block would leave the size at 0, so this tells written zeros from a hole even
      // before the contents are compared.
      EXPECT_EQ(st.st_size, off_t(size)) << size << " at " << at;
      close(in);
      close(out);
      EXPECT_EQ(contents_of(dir / "dst"), data) << size << " at " << at;
    }
  }
}

TEST(CopyDataBlocks, StopsAtTheMaximum) {
  ScratchDir dir;
  std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";
  write_file(dir / "src", data);
  struct {
    size_t buffer, max;
  } cases[] = {{64, 10}, {8, 20}, {64, 36}, {1, 3}};
  // With a buffer of 8 and a maximum of 20 the reads ask for 8, 8 and 4 bytes. A maximum of 36 is
  // exactly the length of the data, so the loop ends on the limit without a read that meets end of
  // file.
  for (auto t : cases) {
    int in = open((dir / "src").c_str(), O_RDONLY);
    int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CopyBuffer buffer(t.buffer);
    Copied c = copy_between(in, out, buffer, false, t.max);
    EXPECT_TRUE(c.ok) << t.buffer << "/" << t.max;
    EXPECT_EQ(c.total, t.max) << t.buffer << "/" << t.max;
    // The source offset must stop at the limit too, so that whoever reads on from there loses no
    // bytes.
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), off_t(t.max)) << t.buffer << "/" << t.max;
    close(in);
    close(out);
    EXPECT_EQ(contents_of(dir / "dst"), data.substr(0, t.max))
        << t.buffer << "/" << t.max;
  }
}

TEST(CopyDataBlocks, ReportsReadWriteAndSeekFailures) {
  ScratchDir dir;
  write_file(dir / "src", "data");
  write_file(dir / "zeros", std::string(16, '\0'));
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Each case fails at a different call: a directory opens for reading but refuses read, /dev/full
  // refuses write, and a pipe refuses lseek. The last needs both zeros and holes, since only a
  // skipped block makes the copy seek.
  struct {
    const char *name, *source;
    int dest; // 0: a file, 1: /dev/full, 2: a pipe
    bool holes;
    const char *message;
  } cases[] = {
      {"read", "d", 0, false, "install: reading `src': Is a directory\n"},
      {"write", "src", 1, false,
       "install: writing `dst': No space left on device\n"},
      {"seek", "zeros", 2, true, "install: cannot lseek `dst': Illegal seek\n"},
  };
  for (const auto &t : cases) {
    int in = open((dir / t.source).c_str(), O_RDONLY);
    int out = t.dest == 2 ? p[1]
              : t.dest == 1
                  ? open("/dev/full", O_WRONLY)
                  : open((dir / "dst").c_str(), O_WRONLY | O_CREAT, 0600);
    CopyBuffer buffer(64);
    Copied c{};
    std::string err = stderr_as(
        "install", [&] { c = copy_between(in, out, buffer, t.holes); });
    EXPECT_FALSE(c.ok) << t.name;
    EXPECT_EQ(err, t.message) << t.name;
    // The pipe's write end is shared by the whole table and closed after the loop; the other
    // destinations are opened anew for each case.
    close(in);
    if (out != p[1])
      close(out);
  }
  close(p[0]);
  close(p[1]);
}

TEST(CopyDataBlocks, RetriesAnInterruptedReadSilently) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  write_file(dir / "src", "some data");
  int in = open((dir / "src").c_str(), O_RDONLY);
  int out = open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CopyBuffer buffer(4);
  Copied c{};
  FaultLog log(dir / "log", "read");
  // The rules name the descriptor by number, so the source has to be open before they are built.
  FaultRules rules("read:1:EINTR:fd=" + std::to_string(in) +
                   ";read:3:EINTR:fd=" + std::to_string(in));
  std::string err =
      stderr_as("install", [&] { c = copy_between(in, out, buffer, false); });
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.total, 9u);
  EXPECT_EQ(err, "");
  // Nine bytes through a buffer of 4 take reads of 4, 4, 1 and 0, the last being end of file; the
  // two interrupted ones make six.
  EXPECT_EQ(log.lines("read fd=" + std::to_string(in)).size(), 6u); // 2 failed
  close(in);
  close(out);
  EXPECT_EQ(contents_of(dir / "dst"), "some data");
}
