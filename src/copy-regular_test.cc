/*
 * Runs copy_regular_file, the buffer-size rules and the owner change on real files, on mounted
 * file systems and under injected system-call failures. A typical test shapes a source with
 * make_file or write_file, sets up CopyOptions, copies through copy_file, then compares the
 * result, the exact diagnostics, and the bytes, data runs, owner or mode of the destination. Fault
 * rules live in a narrow scope around the copy, because they would also hit the helpers that
 * prepare and inspect the same paths. The umask, its cached value and the environment belong to
 * the whole process, so tests that change them put them back before they end.
 */
#include "copy-regular.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "config.h"
#include "copy-attributes.h"
#include "copy-fixture.h"
#include "copy-options.h"
#include "fault-child.h"
#include "install-settings.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

// Typed as off_t so that products such as 10 * MiB are computed as file offsets and fit the run
// lists without narrowing.
static const off_t MiB = 1 << 20;

// Makes PATH a file of SIZE bytes that holds data only in RUNS (offset,
// length); the rest is a hole.  ZERO_RUNS are then written as zero bytes.
static void
make_file(const std::string &path, off_t size,
          const std::vector<std::pair<off_t, off_t>> &runs,
          const std::vector<std::pair<off_t, off_t>> &zero_runs = {}) {
  // O_TRUNC matters where one path is reused in a loop: blocks left by an earlier shape would lie
  // where this one wants a hole. A failed ASSERT returns from this helper alone and the caller
  // goes on, so callers check the shape they got.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // The size is set before anything is written, so the whole file starts as a hole and each write
  // below allocates just what it covers. With no runs at all the file stays one hole of SIZE
  // bytes.
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (auto [start, length] : runs) {
    std::string data(length, '\0');
    // The byte is chosen by its offset in the file, not in the run, so data copied to the wrong
    // place differs from what belongs there.
    for (off_t i = 0; i < length; i++)
      data[i] = data_byte(start + i);
    ASSERT_EQ(pwrite(fd, data.data(), length, start), length);
  }
  // Written last, so they overwrite data where a zero run lies inside a data run. They read back
  // like a hole but occupy blocks, a difference that shows in the data runs and not in the
  // contents.
  for (auto [start, length] : zero_runs) {
    std::string zeros(length, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), length, start), length);
  }
  ASSERT_EQ(close(fd), 0);
}

// The result of one captured copy. OK starts false, so a copy that was not reached counts as
// failed.
struct Outcome {
  bool ok = false;
  std::string out, err;
};

// copy_regular_file of SOURCE, examined now, to DEST, as the program
// "install", capturing both output streams.
static Outcome copy_file(const std::string &source, const std::string &dest,
                         bool dest_absent, const CopyOptions &options,
                         mode_t omitted_bits = 0) {
  Outcome r;
  struct stat st;
  // stat follows links, so a source that is a symbolic link is described by its target, which is
  // also the file that an open following links reaches; source_unchanged compares those two.
  if (stat(source.c_str(), &st) != 0) {
    // ADD_FAILURE and a return, since the ASSERT macros cannot be used in a function that returns
    // a value.
    ADD_FAILURE() << "cannot stat " << source;
    return r;
  }
  // The captures are nested, standard output inside standard error, so one call fills both
  // strings. No replacement and no open descriptor are passed: the source is opened by name and
  // the destination written in place.
  r.err = stderr_as("install", [&] {
    r.out = output_of(1, [&] {
      r.ok = copy_regular_file(source.c_str(), dest.c_str(), dest_absent,
                               &options, &st, omitted_bits);
    });
  });
  return r;
}

static const char *sparse_mode_name(SparseMode m) {
  return m == SPARSE_NEVER  ? "SPARSE_NEVER"
         : m == SPARSE_AUTO ? "SPARSE_AUTO"
                            : "SPARSE_ALWAYS";
}

// st_blocks counts units of 512 bytes, so fewer of them than the size needs means that some part
// is a hole. A dense file of 163840 bytes needs 320 units and is not sparse; a 1 MiB file without
// data has about none against 2048 and is. A file that cannot be examined answers false.
static bool looks_sparse(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_blocks < st.st_size / 512;
}

// Copies SRC to the new file DST with sparse mode MODE, expects success
// without a word and CONTENTS in the data runs RUNS, and removes DST again.
static void expect_sparse_copy(const std::string &src, const std::string &dst,
                               SparseMode mode, const std::string &contents,
                               const Runs &runs, const std::string &what) {
  CopyOptions o = install_options();
  o.sparse_mode = mode;
  // The destination is passed as absent, so it is created with O_EXCL and has to be gone before
  // each call.
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok) << what;
  EXPECT_EQ(r.err, "") << what;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of file data.
  EXPECT_TRUE(contents_of(dst) == contents) << what;
  EXPECT_EQ(data_runs(dst), runs) << what;
  // An ASSERT, because a destination left behind would make the next exclusive create fail with
  // EEXIST and blame the wrong mode.
  ASSERT_EQ(unlink(dst.c_str()), 0) << what;
}

// The bytes must be equal in all three modes; what tells the modes apart is where the destination
// has data on disk.
TEST(CopyRegularFile, SparseSourceKeepsItsDataAndHolesByMode) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  // 10 MiB with a 1 MiB hole in the middle, and 64 KiB of written zeros
  // that only SPARSE_ALWAYS turns into a hole.
  std::string src = fs / "src", dst = fs / "dst";
  // The hole runs from 4.5 MiB to 5.5 MiB, and the second data run fills the remaining 4.5 MiB up
  // to 10 MiB. The written zeros at 6 MiB lie inside that second run.
  const off_t size = 10 * MiB, hole = 4 * MiB + MiB / 2;
  make_file(src, size, {{0, hole}, {hole + MiB, size - hole - MiB}},
            {{6 * MiB, 65536}});
  ASSERT_TRUE(looks_sparse(src));
  // Runs holds pairs of start and end, while make_file takes start and length: the second run is
  // given there as size - hole - MiB long and here as ending at size.
  const Runs source_runs = {{0, hole}, {hole + MiB, size}};
  ASSERT_EQ(data_runs(src), source_runs);
  // SPARSE_NEVER fills the hole and leaves one run of 10 MiB. SPARSE_AUTO repeats the source's two
  // runs, written zeros included. SPARSE_ALWAYS cuts the second run at the zeros, into 5.5 to 6
  // MiB and 6 MiB + 64 KiB to 10 MiB.
  struct Case {
    SparseMode mode;
    Runs runs;
  } cases[] = {
      {SPARSE_NEVER, {{0, size}}},
      {SPARSE_AUTO, source_runs},
      {SPARSE_ALWAYS,
       {{0, hole}, {hole + MiB, 6 * MiB}, {6 * MiB + 65536, size}}},
  };
  std::string expected = contents_of(src);
  for (const Case &c : cases)
    ASSERT_NO_FATAL_FAILURE(expect_sparse_copy(
        src, dst, c.mode, expected, c.runs, sparse_mode_name(c.mode)));
}

