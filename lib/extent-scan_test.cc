/*
 * Checks extent scanning against real file systems and against answers made up through the fault
 * injector, which reach merging, trimming and failure cases that are hard to get from a disk on
 * demand. Most reads go through read_batch, which copies a batch out and releases it, so that
 * results compare as plain values. A fake extent map must be in place before the read it answers.
 * The expected sizes rest on 72 extents per query.
 */
#include "extent-scan.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "mounted-fs.h"
#include "run-program.h"

// A comparable copy of an ExtentEntry, which has no equality of its own; the braced tables rely on
// the field order.
struct Extent {
  off_t offset;
  uint64_t length;
  uint32_t flags;
  bool operator==(const Extent &) const = default;
};

static std::ostream &operator<<(std::ostream &out, const Extent &e) {
  return out << "{" << e.offset << "," << e.length << "," << e.flags << "}";
}

// What one extent_scan_read gave.
struct Batch {
  bool ok;
  std::vector<Extent> extents;
  bool reached_end, first_query_failed;
};

// The entries are copied before the release frees them. The release follows a failed read as well,
// so both outcomes must end with a null pointer and a count of 0.
static Batch read_batch(ExtentScan *scan) {
  Batch b;
  b.ok = extent_scan_read(scan);
  if (b.ok)
    for (const ExtentEntry &e : extent_scan_batch(scan))
      b.extents.push_back({e.logical_offset, e.length, e.flags});
  b.reached_end = scan->reached_end;
  b.first_query_failed = scan->first_query_failed;
  extent_scan_release(scan);
  EXPECT_EQ(scan->extents, nullptr);
  EXPECT_EQ(scan->ei_count, 0u);
  return b;
}

// Writes one 4096-byte block of non-zero data at each block number in
// BLOCKS of a new file PATH of SIZE bytes; returns it open for reading.
static int sparse_file(const std::string &path,
                       const std::vector<off_t> &blocks, off_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0) << path;
  std::string data(4096, 'd');
  for (off_t b : blocks)
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), b * 4096), 4096);
  // Setting the size last leaves a hole behind the last block, or nothing but a hole when BLOCKS
  // is empty.
  EXPECT_EQ(ftruncate(fd, size), 0);
  return fd;
}

static const uint32_t LAST = FIEMAP_EXTENT_LAST;

TEST(ExtentScanRead, MapsTheDataOfASparseFileOnExt4) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  // Data written just now: the sync flag makes it show up as extents.
  int fd = sparse_file(fs / "f", {3, 10, 11}, 1 << 20);
  ExtentScan scan;
  extent_scan_begin(&scan, fd);
  EXPECT_EQ(scan.fiemap_flags, uint32_t{FIEMAP_FLAG_SYNC});
  Batch b = read_batch(&scan);
  EXPECT_TRUE(b.ok);
  ASSERT_EQ(b.extents.size(), 2u);
  EXPECT_EQ(b.extents[0].offset, 3 * 4096);
  EXPECT_EQ(b.extents[0].length, 4096u);
  // Only the last-extent bit is tested, since a real file system may set other flags too.
  EXPECT_EQ(b.extents[0].flags & LAST, 0u);
  EXPECT_EQ(b.extents[1].offset, 10 * 4096); // two touching blocks, one run
  EXPECT_EQ(b.extents[1].length, 8192u);
  EXPECT_EQ(b.extents[1].flags & LAST, LAST);
  EXPECT_TRUE(b.reached_end);
  EXPECT_FALSE(b.first_query_failed);
  close(fd);
}

// Covers an empty file and a megabyte of hole. The false result must not look like a failure:
// reached_end says the scan is complete, and first_query_failed stays clear.
TEST(ExtentScanRead, FileWithoutExtentsReachesTheEndAtOnce) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  for (off_t size : {off_t{0}, off_t{1} << 20}) {
    int fd = sparse_file(fs / "hole", {}, size);
    ExtentScan scan;
    extent_scan_begin(&scan, fd);
    Batch b = read_batch(&scan);
    EXPECT_FALSE(b.ok) << size;
    EXPECT_TRUE(b.reached_end) << size;
    EXPECT_FALSE(b.first_query_failed) << size;
    close(fd);
  }
}