// With no data run there is no write that could give the destination its length, so the size has
// to come from a step of its own.
TEST(CopyRegularFile, SourceThatIsAllHole) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src", dst = fs / "dst";
  make_file(src, MiB, {});
  ASSERT_TRUE(looks_sparse(src));
  struct Case {
    SparseMode mode;
    Runs runs;
  } cases[] = {
      {SPARSE_NEVER, {{0, MiB}}}, // the zeros are written
      {SPARSE_AUTO, {}},
      {SPARSE_ALWAYS, {}},
  };
  // The expected contents are a full MiB of zeros, so a destination left at length 0 fails even
  // though its empty run list would match.
  for (const Case &c : cases)
    ASSERT_NO_FATAL_FAILURE(expect_sparse_copy(src, dst, c.mode,
                                               std::string(MiB, '\0'), c.runs,
                                               sparse_mode_name(c.mode)));
}

TEST(CopyRegularFile, TrailingZerosBecomeAHoleWithSparseAlways) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  // Not sparse: every byte is written, the last 64 KiB as zeros.  Blocks of
  // 32 KiB are read, so the last two are skipped and the size is set after.
  std::string src = fs / "src", dst = fs / "dst";
  // Five blocks, 163840 bytes: three of data up to 98304, then two of zeros.
  const off_t size = 5 * 32768;
  make_file(src, size, {{0, 3 * 32768}}, {{3 * 32768, 2 * 32768}});
  // The source must have no hole: its zeros can then be found by looking at the bytes and not from
  // the file's layout.
  ASSERT_FALSE(looks_sparse(src));
  CopyOptions o = install_options();
  o.sparse_mode = SPARSE_ALWAYS;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  // The comparison covers the length too: the data ends at 98304, yet the file must still be
  // 163840 bytes long.
  EXPECT_TRUE(contents_of(dst) == contents_of(src));
  EXPECT_EQ(data_runs(dst), (Runs{{0, 3 * 32768}}));
  // The same source with SPARSE_AUTO is copied as it stands.
  ASSERT_EQ(unlink(dst.c_str()), 0);
  // The source does not look sparse, so SPARSE_AUTO makes no holes and the zero blocks are written
  // as data, giving a single run.
  o.sparse_mode = SPARSE_AUTO;
  EXPECT_TRUE(copy_file(src, dst, true, o).ok);
  EXPECT_EQ(data_runs(dst), (Runs{{0, size}}));
}

TEST(CopyRegularFile, WithoutAnExtentMapTheBlockCopyKeepsTheHoles) {
  // tmpfs keeps holes but cannot map extents: the first query fails and
  // the plain copy runs, silently, making holes of the zero blocks.
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 64);
  std::string src = fs / "src", dst = fs / "dst";
  // The hole's ends, 4.5 MiB and 5.5 MiB, are 144 and 176 blocks of 32 KiB. Blocks of that size
  // are thus either all data or all zeros, and skipping the zero ones gives back exactly the
  // source's hole.
  const off_t size = 10 * MiB, hole = 4 * MiB + MiB / 2;
  make_file(src, size, {{0, hole}, {hole + MiB, size - hole - MiB}});
  ASSERT_TRUE(looks_sparse(src));
  int fd = open(src.c_str(), O_RDONLY);
  // A request with room for no extents: fm_extent_count stays 0, so the kernel would just count
  // them. The character array is aligned as the structure it is used as.
  alignas(struct fiemap) char area[sizeof(struct fiemap)] = {};
  struct fiemap *map = reinterpret_cast<struct fiemap *>(area);
  map->fm_length = ~0ull;
  // The test rests on this query being refused. Were it answered, the copy could follow the map
  // and the fallback would go untested, so the premise is asserted.
  ASSERT_NE(ioctl(fd, FS_IOC_FIEMAP, map), 0) << "tmpfs answers FIEMAP now";
  close(fd);
  Outcome r = copy_file(src, dst, true, install_options());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contents_of(dst) == contents_of(src));
  EXPECT_EQ(data_runs(dst), (Runs{{0, hole}, {hole + MiB, size}}));
}

// The source stays the same while the map reported for it changes, which shows whether the copy
// goes by the map or by the file's real layout.
TEST(CopyRegularFile, CopiesWhatTheExtentMapNames) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src", dst = fs / "dst";
  const off_t size = 4 * MiB;
  make_file(src, size, {{0, 65536}, {2 * MiB, 65536}});
  ASSERT_TRUE(looks_sparse(src));
  std::string head(65536, '\0'), tail(65536, '\0');
  // Rebuilds the bytes that make_file wrote, the second run by its offsets from 2 MiB on.
  for (off_t i = 0; i < 65536; i++) {
    head[i] = data_byte(i);
    tail[i] = data_byte(2 * MiB + i);
  }
  // What the destination holds with both runs copied, or the first alone.
  const std::string both_runs = head + std::string(2 * MiB - 65536, '\0') +
                                tail +
                                std::string(size - 2 * MiB - 65536, '\0');
  // As long as the source: a run missing from the map reads as zeros and does not shorten the
  // copy.
  const std::string first_run = head + std::string(size - 65536, '\0');
  // The first two numbers of a map line are a run's offset and length in bytes. 2097152 is 2 MiB,
  // the source's second run; 8388608 is 8 MiB, beyond the 4 MiB file, so that run must add neither
  // data nor length. The run lists again hold start and end.
  struct Case {
    const char *what, *map;
    SparseMode mode;
    std::string contents; // the destination's
    Runs runs;
  } cases[] = {
      // The map is believed: a run it leaves out is not read.
      {"first run only",
       "map\n0 65536 1\n",
       SPARSE_AUTO,
       first_run,
       {{0, 65536}}},
      {"both runs, in two replies",
       "reply\n0 65536 0\nreply\n2097152 65536 1\n",
       SPARSE_AUTO,
       both_runs,
       {{0, 65536}, {2 * MiB, 2 * MiB + 65536}}},
      {"both runs, gaps written",
       "map\n0 65536 0\n2097152 65536 1\n",
       SPARSE_NEVER,
       both_runs,
       {{0, size}}},
      // Blocks kept past the end of the file are no data of it.
      {"a run past the end",
       "map\n0 65536 0\n8388608 65536 1\n",
       SPARSE_NEVER,
       first_run,
       {{0, size}}},
      {"a run past the end, holes",
       "map\n0 65536 0\n8388608 65536 1\n",
       SPARSE_AUTO,
       first_run,
       {{0, 65536}}},
      // The kernel cannot map this file: a block copy, without a word.
      {"no map",
       "reply EOPNOTSUPP\n",
       SPARSE_AUTO,
       both_runs,
       {{0, 65536}, {2 * MiB, 2 * MiB + 65536}}},
  };
  for (const Case &c : cases) {
    // Local to the loop body, so each case works with its own map. It is tied to the path of the
    // source.
    FakeExtentMap map(fs / "map", c.map, "/src");
    ASSERT_NO_FATAL_FAILURE(
        expect_sparse_copy(src, dst, c.mode, c.contents, c.runs, c.what));
  }
}

// When the first query fails nothing has been copied and a block copy can still take over. Here
// the first reply has already delivered a run when the second fails, and the copy must fail too.
TEST(CopyRegularFile, ExtentMapFailingAfterTheFirstQueryFailsTheCopy) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  make_file(src, 4 * MiB, {{0, 65536}, {2 * MiB, 65536}});
  // The test needs a source with a hole, since a dense one would not lead the copy to the extent
  // map.
  if (!looks_sparse(src))
    GTEST_SKIP() << "the scratch file system keeps no holes";
  FakeExtentMap map(dir / "map", "reply\n0 65536 0\nreply EIO\n", "/src");
  FaultRules rules(refuse_clones); // a clone would query no extent map
  Outcome r = copy_file(src, dst, true, install_options());
  EXPECT_FALSE(r.ok);
  // This diagnostic carries the source's plain name, without the quoting that q() gives in the
  // other messages.
  EXPECT_EQ(r.err, "install: " + src +
                       ": failed to get extents info: Input/output "
                       "error\n");
}