// Nothing merges here, so each query fills a batch by itself: 200 extents give 72, 72 and 56. The
// offsets then show that none is lost or repeated where batches meet.
TEST(ExtentScanRead, ManyExtentsComeInBatchesThatJoinUp) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::vector<off_t> blocks;
  for (off_t i = 0; i < 200; i++)
    blocks.push_back(2 * i + 1); // every other block, so nothing touches
  int fd = sparse_file(fs / "f", blocks, 402 * 4096);
  ExtentScan scan;
  extent_scan_begin(&scan, fd);
  std::vector<Extent> all;
  std::vector<size_t> sizes;
  for (int reads = 0; reads < 10 && !scan.reached_end; reads++) {
    Batch b = read_batch(&scan);
    ASSERT_TRUE(b.ok);
    sizes.push_back(b.extents.size());
    all.insert(all.end(), b.extents.begin(), b.extents.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{72, 72, 56}));
  ASSERT_EQ(all.size(), 200u);
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].offset, blocks[i] * 4096) << i;
    EXPECT_EQ(all[i].length, 4096u) << i;
  }
  close(fd);
}

// tmpfs answers no extent map queries. With reached_end still false, a caller can tell this from a
// file without extents and look for the data another way.
TEST(ExtentScanRead, FileSystemWithoutExtentMapFailsTheFirstQuery) {
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS);
  int fd = sparse_file(fs / "f", {0, 5}, 1 << 20);
  ExtentScan scan;
  extent_scan_begin(&scan, fd);
  Batch b = read_batch(&scan);
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(b.first_query_failed);
  EXPECT_FALSE(b.reached_end);
  close(fd);
}

// Crafted kernel answers, through the fault injector.

struct CraftedCase {
  const char *name;
  const char *answers; // FENWOOD_FIEMAP text
  std::vector<Batch> batches;
};

// A Batch reads ok, extents, reached_end, first_query_failed. The last-extent bit does not hinder
// merging, and the run takes the flags of the last extent merged: 4096 + 4096 + 100 gives 8292
// with LAST. After an extent ending at 8192, one covering 4096 to 12288 is cut to 8192 to 12288,
// then merged or stored by its flags.
const CraftedCase crafted_cases[] = {
    {"touching extents of equal flags merge",
     "map\n0 4096 0\n4096 4096 0\n8192 100 1\n",
     {{true, {{0, 8292, LAST}}, true, false}}},
    {"different flags stay apart",
     "map\n0 4096 0x8\n4096 4096 0\n8192 100 1\n",
     {{true, {{0, 4096, 8}, {4096, 4196, LAST}}, true, false}}},
    {"a gap keeps extents apart",
     "map\n0 4096 0\n8192 4096 1\n",
     {{true, {{0, 4096, 0}, {8192, 4096, LAST}}, true, false}}},
    {"an overlapping extent is trimmed, then merged",
     "reply\n0 8192 0\n4096 8192 1\n",
     {{true, {{0, 12288, LAST}}, true, false}}},
    {"an overlapping extent is trimmed, then stored",
     "reply\n0 8192 0\n4096 8192 9\n",
     {{true, {{0, 8192, 0}, {8192, 4096, 9}}, true, false}}},
    {"an extent inside the covered part fails the first query",
     "reply\n0 8192 0\n4096 4096 1\n",
     {{false, {}, false, true}}},
    {"a first query that fails",
     "reply EOPNOTSUPP\n",
     {{false, {}, false, true}}},
    {"no extents at all", "reply\n", {{false, {}, true, false}}},
};