TEST(CopyRegularFile, ReadsInBlocksOfTheChosenSize) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, std::string(100000, 'x'));
  struct stat st;
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  // The source's status stands for the destination's as well: the destination does not exist yet,
  // but will be made in the same directory. The size is computed and not written as a constant
  // because it depends on the scratch file system.
  size_t expected = plain_copy_buffer_size(&st, &st, 4096);
  FaultLog log(dir / "log", "read");
  // Without sharing allowed, nothing but the buffer moves the data.
  CopyOptions o = install_options();
  o.reflink_mode = REFLINK_NEVER;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  std::vector<std::string> reads = log.lines("read");
  // Fatal, because the next check reads the first element.
  ASSERT_FALSE(reads.empty());
  // The blanks on both sides make the whole number match: 32768 would otherwise also be found in
  // 327680.
  EXPECT_NE(reads[0].find(" count=" + std::to_string(expected) + " "),
            std::string::npos)
      << reads[0];
  EXPECT_EQ(contents_of(dst), std::string(100000, 'x'));
}

// Builds a status by hand with just the type, block size and length filled in, so block sizes can
// be tried that no mounted file system need report.
static struct stat status_of(mode_t type, blksize_t block_size, off_t size) {
  struct stat st = {};
  st.st_mode = type | 0644;
  st.st_blksize = block_size;
  st.st_size = size;
  return st;
}

TEST(PlainCopyBufferSize, FollowsBothBlockSizes) {
  // 1 TiB, far more than any buffer here, so the rule for small sources stays out of the cases
  // that use it.
  const off_t big = off_t{1} << 40;
  // 98304 is 3 * 32768 and 65536 is 2 * 32768, so their least common multiple is 6 * 32768 =
  // 196608. 163841 is odd, so with 536870912 the multiple is the full product, about 8.8e13. The
  // fallback is then 3277 * 163841 = 536906957, the first multiple of the source's size to reach
  // the destination's block; 3276 times gives 536743116, too little. A fifo's length says nothing
  // about the data to come, so a small one does not shorten the buffer.
  struct Case {
    const char *what;
    struct stat source, dest;
    size_t size;
  } cases[] = {
      {"4096 counts as 32768", status_of(S_IFREG, 4096, big),
       status_of(S_IFREG, 65536, big), 65536},
      {"both small", status_of(S_IFREG, 4096, big),
       status_of(S_IFREG, 4096, big), 32768},
      {"larger than 512 MiB counts as 32768", status_of(S_IFREG, 1 << 30, big),
       status_of(S_IFREG, 65536, big), 65536},
      {"least common multiple", status_of(S_IFREG, 3 * 32768, big),
       status_of(S_IFREG, 65536, big), 196608},
      {"512 MiB", status_of(S_IFREG, 536870912, big),
       status_of(S_IFREG, 32768, big), 536870912},
      // The multiple does not fit: the source's size, raised to cover the
      // destination's block.
      {"no common multiple", status_of(S_IFREG, 163841, big),
       status_of(S_IFREG, 536870912, big), 3277u * 163841u},
      // A small regular source is read whole in one block.
      {"small source", status_of(S_IFREG, 163841, 1000),
       status_of(S_IFREG, 536870912, big), 163841},
      {"small fifo", status_of(S_IFIFO, 163841, 1000),
       status_of(S_IFREG, 536870912, big), 3277u * 163841u},
  };
  for (const Case &c : cases)
    EXPECT_EQ(plain_copy_buffer_size(&c.source, &c.dest, 4096), c.size)
        << c.what;
}

TEST(BufferSizeLcm, ZeroMeansAbsentAndOverflowFallsBack) {
  // A zero operand leaves the other one, cut to the limit: 65536 becomes 40000. Two zeros give
  // 8192. 4096 and 6144 meet at 12288. 98304 and 65536 would meet at 196608, above the limit of
  // 100000, so the first operand is returned. 65537 * 65539 is 4295229443, which in 32 bits wraps
  // to 262147; that would pass the limit check, so the overflow has to be noticed by itself.
  struct Case {
    size_t a, b, limit, result;
  } cases[] = {
      {0, 0, 1 << 20, 8192},
      {0, 65536, 1 << 20, 65536},
      {0, 65536, 40000, 40000},
      {65536, 0, 1 << 20, 65536},
      {65536, 0, 40000, 40000},
      {4096, 6144, 1 << 20, 12288},
      {32768, 98304, 1 << 20, 98304},
      {98304, 65536, 100000, 98304},
      // The 32-bit product overflows and wraps below the limit.
      {65537, 65539, 2147479548, 65537},
  };
  for (const Case &c : cases)
    EXPECT_EQ(buffer_size_lcm(c.a, c.b, c.limit), c.result)
        << c.a << " " << c.b << " " << c.limit;
}

TEST(IoBlockSize, KeepsOnlySensibleSizes) {
  // Both ends of the accepted range, 32768 and 536870912, are tried together with the value just
  // outside them. Anything outside counts as 32768, including a reported size of 0.
  struct Case {
    blksize_t reported;
    size_t used;
  } cases[] = {{0, 32768},
               {512, 32768},
               {4096, 32768},
               {32767, 32768},
               {32768, 32768},
               {65536, 65536},
               {536870912, 536870912},
               {536870913, 32768}};
  for (const Case &c : cases) {
    struct stat st = status_of(S_IFREG, c.reported, 0);
    EXPECT_EQ(io_block_size(&st), c.used) << c.reported;
  }
}

static const char *reflink_name(ReflinkMode m) {
  return m == REFLINK_NEVER  ? "REFLINK_NEVER"
         : m == REFLINK_AUTO ? "REFLINK_AUTO"
                             : "REFLINK_ALWAYS";
}

// A cloned file and a copied one have the same bytes, so the modes are told apart by whether the
// destination's extents are shared.
TEST(CopyRegularFile, ClonesOnAFileSystemThatSharesExtents) {
  MOUNT_OR_SKIP(fs, MOUNT_BTRFS_IMAGE);
  std::string src = fs / "src", dst = fs / "dst";
  make_file(src, 3 * MiB, {{0, 3 * MiB}});
  for (ReflinkMode mode : {REFLINK_AUTO, REFLINK_ALWAYS, REFLINK_NEVER}) {
    CopyOptions o = install_options();
    o.reflink_mode = mode;
    Outcome r = copy_file(src, dst, true, o);
    EXPECT_TRUE(r.ok) << reflink_name(mode);
    EXPECT_EQ(r.err, "") << reflink_name(mode);
    EXPECT_TRUE(contents_of(dst) == contents_of(src)) << reflink_name(mode);
    auto [extents, shared] = shared_extents(dst);
    // Without this check a destination with no extents would pass the REFLINK_ALWAYS comparison as
    // 0 of 0 shared.
    EXPECT_GT(extents, 0) << reflink_name(mode);
    // The clone covers the whole file, so every extent must be shared, while REFLINK_NEVER must
    // leave none.
    EXPECT_EQ(shared, mode == REFLINK_NEVER ? 0 : extents)
        << reflink_name(mode);
    ASSERT_EQ(unlink(dst.c_str()), 0);
  }
}

// On ext4 the clone is refused. REFLINK_AUTO goes on to copy the data without a word;
// REFLINK_ALWAYS makes the refusal the copy's failure.
TEST(CopyRegularFile, CloningWhereExtentsCannotBeShared) {
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src", dst = fs / "dst";
  make_file(src, MiB, {{0, MiB}});
  CopyOptions o = install_options();
  o.reflink_mode = REFLINK_AUTO;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contents_of(dst) == contents_of(src));
  ASSERT_EQ(unlink(dst.c_str()), 0);

  o.reflink_mode = REFLINK_ALWAYS;
  r = copy_file(src, dst, true, o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, "install: failed to clone " + q(dst) + " from " + q(src) +
                       ": Operation not supported\n");
  // The destination is opened before the clone is tried, and a failed copy in place closes it
  // without removing it, so an empty file remains.
  EXPECT_EQ(contents_of(dst), ""); // created, but nothing written
}

// One injected failure: the shape of source and the modes that lead the copy to the failing call,
// and what it must then print and return. Rows about reading, writing or seeking use
// REFLINK_NEVER, since a successful clone would move the data without any of these calls.
struct FailureCase {
  const char *what;
  const char *rules; // FENWOOD_FAULTS; SRC and DST are the files' names
  enum { PLAIN, SPARSE, LEADING_HOLE, ALL_HOLE } source;
  SparseMode mode;
  ReflinkMode reflink;
  std::string message; // with SRC and DST for the quoted names
  bool result;
  bool closes = true; // a failing close is made to keep its descriptor
};

static std::string replace_all(std::string text, const std::string &from,
                               const std::string &to) {
  // The search goes on behind the inserted text, so a replacement that itself contains FROM is not
  // replaced again and the loop ends.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(CopyRegularFile, EachFailingStepGivesItsDiagnostic) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  // The number in a rule says which matching call fails, so the shape must bring the wanted step
  // there first. With LEADING_HOLE and SPARSE_NEVER the first write is the zeros before the run at
  // 2 MiB. With ALL_HOLE it is the zeros up to the file's end. With PLAIN and SPARSE_ALWAYS the
  // first seek in the destination is the skip over the third block. The forced mode needs two
  // rules, for the access-list call and for fchmod.
  const FailureCase cases[] = {
      {"open source", "open:1:EACCES:path=/src", FailureCase::PLAIN,
       SPARSE_AUTO, REFLINK_NEVER,
       "install: cannot open SRC for reading: Permission denied\n", false},
      {"fstat source", "fstat:1:EIO:path=/src", FailureCase::PLAIN, SPARSE_AUTO,
       REFLINK_NEVER, "install: cannot fstat SRC: Input/output error\n", false},
      {"create destination", "open:1:ENOSPC:path=/dst", FailureCase::PLAIN,
       SPARSE_AUTO, REFLINK_NEVER,
       "install: cannot create regular file DST: No space left on device\n",
       false},
      {"fstat destination", "fstat:1:EIO:path=/dst", FailureCase::PLAIN,
       SPARSE_AUTO, REFLINK_NEVER,
       "install: cannot fstat DST: Input/output error\n", false},
      {"clone", "ioctl:1:EXDEV:request=0x40049409", FailureCase::PLAIN,
       SPARSE_AUTO, REFLINK_ALWAYS,
       "install: failed to clone DST from SRC: Invalid cross-device link\n",
       false},
      {"clone, auto", "ioctl:1:EXDEV:request=0x40049409", FailureCase::PLAIN,
       SPARSE_AUTO, REFLINK_AUTO, "", true},
      {"read", "read:1:EIO:path=/src", FailureCase::PLAIN, SPARSE_AUTO,
       REFLINK_NEVER, "install: reading SRC: Input/output error\n", false},
      {"read in an extent", "read:2:EIO:path=/src", FailureCase::SPARSE,
       SPARSE_AUTO, REFLINK_NEVER, "install: reading SRC: Input/output error\n",
       false},
      {"write", "write:1:ENOSPC:path=/dst", FailureCase::PLAIN, SPARSE_AUTO,
       REFLINK_NEVER, "install: writing DST: No space left on device\n", false},
      {"write in an extent", "write:1:ENOSPC:path=/dst", FailureCase::SPARSE,
       SPARSE_AUTO, REFLINK_NEVER,
       "install: writing DST: No space left on device\n", false},
      {"seek source", "lseek:1:EIO:path=/src", FailureCase::SPARSE, SPARSE_AUTO,
       REFLINK_NEVER, "install: cannot lseek SRC: Input/output error\n", false},
      {"seek destination", "lseek:1:EIO:path=/dst", FailureCase::SPARSE,
       SPARSE_AUTO, REFLINK_NEVER,
       "install: cannot lseek DST: Input/output error\n", false},
      {"seek over a zero block", "lseek:1:EIO:path=/dst", FailureCase::PLAIN,
       SPARSE_ALWAYS, REFLINK_NEVER,
       "install: cannot lseek DST: Input/output error\n", false},
      {"zeros of a gap", "write:1:ENOSPC:path=/dst", FailureCase::LEADING_HOLE,
       SPARSE_NEVER, REFLINK_NEVER,
       "install: " + std::string("DST_PLAIN") +
           ": write failed: No space left on device\n",
       false},
      {"size after the extents", "ftruncate:1:EFBIG:path=/dst",
       FailureCase::ALL_HOLE, SPARSE_AUTO, REFLINK_NEVER,
       "install: failed to extend DST: File too large\n", false},
      {"zeros after the extents", "write:1:ENOSPC:path=/dst",
       FailureCase::ALL_HOLE, SPARSE_NEVER, REFLINK_NEVER,
       "install: failed to extend DST: No space left on device\n", false},
      {"size after a last hole", "ftruncate:1:EFBIG:path=/dst",
       FailureCase::PLAIN, SPARSE_ALWAYS, REFLINK_NEVER,
       "install: failed to extend DST: File too large\n", false},
      {"forced mode", "fchmod:1:EPERM:path=/dst;acl_set_fd:1:EPERM:path=/dst",
       FailureCase::PLAIN, SPARSE_AUTO, REFLINK_NEVER,
       "install: setting permissions for DST: Operation not permitted\n",
       false},
      {"close destination", "close:1:EIO:path=/dst", FailureCase::PLAIN,
       SPARSE_AUTO, REFLINK_NEVER, "install: closing DST: Input/output error\n",
       false, false},
      {"close source", "close:1:EIO:path=/src", FailureCase::PLAIN, SPARSE_AUTO,
       REFLINK_NEVER, "install: closing SRC: Input/output error\n", false,
       false},
  };
  std::string src = fs / "src", dst = fs / "dst";
  for (const FailureCase &c : cases) {
    // PLAIN ends in 64 KiB of zeros, for the holes of SPARSE_ALWAYS.
    switch (c.source) {
    case FailureCase::PLAIN:
      // Four blocks of 32 KiB, the last two written as zeros, so the file has no hole of its own.
      make_file(src, 4 * 32768, {{0, 2 * 32768}}, {{2 * 32768, 2 * 32768}});
      break;
    case FailureCase::SPARSE:
      make_file(src, 4 * MiB, {{0, 65536}, {2 * MiB, 65536}});
      break;
    case FailureCase::LEADING_HOLE:
      // The gap comes before the data, so filling or skipping it is the first thing the copy does
      // to the destination.
      make_file(src, 4 * MiB, {{2 * MiB, 65536}});
      break;
    case FailureCase::ALL_HOLE:
      make_file(src, MiB, {});
      break;
    }
    // The shape decides which path the copy takes; if it did not come out as intended, the rule
    // would hit another call or none.
    ASSERT_EQ(looks_sparse(src), c.source != FailureCase::PLAIN) << c.what;
    CopyOptions o = install_options();
    o.sparse_mode = c.mode;
    o.reflink_mode = c.reflink;
    // Counted before the copy, to show that the error paths close both descriptors.
    int descriptors = count_open_fds();
    Outcome r;
    {
      // The rules end with this block: the next make_file opens and writes the same paths and
      // would otherwise meet a rule that has not fired yet.
      FaultRules rules(c.rules);
      r = copy_file(src, dst, true, o);
    }
    EXPECT_EQ(r.ok, c.result) << c.what;
    // DST_PLAIN has to be replaced first. It begins with DST, so the general replacement would
    // turn it into the quoted name followed by _PLAIN.
    std::string expected = replace_all(c.message, "DST_PLAIN", dst);
    expected = replace_all(expected, "SRC", q(src));
    expected = replace_all(expected, "DST", q(dst));
    EXPECT_EQ(r.err, expected) << c.what;
    if (c.closes) {
      EXPECT_EQ(count_open_fds(), descriptors) << c.what;
    }
    // The result is not checked, because cases that fail before the destination is created leave
    // nothing to remove.
    unlink(dst.c_str());
  }
}