// The 4096-byte gap after each extent keeps them from merging; with LAST_FLAG, only the final line
// ends in 1.
static std::string separate_extents(int count, bool last_flag) {
  std::string text;
  for (int i = 0; i < count; i++)
    text += std::to_string(i * 8192) + " 4096 " +
            (last_flag && i == count - 1 ? "1" : "0") + "\n";
  return text;
}

// Runs one scan of FILE under ANSWERS. It reads once for each entry of EXPECTED, so the end of a
// scan shows only in reached_end, not by a further read.
static void expect_batches(const std::string &file, const std::string &answers,
                           const std::vector<Batch> &expected,
                           const char *name) {
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FakeExtentMap fake(file + ".map", answers);
  ExtentScan scan;
  extent_scan_begin(&scan, fd);
  for (size_t i = 0; i < expected.size(); i++) {
    Batch b = read_batch(&scan);
    const Batch &e = expected[i];
    EXPECT_EQ(b.ok, e.ok) << name << ", read " << i;
    EXPECT_EQ(b.extents, e.extents) << name << ", read " << i;
    EXPECT_EQ(b.reached_end, e.reached_end) << name << ", read " << i;
    EXPECT_EQ(b.first_query_failed, e.first_query_failed)
        << name << ", read " << i;
  }
  close(fd);
}

// The file stays empty, as the extents come from the answers alone. In the last case the second
// query starts at 71 * 8192 + 4096 = 585728, so an extent of 8192 bytes from 581632 keeps only its
// second half.
TEST(ExtentScanRead, HandlesCraftedKernelAnswers) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  close(fd);
  for (const CraftedCase &c : crafted_cases)
    expect_batches(dir / "f", c.answers, c.batches, c.name);

  // Exactly 72 entries without the last flag: the next read finds nothing
  // more and hands out an empty batch.
  std::vector<Extent> first;
  for (int i = 0; i < 72; i++)
    first.push_back({i * 8192, 4096, 0});
  expect_batches(dir / "f", "map\n" + separate_extents(72, false),
                 {{true, first, false, false}, {true, {}, true, false}},
                 "72 entries, then nothing");

  // A later query that fails or maps a covered extent again: nothing is
  // said about the file system, the copy must give up.
  std::string replies = "reply\n" + separate_extents(72, false);
  expect_batches(dir / "f", replies + "reply EIO\n",
                 {{true, first, false, false}, {false, {}, false, false}},
                 "a later query fails");
  expect_batches(dir / "f", replies + "reply\n0 4096 0\n",
                 {{true, first, false, false}, {false, {}, false, false}},
                 "a later query repeats a covered extent");

  // The next query's first extent reaches back before where it started.
  expect_batches(dir / "f",
                 replies + "reply\n" + std::to_string(71 * 8192) + " 8192 1\n",
                 {{true, first, false, false},
                  {true, {{71 * 8192 + 4096, 4096, LAST}}, true, false}},
                 "an extent before the start is trimmed to it");
}