TEST(CopyRegularFile, TimesAreGivenAndTheirFailureCountsOnlyWhenAsked) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "data");
  // The two times differ in both seconds and nanoseconds, so swapped times or lost fractions show.
  const struct timespec times[2] = {{1000000000, 123456789},
                                    {1100000000, 987654321}};
  // The copy gives the times from the status taken before it reads the source, so an access time
  // moved by its own reading does not reach the destination.
  ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  CopyOptions o = install_options();
  o.copy_times = true;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  struct stat st;
  // Examined before anything reads the destination, since reading could move its access time.
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);

  // The diagnostic is the same in both rounds; the option decides just whether it also makes the
  // copy fail.
  for (bool fail : {false, true}) {
    ASSERT_EQ(unlink(dst.c_str()), 0);
    o.fail_on_preserve_error = fail;
    // Both calls are refused from the first one on, so neither way of setting the times gets
    // through.
    FaultRules rules("futimens:1+:EPERM;utimensat:1+:EPERM");
    r = copy_file(src, dst, true, o);
    EXPECT_EQ(r.ok, !fail) << fail;
    EXPECT_EQ(r.err, "install: preserving times for " + q(dst) +
                         ": Operation not permitted\n")
        << fail;
    // The data is in place in both rounds: attributes come after it, and a failure there does not
    // take the file back.
    EXPECT_EQ(contents_of(dst), "data") << fail;
  }
}

TEST(CopyRegularFile, SourceReplacedSinceItWasExamined) {
  ScratchDir dir;
  std::string src = dir / "src", other = dir / "other", dst = dir / "dst";
  write_file(src, "examined");
  write_file(other, "replacement");
  struct stat st;
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  // Both files existed at once, so their inode numbers differ for certain. Deleting the source and
  // writing it anew could hand out the same number again and hide the exchange.
  ASSERT_EQ(rename(other.c_str(), src.c_str()), 0);
  CopyOptions o = install_options();
  // Starts as true, so the check below can pass only if the copy ran and returned false.
  bool ok = true;
  std::string err = stderr_as("install", [&] {
    ok = copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 0);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "install: skipping file " + q(src) +
                     ", as it was replaced while being copied\n");
  struct stat dst_st;
  // The identity check comes before the destination is opened, so a replaced source leaves no
  // trace there.
  EXPECT_NE(lstat(dst.c_str(), &dst_st), 0); // not even created
}

// Given the descriptor the source was examined through, the copy reads
// that very file, whatever its name has come to mean, and closes it.
TEST(CopyRegularFile, ReadsTheSourceItWasGivenOpen) {
  ScratchDir dir;
  std::string src = dir / "src", other = dir / "other";
  write_file(src, "examined");
  write_file(other, "replacement");
  CopyOptions o = install_options();
  for (bool gone : {false, true}) {
    std::string dst = dir / (gone ? "dst-gone" : "dst-replaced");
    // The same flags as open_source_examined uses. The status is then taken from this descriptor,
    // as copy_regular_file requires of a source passed open.
    int fd = open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // First round: the name leads to another file, and reopening it would find "replacement".
    // Second round: the name is gone, and reopening it would fail.
    if (gone)
      ASSERT_EQ(unlink(src.c_str()), 0);
    else
      ASSERT_EQ(rename(other.c_str(), src.c_str()), 0);
    bool ok = false;
    std::string err = stderr_as("install", [&] {
      ok = copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 0,
                             nullptr, fd);
    });
    EXPECT_TRUE(ok) << dst;
    EXPECT_EQ(err, "") << dst;
    EXPECT_EQ(contents_of(dst), "examined") << dst;
    // copy_regular_file takes over the descriptor, so afterwards its number must no longer be open
    // here.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << dst << ": the source was left open";
    if (!gone) {
      // Puts the replacement back under its own name and writes a new source, so the second round
      // starts as the first did.
      ASSERT_EQ(rename(src.c_str(), other.c_str()), 0);
      write_file(src, "examined");
    }
  }
}

TEST(CopyRegularFile, SourceGoneSinceItWasExamined) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "examined");
  struct stat st;
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  ASSERT_EQ(unlink(src.c_str()), 0);
  CopyOptions o = install_options();
  bool ok = true;
  // Opening by name is the first step of the copy, so the missing file is reported there.
  std::string err = stderr_as("install", [&] {
    ok = copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 0);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "install: cannot open " + q(src) +
                     " for reading: No such file or directory\n");
}

// The destination is passed as absent although some of these names exist, which is the state when
// a name appears between the caller's examination and the create.
TEST(CopyRegularFile, NamesThatAppearedBeforeTheExclusiveCreate) {
  ScratchDir dir;
  std::string src = dir / "src";
  write_file(src, "data");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "taken", "old");
  ASSERT_EQ(symlink("target", (dir / "dangling").c_str()), 0);
  // The first two both meet EEXIST from the exclusive create, and lstat then separates the link
  // from the ordinary file. The last two end in a slash and are reported as "Not a directory",
  // whether or not the directory exists.
  struct Case {
    const char *what, *dest;
    bool follow;
    std::string message; // DST for the quoted destination
  } cases[] = {
      {"an existing file", "taken", false,
       "install: cannot create regular file DST: File exists\n"},
      {"a dangling link", "dangling", false,
       "install: not writing through dangling symlink DST\n"},
      {"a name ending in a slash", "new/", false,
       "install: cannot create regular file DST: Not a directory\n"},
      {"an existing directory with a slash", "sub/", false,
       "install: cannot create regular file DST: Not a directory\n"},
  };
  for (const Case &c : cases) {
    CopyOptions o = install_options();
    o.follow_dangling_dest = c.follow;
    Outcome r = copy_file(src, dir / c.dest, true, o);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.err, replace_all(c.message, "DST", q(dir / c.dest))) << c.what;
  }
  // O_EXCL fails before the file is opened, so its old contents survive.
  EXPECT_EQ(contents_of(dir / "taken"), "old");
  struct stat st;
  // The refusal must also not have created the file that the link points to.
  EXPECT_NE(lstat((dir / "target").c_str(), &st), 0);

  // Allowed, the link's target is created.
  CopyOptions o = install_options();
  // After the exclusive create has failed on the link, the file is opened again without O_EXCL,
  // which follows the link and creates its target.
  o.follow_dangling_dest = true;
  Outcome r = copy_file(src, dir / "dangling", true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dir / "target"), "data");
  ASSERT_EQ(lstat((dir / "dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(CopyRegularFile, ExistingDestinationIsEmptiedAndRewritten) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "new");
  // Longer than the new data, so that without truncation the rest of the old contents would stay
  // behind it.
  write_file(dst, "much longer old contents");
  ASSERT_EQ(chmod(dst.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(dst.c_str(), &before), 0);
  CopyOptions o = install_options();
  // With no forced mode and no permissions to copy, an opened file keeps its bits: nothing was
  // withheld at a creation, so nothing is given back.
  o.use_forced_mode = false;
  Outcome r = copy_file(src, dst, false, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents_of(dst), "new");
  struct stat after;
  ASSERT_EQ(stat(dst.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino); // the same file
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  // Without contents the file is emptied and receives no data.
  o.copy_contents = false;
  r = copy_file(src, dst, false, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(contents_of(dst), "");
  ASSERT_EQ(unlink(dst.c_str()), 0);
  r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(contents_of(dst), "");
}

TEST(CopyRegularFile, UnopenableDestinationIsRemovedWhenAsked) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "new");
  // The rule refuses just the first open of the destination, so once the old file is removed the
  // create that follows succeeds. Without the removal option, or when the removal fails, the old
  // contents must be untouched.
  struct Case {
    const char *what, *rules;
    bool remove, verbose;
    bool ok;
    std::string out, err; // DST for the quoted destination
    const char *contents;
  } cases[] = {
      {"not asked", "open:1:EACCES:path=/dst", false, false, false, "",
       "install: cannot create regular file DST: Permission denied\n", "old"},
      {"removed", "open:1:EACCES:path=/dst", true, false, true, "", "", "new"},
      {"removed, verbose", "open:1:EACCES:path=/dst", true, true, true,
       "removed DST\n", "", "new"},
      {"removal fails", "open:1:EACCES:path=/dst;unlink:1:EPERM:path=/dst",
       true, true, false, "",
       "install: cannot remove DST: Operation not permitted\n", "old"},
  };
  for (const Case &c : cases) {
    write_file(dst, "old");
    CopyOptions o = install_options();
    o.remove_dest_on_open_failure = c.remove;
    o.verbose = c.verbose;
    Outcome r;
    {
      // Limited to the copy, because write_file and contents_of open the same path.
      FaultRules rules(c.rules);
      r = copy_file(src, dst, false, o);
    }
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.out, replace_all(c.out, "DST", q(dst))) << c.what;
    EXPECT_EQ(r.err, replace_all(c.err, "DST", q(dst))) << c.what;
    EXPECT_EQ(contents_of(dst), c.contents) << c.what;
  }
}

// A fifo as source holds the copy in the middle of its data, so the destination's mode can be
// watched while the file is being written.
TEST(CopyRegularFile, ForcedModeFileIsNeverOpenToOthers) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  ASSERT_EQ(mkfifo(src.c_str(), 0666), 0);
  // mkfifo is subject to the umask, so chmod makes the bits exactly 0666. A destination created
  // with the source's bits would then stand out clearly.
  ASSERT_EQ(chmod(src.c_str(), 0666), 0);
  struct stat st;
  ASSERT_EQ(stat(src.c_str(), &st), 0);
  // With a mask of 0 nothing but the requested mode keeps others out; an ordinary mask could hide
  // a creation mode that is too wide.
  mode_t saved_mask = umask(0); // as install runs
  CopyOptions o = install_options();
  // Atomic because it is read while the thread runs. OK is a plain bool and is read only after the
  // join.
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread copier([&] {
    ok = copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 0);
    done = true;
  });
  // The copy blocks in its first read until data comes; every mode that
  // the destination shows meanwhile is recorded.
  int writer = open(src.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "first ", 6), 6);
  std::vector<mode_t> modes;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct stat d;
    if (stat(dst.c_str(), &d) == 0) {
      // A mode is recorded only when it differs from the last one seen, so a single entry at the
      // end means that the watch saw no change.
      if (modes.empty() || modes.back() != (d.st_mode & 07777))
        modes.push_back(d.st_mode & 07777);
      // Six bytes is the length of "first ": the destination exists, holds data and is not
      // finished.
      if (d.st_size == 6)
        break; // the data is being written; the copy waits for more
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Gives up after some 20 seconds, so a copy that writes nothing fails the test and does not
    // hang it.
    if (now.tv_sec - start.tv_sec > 20)
      break;
  }
  // The writer is still open, so the copy cannot have seen the end of its input.
  EXPECT_FALSE(done);
  ASSERT_EQ(write(writer, "second", 6), 6);
  // Closing the last writer gives the copy its end of file; without that the join would wait
  // forever.
  ASSERT_EQ(close(writer), 0);
  copier.join();
  // The mask belongs to the whole process, so it is restored after the copying thread has ended
  // and not before.
  umask(saved_mask);
  EXPECT_TRUE(ok);
  struct stat d;
  ASSERT_EQ(stat(dst.c_str(), &d), 0);
  if (modes.back() != (d.st_mode & 07777))
    modes.push_back(d.st_mode & 07777);
  EXPECT_EQ(modes, std::vector<mode_t>{0600}); // created and left as 0600
  EXPECT_TRUE(S_ISREG(d.st_mode));
  EXPECT_EQ(contents_of(dst), "first second");
}

// The source's 0754 with 077 withheld is created as 0700. Under a mask of 022 the withheld bits
// still leave 077 & ~022 = 055, so the source's full mode is given at the end. Under 077 nothing
// is left and the file stays 0700.
TEST(CopyRegularFile, WithheldBitsReturnUnlessTheMaskWithholdsThem) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "data");
  ASSERT_EQ(chmod(src.c_str(), 0754), 0);
  CopyOptions o = install_options();
  o.use_forced_mode = false;
  mode_t saved_mask = umask(022);
  // The mask is read once per process: a child that reads it first reads
  // it as 022, and the bits it does not withhold come back.
  ChildOutput child = run_in_child(ChildStart{}, [&](int) {
    // The child inherits the parent's memory, including a mask that was read earlier, so the
    // cached value is dropped before the copy asks for it.
    forget_cached_umask(); // whatever this test process has read before
    struct stat st, dst_st;
    bool ok = stat(src.c_str(), &st) == 0 &&
              copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 077) &&
              stat(dst.c_str(), &dst_st) == 0 &&
              (dst_st.st_mode & 07777) == 0754;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(child.status, 0) << "the child's copy did not end with mode 0754";

  // Here it is read as 077, which would have withheld all of them.
  ASSERT_EQ(unlink(dst.c_str()), 0);
  // Dropped before the mask is changed, so that the copy's own reading finds 077.
  forget_cached_umask();
  umask(077);
  Outcome r = copy_file(src, dst, true, o, 077);
  EXPECT_TRUE(r.ok);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The mask is changed again after the copy to show that cached_umask still answers with the
  // value it read first.
  umask(022);
  EXPECT_EQ(cached_umask(), 077u);
  umask(saved_mask);
  forget_cached_umask(); // the cases that follow read the mask of the process
}