// The run of ten leaves the first query short of 72 entries, which forces a second query within
// the same read; the log shows where each one started.
TEST(ExtentScanRead, BatchesCutBackPastOneQueryAndJoinUp) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Ten touching extents that merge into one run, then 190 apart.
  std::string map = "map\n";
  for (int k = 0; k < 10; k++)
    map += std::to_string(k * 4096) + " 4096 0\n";
  auto start_of = [](int j) { return off_t{81920} + 8192 * off_t{j}; };
  for (int j = 0; j < 190; j++)
    map +=
        std::to_string(start_of(j)) + " 4096 " + (j == 189 ? "1" : "0") + "\n";
  FakeExtentMap fake(dir / "map", map);
  FaultLog log(dir / "log", "ioctl");

  ExtentScan scan;
  extent_scan_begin(&scan, fd);
  Batch one = read_batch(&scan);
  Batch two = read_batch(&scan);
  EXPECT_TRUE(one.ok);
  EXPECT_TRUE(two.ok);
  EXPECT_FALSE(one.reached_end);
  EXPECT_TRUE(two.reached_end);
  // The first read merged 72 kernel extents into 63 entries, asked again,
  // held 135 and gave back the last; the second read starts with it.
  ASSERT_EQ(one.extents.size(), 134u);
  ASSERT_EQ(two.extents.size(), 57u);
  EXPECT_EQ(one.extents[0], (Extent{0, 40960, 0}));
  for (int j = 0; j < 133; j++)
    EXPECT_EQ(one.extents[1 + j], (Extent{start_of(j), 4096, 0})) << j;
  // Extent 133, given back by the first read, must come first here, whole and not repeated.
  for (int j = 133; j < 190; j++)
    EXPECT_EQ(two.extents[j - 133],
              (Extent{start_of(j), 4096, j == 189 ? LAST : 0}))
        << j;

  // Each query starts where the last entry kept ends: 585728 after extent 61, the 72nd from the
  // kernel, then 1167360 after extent 132, because 133 was given back. The length runs from there
  // to the largest 64-bit value.
  std::vector<std::string> queries;
  for (off_t s : {off_t{0}, start_of(61) + 4096, start_of(132) + 4096})
    queries.push_back("ioctl fd=" + std::to_string(fd) +
                      " request=0xc020660b start=" + std::to_string(s) +
                      " length=" + std::to_string(~uint64_t(s)) +
                      " flags=1 extent_count=72");
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; i++)
    EXPECT_EQ(lines[i].substr(0, queries[i].size()), queries[i]) << lines[i];
  close(fd);
}

// The C library's assertion report, the line number left open.
static std::string assertion_report(const std::string &text) {
  std::string escaped;
  for (char c : text) {
    // The assertion texts hold parentheses, stars and plus signs, which the death test would
    // otherwise read as pattern operators.
    if (strchr("\\^$.|?*+()[]{}", c))
      escaped += '\\';
    escaped += c;
  }
  return "^fenwood_unit_tests: lib/extent-scan\\.cc:[0-9]+: "
         "extent_scan_read: Assertion `" +
         escaped + "' failed\\.\n$";
}

// Each death happens in a child process, so the scan here stays unread. In the first case one
// entry is held when the next query claims 4294967295 more, leaving room for 0. In the second the
// extent starts 4096 below 2^63, so 8192 bytes would pass the largest off_t.
TEST(ExtentScanReadDeathTest, BrokenKernelAnswersStopTheProgram) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct {
    const char *answers, *assertion;
  } cases[] = {
      {"reply\n0 4096 0\nreply mapped=4294967295\n",
       "scan->ei_count <= (4294967295U) - fiemap->fm_mapped_extents"},
      {"reply\n9223372036854771712 8192 1\n",
       "fm_extents[i].fe_logical <= ((off_t) (! (! ((off_t) 0 < (off_t) -1)) ? "
       "(off_t) -1 : ((((off_t) 1 << (sizeof (off_t) * 8 - 2)) - 1) * 2 + 1))) "
       "- fm_extents[i].fe_length"},
  };
  for (const auto &c : cases) {
    FakeExtentMap fake(dir / "map", c.answers);
    ExtentScan scan;
    extent_scan_begin(&scan, fd);
    EXPECT_DEATH((void)extent_scan_read(&scan), assertion_report(c.assertion))
        << c.answers;
  }
  // At the very end of the offset range an extent still fits.
  FakeExtentMap fake(dir / "map", "reply\n9223372036854771712 4095 1\n");
  ExtentScan scan;
  extent_scan_begin(&scan, fd);
  // The largest off_t less 4095 is exactly this extent's start, so the assertion holds with
  // equality.
  Batch b = read_batch(&scan);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.extents,
            (std::vector<Extent>{{9223372036854771712, 4095, LAST}}));
  close(fd);
}