TEST(CopyRegularFile, PermissionsOfTheSource) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "data");
  ASSERT_EQ(chmod(src.c_str(), 0751), 0);
  CopyOptions o = install_options();
  o.use_forced_mode = false;
  // copy_perms comes first among the rules for the final mode and goes by the source's bits, so
  // the mask does not reduce the result. The forced mode is off so that the creation uses the
  // source's bits as well.
  o.copy_perms = true;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(CopyRegularFile, OwnerOfTheSource) {
  RUN_UNDER_FAULT_INJECTOR();
  if (!running_as_root())
    GTEST_SKIP() << "giving files to another owner needs root";
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "data");
  ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
  // Done after the chown, because changing the owner can clear the set-ID bit.
  ASSERT_EQ(chmod(src.c_str(), 04755), 0);
  CopyOptions o = install_options();
  o.use_forced_mode = false;
  o.copy_owner = true;
  o.copy_perms = true;
  // 077 is withheld, as for a copy that changes owner: until the new owner is in place the file is
  // 0700 at most.
  Outcome r = copy_file(src, dst, true, o, 077);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The set-ID bit arrives because the permissions are given after the owner; in the opposite
  // order the chown could have cleared it again.
  EXPECT_EQ(st.st_mode & 07777, 04755u);

  // When the owner is not given and that is accepted, 07000 is removed from the source's mode and
  // 04755 ends as 0755. When it counts as a failure, copy_attributes returns before the
  // permissions step, so the file keeps its creation mode, 04755 & 0777 & ~077 = 0700.
  struct Case {
    const char *what;
    bool privileged, fail;
    bool ok;
    const char *message; // DST for the quoted destination
    mode_t mode;
  } cases[] = {
      // Not given, silently: the set-ID bit is not handed on either.
      {"tolerated", false, false, true, "", 0755},
      {"reported", true, false, true,
       "install: failed to preserve ownership for DST: Operation not "
       "permitted\n",
       0755},
      {"failing", true, true, false,
       "install: failed to preserve ownership for DST: Operation not "
       "permitted\n",
       0700},
  };
  for (const Case &c : cases) {
    // The previous copy left its file, and the next one creates exclusively.
    ASSERT_EQ(unlink(dst.c_str()), 0);
    o.privileged_chown = c.privileged;
    o.fail_on_preserve_error = c.fail;
    FaultRules rules("fchown:1+:EPERM:path=/dst");
    r = copy_file(src, dst, true, o, 077);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.err, replace_all(c.message, "DST", q(dst))) << c.what;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // The file was created by root and every fchown on it was refused.
    EXPECT_EQ(st.st_uid, 0u) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
  }
}

TEST(CopyRegularFile, ExtendedAttributesOfTheSource) {
  if (!HAVE_ATTR)
    GTEST_SKIP() << "built without extended-attribute support";
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  std::string src = fs / "src", dst = fs / "dst";
  write_file(src, "data");
  ASSERT_EQ(setxattr(src.c_str(), "user.colour", "green", 5, 0), 0);
  CopyOptions o = install_options();
  o.copy_xattrs = true;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  // The attribute is stored as five bytes without a terminator; the zeroed buffer supplies the one
  // that the string comparison needs.
  char value[16] = {};
  EXPECT_EQ(getxattr(dst.c_str(), "user.colour", value, sizeof value), 5);
  EXPECT_STREQ(value, "green");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // Copying attributes must not disturb the mode: the file ends with the forced one.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An existing file has to be labelled explicitly after it is opened, while a new one takes the
// creation context from the kernel, so that case expects no fsetfilecon call.
TEST(CopyRegularFile, OpenedDestinationReceivesTheCreationContext) {
  if (!HAVE_SELINUX)
    GTEST_SKIP() << "built without security-context support";
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "data");
  const std::string context = "system_u:object_r:bin_t:s0";
  // In the failing cases the destination ends empty: it is opened with O_TRUNC before it is
  // labelled, and a label failure that counts skips the data. An unsupported label is passed over
  // in silence when contents are copied but reported when they are not, and the quiet option
  // silences a plain refusal too.
  struct Case {
    const char *what;
    const char *creation_context, *rules;
    bool dest_absent, fail, quiet, contents;
    bool ok;
    std::string message; // DST and CTX for the quoted names
    size_t labellings;   // fsetfilecon calls
    const char *data;    // the destination's afterwards
  } cases[] = {
      {"labelled", context.c_str(), "fsetfilecon:1:ret=0", false, false, false,
       true, true, "", 1, "data"},
      {"no creation context", "", "", false, false, false, true, true, "", 0,
       "data"},
      {"a new file is labelled by its creation", context.c_str(), "", true,
       false, false, true, true, "", 0, "data"},
      {"refused", context.c_str(), "fsetfilecon:1:EPERM", false, false, false,
       true, true,
       "install: failed to set the security context of DST to CTX: "
       "Operation not permitted\n",
       1, "data"},
      {"refused, failing", context.c_str(), "fsetfilecon:1:EPERM", false, true,
       false, true, false,
       "install: failed to set the security context of DST to CTX: "
       "Operation not permitted\n",
       1, ""},
      {"unsupported", context.c_str(), "fsetfilecon:1:ENOTSUP", false, false,
       false, true, true, "", 1, "data"},
      {"unsupported, no contents", context.c_str(), "fsetfilecon:1:ENOTSUP",
       false, false, false, false, true,
       "install: failed to set the security context of DST to CTX: "
       "Operation not supported\n",
       1, ""},
      {"refused, quiet", context.c_str(), "fsetfilecon:1:EPERM", false, false,
       true, true, true, "", 1, "data"},
      {"creation context unknown", context.c_str(), "getfscreatecon:1:EIO",
       false, false, false, true, true,
       "install: failed to get file system create context: Input/output "
       "error\n",
       0, "data"},
      {"creation context unknown, failing", context.c_str(),
       "getfscreatecon:1:EIO", false, true, false, true, false,
       "install: failed to get file system create context: Input/output "
       "error\n",
       0, ""},
  };
  for (const Case &c : cases) {
    // Each case starts from a known destination, either none or one with old data, whatever the
    // case before left.
    if (c.dest_absent)
      unlink(dst.c_str());
    else
      write_file(dst, "old");
    setenv("FENWOOD_CREATE_CONTEXT", c.creation_context, 1);
    CopyOptions o = install_options();
    o.copy_context = true;
    o.fail_on_context_error = c.fail;
    o.quiet_unsupported = c.quiet;
    o.copy_contents = c.contents;
    // A new log for each case, so the number of calls counted below belongs to this copy alone.
    FaultLog log(dir / "log", "fsetfilecon");
    Outcome r;
    {
      FaultRules rules(c.rules);
      r = copy_file(src, dst, c.dest_absent, o);
    }
    // Removed before the checks, so the context does not reach later cases or tests.
    unsetenv("FENWOOD_CREATE_CONTEXT");
    EXPECT_EQ(r.ok, c.ok) << c.what;
    std::string expected = replace_all(c.message, "DST", q(dst));
    EXPECT_EQ(r.err, replace_all(expected, "CTX", q(context))) << c.what;
    std::vector<std::string> calls = log.lines("fsetfilecon");
    EXPECT_EQ(calls.size(), c.labellings) << c.what;
    EXPECT_EQ(contents_of(dst), c.data) << c.what;
  }
}

// Calls apply_source_owner directly, since its three results (1 when the owner was given, 0 when
// it was kept, -1 for a failure that counts) are reduced to a plain success or failure by the
// copy.
TEST(ApplySourceOwner, ExistingFileLosesOtherAccessBeforeChangingHands) {
  RUN_UNDER_FAULT_INJECTOR();
  if (!running_as_root())
    GTEST_SKIP() << "giving files to another owner needs root";
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(src, "data");
  ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
  struct stat src_st;
  ASSERT_EQ(stat(src.c_str(), &src_st), 0);
  // Access is cleared first and the owner changed after it, so wherever the clearing fails the
  // file still belongs to root with its 0666. A new file skips the clearing and keeps its mode
  // while it changes hands. A refusal with EPERM is silent for an unprivileged process and
  // reported for a privileged one; EIO is reported for both.
  struct Case {
    const char *what, *rules;
    bool new_dst, by_name, privileged_chmod, fail;
    int result;
    const char *message; // DST for the quoted destination
    uid_t owner;
    mode_t mode;
  } cases[] = {
      // 0640 & 0600 & 0700: the forced mode's owner bits that the file has.
      {"existing", "", false, false, false, false, 1, "", 65534, 0600},
      {"existing, by name", "", false, true, false, false, 1, "", 65534, 0600},
      {"new: the mode is left", "", true, false, false, false, 1, "", 65534,
       0666},
      {"clearing fails", "acl_set_fd:1:EIO;fchmod:1:EIO", false, false, false,
       false, 0, "install: clearing permissions for DST: Input/output error\n",
       0, 0666},
      {"clearing fails, counting", "acl_set_fd:1:EIO;fchmod:1:EIO", false,
       false, false, true, -1,
       "install: clearing permissions for DST: Input/output error\n", 0, 0666},
      {"clearing refused, unprivileged", "acl_set_fd:1:EPERM;fchmod:1:EPERM",
       false, false, false, false, 0, "", 0, 0666},
      {"clearing refused, privileged", "acl_set_fd:1:EPERM;fchmod:1:EPERM",
       false, false, true, false, 0,
       "install: clearing permissions for DST: Operation not permitted\n", 0,
       0666},
  };
  for (const Case &c : cases) {
    // Made anew, because the case before may have given the file to another owner.
    unlink(dst.c_str());
    write_file(dst, "old");
    // Set explicitly, whatever the umask, so that there is access for others to lose.
    ASSERT_EQ(chmod(dst.c_str(), 0666), 0);
    CopyOptions o = install_options();
    o.forced_mode = 0640;
    o.privileged_chmod = c.privileged_chmod;
    o.fail_on_preserve_error = c.fail;
    int fd = open(dst.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    struct stat dst_st;
    ASSERT_EQ(fstat(fd, &dst_st), 0);
    // A value that is none of the three results, so a call that did not run cannot match.
    int result = 99;
    std::string err;
    {
      FaultRules rules(c.rules);
      err = stderr_as("install", [&] {
        // With -1 the function has the name alone to work with; the descriptor opened above still
        // belongs to the test, which closes it itself.
        result = apply_source_owner(&o, dst.c_str(), c.by_name ? -1 : fd,
                                    &src_st, c.new_dst, &dst_st);
      });
    }
    close(fd);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(err, replace_all(c.message, "DST", q(dst))) << c.what;
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
  }
}

TEST(ChownFailureTolerated, OnlyRefusalsOfAnUnprivilegedProcess) {
  CopyOptions o = install_options();
  for (bool privileged : {false, true}) {
    o.privileged_chown = privileged;
    for (int e : {EPERM, EINVAL, EIO, EROFS}) {
      // The function judges the current errno, so it is set directly before the call, where
      // nothing else can change it.
      errno = e;
      EXPECT_EQ(chown_failure_tolerated(&o),
                !privileged && (e == EPERM || e == EINVAL))
          << privileged << " " << strerror(e);
    }
  }
}

TEST(CopyRegularFile, UnwritableCopyReceivesAttributesFromAnOrdinaryUser) {
  if (!HAVE_ATTR)
    GTEST_SKIP() << "built without extended-attribute support";
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE);
  // The ordinary user must reach the mount point and write in it.
  std::string base = fs.dir.substr(0, fs.dir.rfind('/'));
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  // The user must own the mounted root directory to create the destination in it.
  ASSERT_EQ(chown(fs.dir.c_str(), 65534, 65534), 0);
  std::string src = fs / "src", dst = fs / "dst";
  write_file(src, "data");
  ASSERT_EQ(setxattr(src.c_str(), "user.colour", "green", 5, 0), 0);
  ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
  // The copy is created as 0444 too, so its own owner may not write to it. The copy makes it 0600
  // while the attributes are written, then puts back 0444.
  ASSERT_EQ(chmod(src.c_str(), 0444), 0);
  ChildStart start;
  start.program = "install";
  start.as_nobody = true;
  ChildOutput child = run_in_child(start, [&](int) {
    CopyOptions o = install_options();
    o.use_forced_mode = false;
    o.copy_xattrs = true;
    // Makes a failed attribute copy show as status 11; otherwise the copy would succeed and only
    // the missing value would tell.
    o.fail_on_xattr_error = true;
    struct stat st;
    if (stat(src.c_str(), &st) != 0 ||
        !copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 0))
      return 11;
    char value[16] = {};
    if (getxattr(dst.c_str(), "user.colour", value, sizeof value) != 5 ||
        strcmp(value, "green") != 0)
      return 12;
    // Shows that the temporary write access was taken away again.
    if (stat(dst.c_str(), &st) != 0 || (st.st_mode & 07777) != 0444)
      return 13;
    return 0;
  });
  // Checked first, so that a child that could not change its user is not mistaken for one of the
  // failures below.
  ASSERT_NE(child.status, child_cannot_drop_status) << "no change of user";
  // 11: the copy failed; 12: no attribute; 13: the mode was not given back.
  EXPECT_EQ(child.status, 0) << child.err;
}

TEST(CopyRegularFile, LinkSourceIsNotFollowedWhenLinksAreNot) {
  ScratchDir dir;
  std::string src = dir / "src", dst = dir / "dst";
  write_file(dir / "target", "data");
  ASSERT_EQ(symlink("target", src.c_str()), 0);
  CopyOptions o = install_options();
  struct stat st;
  // The status is the target's, so the identity check alone would let this source pass; the
  // refusal must come from the open.
  ASSERT_EQ(stat(src.c_str(), &st), 0); // examined through the link
  // Adds O_NOFOLLOW to the open by name, which fails with ELOOP on a link as the last part of the
  // name.
  o.link_follow = FOLLOW_NONE;
  bool ok = true;
  std::string err = stderr_as("install", [&] {
    ok = copy_regular_file(src.c_str(), dst.c_str(), true, &o, &st, 0);
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "install: cannot open " + q(src) +
                     " for reading: Too many levels of symbolic links\n");
  o.link_follow = FOLLOW_ALL;
  Outcome r = copy_file(src, dst, true, o);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(contents_of(dst), "data");
}
