#include "copy-data.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "copy-fixture.h"
#include "copy-options.h"
#include "fault-child.h"
#include "install-settings.h"
#include "mounted-fs.h"
#include "run-program.h"
#include "test-files.h"

static const off_t KiB = 1024, MiB = 1 << 20;

struct DataCopy {
  bool ok = false;
  std::string err;
};

// Copies SRC into the new file DST with copy_file_data under OPTIONS.
// With REPORTED_SIZE >= 0 the source's status says that size (and the
// blocks of a file without holes): a file that grew or shrank since it was
// opened, or one whose size tells nothing of its contents.
static DataCopy copy_data_of(const std::string &src, const std::string &dst,
                             const CopyOptions &options,
                             off_t reported_size = -1) {
  DataCopy r;
  OpenFd in(src);
  OpenFd out(dst, O_WRONLY | O_CREAT | O_EXCL);
  struct stat source_st, dest_st;
  if (in.fd < 0 || out.fd < 0 || fstat(in.fd, &source_st) != 0 ||
      fstat(out.fd, &dest_st) != 0) {
    ADD_FAILURE() << "cannot open " << src << " or create " << dst;
    return r;
  }
  if (reported_size >= 0) {
    source_st.st_size = reported_size;
    source_st.st_blocks = (reported_size + 511) / 512;
  }
  r.err = stderr_as("install", [&] {
    r.ok = copy_file_data(in.fd, out.fd, src.c_str(), dst.c_str(), &options,
                          &source_st, &dest_st);
  });
  return r;
}

// Whether LINE logs a call that was asked to move COUNT bytes and moved
// MOVED.
static bool moved(const std::string &line, off_t count, off_t moved) {
  std::string result = " -> " + std::to_string(moved);
  return line.find(" count=" + std::to_string(count) + " ") !=
             std::string::npos &&
         line.size() >= result.size() &&
         line.compare(line.size() - result.size(), result.size(), result) == 0;
}

static const char *fs_name(MountedFsKind kind) {
  switch (kind) {
  case MOUNT_EXT4_IMAGE:
    return "ext4";
  case MOUNT_TMPFS:
    return "tmpfs";
  case MOUNT_BTRFS_IMAGE:
    return "btrfs";
  case MOUNT_XFS_REFLINK_IMAGE:
    return "xfs";
  default:
    return "other";
  }
}

// Copies SRC into SRC.copy on FS under the injector's RULES, logging the
// calls that may move data; checks that the copy holds SRC's bytes and
// data runs in extents all shared with SRC, and returns the calls.
static std::vector<std::string> shared_copy_calls(const MountedFs &fs,
                                                  const std::string &src,
                                                  const std::string &rules,
                                                  const std::string &what) {
  std::string dst = src + ".copy";
  std::vector<std::string> calls;
  DataCopy r;
  {
    FaultRules fault_rules(rules);
    FaultLog log(fs / "log", "ioctl,copy_file_range,read,write");
    r = copy_data_of(src, dst, install_options());
    calls = log.lines();
  }
  unlink((fs / "log").c_str());
  EXPECT_TRUE(r.ok) << what;
  EXPECT_EQ(r.err, "") << what;
  EXPECT_TRUE(contents_of(dst) == contents_of(src)) << what;
  EXPECT_EQ(data_runs(dst), data_runs(src)) << what;
  auto [extents, shared] = shared_extents(dst);
  EXPECT_GT(extents, 0) << what;
  EXPECT_EQ(shared, extents) << what;
  return calls;
}

TEST(CopyFileData, ClonesWhereTheFileSystemSharesExtents) {
  RUN_UNDER_FAULT_INJECTOR();
  FixtureCount fixtures;
  for (MountedFsKind kind : {MOUNT_BTRFS_IMAGE, MOUNT_XFS_REFLINK_IMAGE}) {
    MountedFs fs(kind);
    if (!fixtures.count(!fs.dir.empty(), fs_name(kind), fs.skip_reason))
      continue;
    // A sparse source too: its holes are the clone's.
    std::string whole = fs / "whole", sparse = fs / "sparse";
    make_sparse_file(whole, 3 * MiB, {{0, 3 * MiB}});
    make_sparse_file(sparse, 8 * MiB, {{MiB, 2 * MiB}, {6 * MiB, 7 * MiB}});
    for (const std::string &src : {whole, sparse}) {
      std::string what = std::string(fs_name(kind)) + " " + src;
      std::vector<std::string> calls = shared_copy_calls(fs, src, "", what);
      if (src == sparse) {
        // One clone request shares the data and the holes.
        ASSERT_EQ(calls.size(), 1u) << what;
        EXPECT_EQ(calls[0].find("ioctl"), 0u) << calls[0];
        EXPECT_NE(calls[0].find("request=0x40049409 -> 0"), std::string::npos)
            << calls[0];
      } else {
        // The kernel's copy shares the extents by itself: no clone request,
        // the whole file, then its end.
        ASSERT_EQ(calls.size(), 2u) << what;
        EXPECT_EQ(calls[0].rfind("copy_file_range", 0), 0u) << calls[0];
        EXPECT_TRUE(moved(calls[0], 0x7ffff000, 3 * MiB)) << calls[0];
        EXPECT_TRUE(moved(calls[1], 0x7ffff000, 0)) << calls[1];
      }
    }
    // Where the kernel's copy moves nothing (one that refuses these files
    // or this file system), the clone request comes next and shares the
    // extents.  EINVAL concerns these files alone; EOPNOTSUPP is
    // remembered for the pair of file systems, so it comes last.
    for (const char *refusal : {"EINVAL", "EOPNOTSUPP"}) {
      std::string src = fs / "refused";
      make_sparse_file(src, 3 * MiB, {{0, 3 * MiB}});
      std::string what = std::string(fs_name(kind)) + " " + refusal;
      std::vector<std::string> calls = shared_copy_calls(
          fs, src,
          std::string("copy_file_range:1+:") + refusal + ":path=/refused",
          what);
      ASSERT_EQ(calls.size(), 2u) << what;
      EXPECT_EQ(calls[0].rfind("copy_file_range", 0), 0u) << calls[0];
      EXPECT_NE(calls[1].find("request=0x40049409 -> 0"), std::string::npos)
          << calls[1];
      ASSERT_EQ(unlink(src.c_str()), 0);
      ASSERT_EQ(unlink((src + ".copy").c_str()), 0);
    }
  }
  if (fixtures.none())
    GTEST_SKIP() << fixtures.reasons;
}

TEST(CopyFileData, TheKernelCopiesTheDataOnExt4) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  std::string plain = fs / "plain", sparse = fs / "sparse";
  make_sparse_file(plain, 5 * MiB + 7, {{0, 5 * MiB + 7}});
  const Runs runs = {{64 * KiB, 128 * KiB}, {3 * MiB, 4 * MiB}};
  make_sparse_file(sparse, 6 * MiB, runs);
  std::vector<std::string> calls;
  for (const std::string &src : {plain, sparse}) {
    std::string dst = src + ".copy";
    DataCopy r;
    {
      FaultLog log(fs / "log", "ioctl,copy_file_range,read,write");
      r = copy_data_of(src, dst, install_options());
      std::vector<std::string> lines = log.lines();
      calls.insert(calls.end(), lines.begin(), lines.end());
    }
    unlink((fs / "log").c_str());
    EXPECT_TRUE(r.ok) << src;
    EXPECT_EQ(r.err, "") << src;
    EXPECT_TRUE(contents_of(dst) == contents_of(src)) << src;
    EXPECT_EQ(data_runs(dst), data_runs(src)) << src;
  }
  // The plain file goes to the kernel's copy without a clone request; the
  // sparse one's request is refused, once, and the refusal is remembered.
  // The kernel moves every byte, the sparse source's data run by run.
  std::vector<std::string> clones, copies, reads_and_writes;
  for (const std::string &line : calls) {
    if (line.find("request=0x40049409") != std::string::npos)
      clones.push_back(line);
    else if (line.rfind("copy_file_range", 0) == 0)
      copies.push_back(line);
    else if (line.rfind("ioctl", 0) != 0)
      reads_and_writes.push_back(line);
  }
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_NE(clones[0].find("-> -1 ENOTSUP"), std::string::npos) << clones[0];
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].rfind("copy_file_range", 0), 0u) << calls[0];
  EXPECT_EQ(reads_and_writes, std::vector<std::string>{});
  ASSERT_GE(copies.size(), 4u);
  // The plain file: all of it, then the end of the file.
  EXPECT_TRUE(moved(copies[0], 0x7ffff000, 5 * MiB + 7)) << copies[0];
  EXPECT_TRUE(moved(copies[1], 0x7ffff000, 0)) << copies[1];
  // The sparse one: each run, asked for exactly.
  EXPECT_TRUE(moved(copies[2], 65536, 65536)) << copies[2];
  EXPECT_TRUE(moved(copies[3], 1048576, 1048576)) << copies[3];
  EXPECT_EQ(copies.size(), 4u);
}

struct FallbackCase {
  const char *what;
  const char *rules; // FENWOOD_FAULTS, the source's name ending in /src
  bool tried_again;  // the next file between the same file systems is
                     // offered to the kernel again
};

TEST(CopyFileData, TheBufferTakesOverWhereTheKernelRefuses) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  const FallbackCase cases[] = {
      {"EXDEV", "copy_file_range:1:EXDEV:path=/src", false},
      {"EOPNOTSUPP", "copy_file_range:1:EOPNOTSUPP:path=/src", false},
      {"ENOSYS", "copy_file_range:1:ENOSYS:path=/src", false},
      {"EINVAL", "copy_file_range:1:EINVAL:path=/src", true},
      // After part of the file has moved.
      {"EXDEV after 100000 bytes",
       "copy_file_range:1:max=100000:path=/src;"
       "copy_file_range:2:EXDEV:path=/src",
       false},
      {"EINVAL after 100000 bytes",
       "copy_file_range:1:max=100000:path=/src;"
       "copy_file_range:2:EINVAL:path=/src",
       true},
      // A real failure of the kernel's copy: the buffer reads and writes
      // again, and succeeds.
      {"EIO", "copy_file_range:1:EIO:path=/src", true},
  };
  std::string src = fs / "src", next = fs / "next";
  make_sparse_file(src, 3 * MiB + 11, {{0, 3 * MiB + 11}});
  make_sparse_file(next, 2 * MiB, {{0, 2 * MiB}});
  for (const FallbackCase &c : cases) {
    // Each case in a child, since a refusal is remembered for the process.
    std::string dst = fs / "dst", next_dst = fs / "next-dst";
    ChildOutput child = run_in_child([&] {
      DataCopy first, second;
      size_t reads, next_copies;
      {
        FaultLog log(fs / "log", "copy_file_range,read");
        {
          FaultRules rules(c.rules);
          first = copy_data_of(src, dst, install_options());
        }
        reads = log.lines("read").size();
        size_t copies = log.lines("copy_file_range").size();
        second = copy_data_of(next, next_dst, install_options());
        next_copies = log.lines("copy_file_range").size() - copies;
      }
      EXPECT_TRUE(first.ok) << c.what;
      EXPECT_EQ(first.err, "") << c.what;
      EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.what;
      EXPECT_GT(reads, 0u) << c.what;
      EXPECT_TRUE(second.ok) << c.what;
      EXPECT_TRUE(contents_of(next_dst) == contents_of(next)) << c.what;
      EXPECT_EQ(next_copies > 0, c.tried_again) << c.what;
    });
    EXPECT_EQ(child.status, 0) << c.what << "\n" << child.err;
    unlink(dst.c_str());
    unlink(next_dst.c_str());
    unlink((fs / "log").c_str());
  }
}

struct KernelFailureCase {
  const char *what;
  const char *rules;
  const char *message; // SRC and DST for the quoted names
};

TEST(CopyFileData, AFailureTheBufferMeetsAgainIsReportedAsAReadOrWrite) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  const KernelFailureCase cases[] = {
      {"reading", "copy_file_range:1:EIO:path=/src;read:1:EIO:path=/src",
       "install: reading SRC: Input/output error\n"},
      {"writing", "copy_file_range:1:ENOSPC:path=/src;write:1:ENOSPC:path=/dst",
       "install: writing DST: No space left on device\n"},
      {"reading in a run of data",
       "copy_file_range:1:EIO:path=/sparse;read:1:EIO:path=/sparse",
       "install: reading SPARSE: Input/output error\n"},
  };
  std::string src = fs / "src", sparse = fs / "sparse", dst = fs / "dst";
  make_sparse_file(src, MiB, {{0, MiB}});
  make_sparse_file(sparse, 4 * MiB, {{MiB, 2 * MiB}});
  for (const KernelFailureCase &c : cases) {
    std::string from = strstr(c.rules, "/sparse") ? sparse : src;
    DataCopy r;
    {
      FaultRules rules(c.rules);
      r = copy_data_of(from, dst, install_options());
    }
    EXPECT_FALSE(r.ok) << c.what;
    std::string expected = c.message;
    for (auto [key, name] : {std::pair<std::string, std::string>{"SRC", src},
                             {"SPARSE", sparse},
                             {"DST", dst}}) {
      size_t at = expected.find(key);
      if (at != std::string::npos)
        expected.replace(at, key.size(), q(name));
    }
    EXPECT_EQ(r.err, expected) << c.what;
    unlink(dst.c_str());
  }
}

TEST(CopyFileData, AShortOrEmptyAnswerOfTheKernelIsCheckedByReading) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  struct Case {
    const char *what, *rules;
    bool reads; // the source is read
  } cases[] = {
      // Short copies go on with the kernel.
      {"short copies", "copy_file_range:1+:max=300000:path=/src", false},
      // A kernel that ends the copy at once, or part way, as some do for
      // files whose size says nothing: a read finds the rest.
      {"nothing at once", "copy_file_range:1:ret=0:path=/src", true},
      {"an early end",
       "copy_file_range:1:max=100000:path=/src;"
       "copy_file_range:2:ret=0:path=/src",
       true},
  };
  std::string src = fs / "src", dst = fs / "dst";
  make_sparse_file(src, MiB + 3, {{0, MiB + 3}});
  for (const Case &c : cases) {
    DataCopy r;
    size_t reads;
    {
      FaultLog log(fs / "log", "read");
      FaultRules rules(c.rules);
      r = copy_data_of(src, dst, install_options());
      reads = log.lines("read").size();
    }
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.what;
    EXPECT_EQ(reads > 0, c.reads) << c.what;
    unlink(dst.c_str());
    unlink((fs / "log").c_str());
  }
}

struct LateBufferCase {
  const char *what;
  const char *rules;   // FENWOOD_FAULTS for the second file
  bool sparse;         // the second file is the sparse one
  size_t kernel_calls; // copy_file_range calls on the second file
  off_t read_total;    // the bytes of it read through the buffer
};

TEST(CopyFileData, TheBufferIsMadeWhenAReadFirstNeedsIt) {
  // A file that the kernel copies whole needs no buffer, so in a run the
  // buffer is first made where the kernel stops short part way through a
  // later file: the reads after that point are of the block size the
  // block copy always uses (32 KiB here), and the copy is exact.
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_EXT4_IMAGE, 64);
  const LateBufferCase cases[] = {
      {"refused after 100000 bytes",
       "copy_file_range:1:max=100000:path=/src;"
       "copy_file_range:2:EXDEV:path=/src",
       false, 2, 3 * MiB + 11 - 100000},
      {"an early end after 100000 bytes",
       "copy_file_range:1:max=100000:path=/src;"
       "copy_file_range:2:ret=0:path=/src",
       false, 2, 3 * MiB + 11 - 100000},
      // The first run of data goes through the kernel, the second through
      // the buffer, made in the middle of the region copy.
      {"refused at the second run of a sparse file",
       "copy_file_range:2:EXDEV:path=/sparse", true, 2, MiB},
  };
  std::string first = fs / "first", src = fs / "src", sparse = fs / "sparse";
  make_sparse_file(first, MiB, {{0, MiB}});
  make_sparse_file(src, 3 * MiB + 11, {{0, 3 * MiB + 11}});
  make_sparse_file(sparse, 6 * MiB,
                   {{64 * KiB, 128 * KiB}, {3 * MiB, 4 * MiB}});
  for (const LateBufferCase &c : cases) {
    std::string from = c.sparse ? sparse : src;
    std::string first_dst = fs / "first-dst", dst = fs / "dst";
    // In a child each, so that the process has made no buffer yet.
    ChildOutput child = run_in_child([&] {
      DataCopy before, r;
      std::vector<std::string> first_reads, reads, copies;
      {
        FaultLog log(fs / "log", "copy_file_range,read");
        before = copy_data_of(first, first_dst, install_options());
        first_reads = log.lines("read");
        size_t first_copies = log.lines("copy_file_range").size();
        {
          FaultRules rules(c.rules);
          r = copy_data_of(from, dst, install_options());
        }
        reads = log.lines("read");
        copies = log.lines("copy_file_range");
        copies.erase(copies.begin(), copies.begin() + first_copies);
      }
      EXPECT_TRUE(before.ok) << c.what;
      EXPECT_EQ(first_reads, std::vector<std::string>{}) << c.what;
      EXPECT_TRUE(r.ok) << c.what;
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_TRUE(contents_of(dst) == contents_of(from)) << c.what;
      EXPECT_EQ(data_runs(dst), data_runs(from)) << c.what;
      EXPECT_EQ(copies.size(), c.kernel_calls) << c.what;
      off_t total = 0;
      for (const std::string &line : reads) {
        EXPECT_NE(line.find(" count=32768 "), std::string::npos)
            << c.what << ": " << line;
        size_t arrow = line.rfind("-> ");
        if (arrow != std::string::npos)
          total += atoll(line.c_str() + arrow + 3);
      }
      EXPECT_EQ(total, c.read_total) << c.what;
    });
    EXPECT_EQ(child.status, 0) << c.what << "\n" << child.err;
    unlink(first_dst.c_str());
    unlink(dst.c_str());
    unlink((fs / "log").c_str());
  }
}

TEST(CopyFileData, AFileRefusedFromItsFirstByteMovesInLargeTransfers) {
  // Where the kernel cannot copy between two file systems, the whole file
  // goes through the buffer a MiB a read, every read but the last full, and
  // the next file between them too, without asking the kernel again: tmpfs
  // to ext4, which a kernel may refuse, and a refusal made on ext4.
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(ext4, MOUNT_EXT4_IMAGE, 64);
  MOUNT_OR_SKIP(tmpfs, MOUNT_TMPFS, 64);
  struct Case {
    const char *what;
    std::string from; // the directory of the sources
    const char *rules;
  } cases[] = {
      {"tmpfs to ext4", tmpfs.dir, ""},
      {"EXDEV on ext4", ext4.dir, "copy_file_range:1:EXDEV:path=/src"},
  };
  const off_t sizes[] = {3 * MiB + 11, 2 * MiB};
  for (const Case &c : cases) {
    std::string src = c.from + "/src", next = c.from + "/next";
    make_sparse_file(src, sizes[0], {{0, sizes[0]}});
    make_sparse_file(next, sizes[1], {{0, sizes[1]}});
    std::string dst = ext4 / "dst", next_dst = ext4 / "next-dst";
    // In a child each, since a refusal is remembered for the process.
    ChildOutput child = run_in_child([&] {
      std::vector<std::string> calls;
      DataCopy first, second;
      {
        FaultLog log(ext4 / "log", "copy_file_range,read");
        {
          FaultRules rules(c.rules);
          first = copy_data_of(src, dst, install_options());
        }
        second = copy_data_of(next, next_dst, install_options());
        calls = log.lines();
      }
      EXPECT_TRUE(first.ok) << c.what;
      EXPECT_EQ(first.err, "") << c.what;
      EXPECT_TRUE(second.ok) << c.what;
      EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.what;
      EXPECT_TRUE(contents_of(next_dst) == contents_of(next)) << c.what;
      ASSERT_FALSE(calls.empty()) << c.what;
      if (calls[0].find("-> -1 EXDEV") == std::string::npos) {
        std::cout << "skipped " << c.what
                  << ": the kernel copies between them: " << calls[0] << "\n";
        return;
      }
      // The refusal, then each file read to its end and once more, every
      // read asking for a MiB.
      std::vector<std::string> expected = {calls[0]};
      for (off_t size : sizes) {
        for (off_t at = 0; at < size; at += MiB)
          expected.push_back("read count=1048576 -> " +
                             std::to_string(std::min(MiB, size - at)));
        expected.push_back("read count=1048576 -> 0");
      }
      std::vector<std::string> seen = {calls[0]};
      for (size_t i = 1; i < calls.size(); i++) {
        // Without the descriptor's number: "read fd=4 count=..."
        std::string line = calls[i];
        size_t fd = line.find(" fd=");
        if (fd != std::string::npos)
          line.erase(fd, line.find(' ', fd + 1) - fd);
        seen.push_back(line);
      }
      EXPECT_EQ(seen, expected) << c.what;
    });
    EXPECT_EQ(child.status, 0) << c.what << "\n" << child.err;
    std::cout << child.out;
    for (const std::string &name : {src, next, dst, next_dst})
      unlink(name.c_str());
    unlink((ext4 / "log").c_str());
  }
}

TEST(CopyFileData, SizeThatSaysNothingOfTheContents) {
  // Files of /proc report 0 bytes and files of /sys 4096 whatever they
  // hold; the copy holds what a read finds.
  ScratchDir dir;
  FixtureCount fixtures;
  for (const char *src : {"/proc/version", "/proc/self/mountinfo",
                          "/sys/devices/system/cpu/possible"}) {
    bool readable = access(src, R_OK) == 0;
    if (!fixtures.count(readable, src, strerror(errno)))
      continue;
    std::string dst = dir / "dst";
    DataCopy r = copy_data_of(src, dst, install_options());
    EXPECT_TRUE(r.ok) << src;
    EXPECT_EQ(r.err, "") << src;
    std::string copied = contents_of(dst);
    EXPECT_FALSE(copied.empty()) << src;
    if (strcmp(src, "/proc/self/mountinfo") != 0) {
      EXPECT_EQ(copied, contents_of(src)) << src;
    }
    unlink(dst.c_str());
  }
  if (fixtures.none())
    GTEST_SKIP() << fixtures.reasons;
}

TEST(CopyFileData, SourceThatGrewOrShrankSinceItWasOpened) {
  // The status was taken when the source was opened; the copy holds the
  // file as it is by the time it is read, whichever way moves the data.
  FixtureCount fixtures;
  for (MountedFsKind kind : {MOUNT_EXT4_IMAGE, MOUNT_TMPFS}) {
    MountedFs fs(kind, 64);
    if (!fixtures.count(!fs.dir.empty(), fs_name(kind), fs.skip_reason))
      continue;
    struct Case {
      const char *what;
      off_t size, reported;
    } cases[] = {
        {"grew", 3 * MiB + 5, MiB},
        {"shrank", MiB, 3 * MiB},
        {"shrank to nothing", 0, 3 * MiB},
        {"reports nothing", 100 * KiB, 0},
    };
    std::string src = fs / "src", dst = fs / "dst";
    for (const Case &c : cases) {
      make_sparse_file(src, c.size, {{0, c.size}});
      for (ReflinkMode mode : {REFLINK_AUTO, REFLINK_NEVER}) {
        std::string what = std::string(fs_name(kind)) + " " + c.what +
                           (mode == REFLINK_NEVER ? ", buffer only" : "");
        CopyOptions o = install_options();
        o.reflink_mode = mode;
        DataCopy r = copy_data_of(src, dst, o, c.reported);
        EXPECT_TRUE(r.ok) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(contents_of(dst) == contents_of(src)) << what;
        unlink(dst.c_str());
      }
    }
  }
  if (fixtures.none())
    GTEST_SKIP() << fixtures.reasons;
}

TEST(CopyFileData, SparseSourceKeepsExactlyItsHoles) {
  // Runs of whole pages that the block copy's 32 KiB blocks would not
  // keep apart from the holes around them.
  const off_t size = 8 * MiB;
  const Runs runs = {{4 * KiB, 8 * KiB},
                     {MiB + 12 * KiB, MiB + 32 * KiB},
                     {5 * MiB, 6 * MiB + 4 * KiB}};
  FixtureCount fixtures;
  for (MountedFsKind kind : {MOUNT_TMPFS, MOUNT_EXT4_IMAGE}) {
    MountedFs fs(kind, 64);
    if (!fixtures.count(!fs.dir.empty(), fs_name(kind), fs.skip_reason))
      continue;
    std::string src = fs / "src", dst = fs / "dst";
    make_sparse_file(src, size, runs);
    ASSERT_EQ(data_runs(src), runs) << fs_name(kind);
    std::string contents = contents_of(src);
    struct Case {
      SparseMode sparse;
      ReflinkMode reflink;
      Runs runs;
    } cases[] = {
        {SPARSE_AUTO, REFLINK_AUTO, runs},
        {SPARSE_AUTO, REFLINK_NEVER, runs},
        {SPARSE_ALWAYS, REFLINK_NEVER, runs},
        {SPARSE_NEVER, REFLINK_AUTO, {{0, size}}},
    };
    for (const Case &c : cases) {
      std::string what = std::string(fs_name(kind)) + " sparse mode " +
                         std::to_string(c.sparse) + " reflink mode " +
                         std::to_string(c.reflink);
      CopyOptions o = install_options();
      o.sparse_mode = c.sparse;
      o.reflink_mode = c.reflink;
      DataCopy r = copy_data_of(src, dst, o);
      EXPECT_TRUE(r.ok) << what;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_TRUE(contents_of(dst) == contents) << what;
      EXPECT_EQ(data_runs(dst), c.runs) << what;
      if (c.sparse != SPARSE_NEVER) {
        EXPECT_EQ(stat_of(dst).st_blocks, stat_of(src).st_blocks) << what;
      }
      unlink(dst.c_str());
    }
  }
  if (fixtures.none())
    GTEST_SKIP() << fixtures.reasons;
}

TEST(CopyFileData, OnTmpfsTheDataIsFoundBySeeking) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 64);
  std::string src = fs / "src", dst = fs / "dst";
  const off_t size = 64 * MiB;
  make_sparse_file(src, size, {{MiB, MiB + 4 * KiB}, {40 * MiB, 41 * MiB}});
  std::vector<std::string> reads, copies, seeks;
  DataCopy r;
  {
    FaultLog log(fs / "log", "read,lseek,copy_file_range");
    r = copy_data_of(src, dst, install_options());
    reads = log.lines("read");
    copies = log.lines("copy_file_range");
    seeks = log.lines("lseek");
  }
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(contents_of(dst) == contents_of(src));
  EXPECT_EQ(data_runs(dst), data_runs(src));
  // Nothing of the holes is read: the kernel copies the two runs.
  EXPECT_EQ(reads, std::vector<std::string>{});
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(moved(copies[0], 4096, 4096)) << copies[0];
  EXPECT_TRUE(moved(copies[1], 1048576, 1048576)) << copies[1];
  size_t seeks_for_data = 0;
  for (const std::string &line : seeks)
    if (line.find("whence=3") != std::string::npos)
      seeks_for_data++;
  EXPECT_EQ(seeks_for_data, 3u); // two runs, then only a hole is left
}

TEST(CopyFileData, SeekingThatFindsNoHolesLeavesThemToTheBlockCopy) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 64);
  std::string src = fs / "src", dst = fs / "dst";
  const off_t size = 4 * MiB;
  make_sparse_file(src, size, {{MiB, MiB + 4 * KiB}});
  std::string size_text = std::to_string(size);
  struct Case {
    const char *what;
    std::string rules;
  } cases[] = {
      {"seeking refused", "lseek:1:EINVAL:path=/src"},
      // A file system that seeks without knowing holes: all of it is data.
      {"one run",
       "lseek:1:ret=0:path=/src;lseek:2:ret=" + size_text + ":path=/src"},
  };
  for (const Case &c : cases) {
    DataCopy r;
    {
      FaultRules rules(c.rules);
      r = copy_data_of(src, dst, install_options());
    }
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.what;
    // The block copy reads blocks of 32 KiB and keeps the one with data.
    EXPECT_EQ(data_runs(dst), (Runs{{MiB, MiB + 32 * KiB}})) << c.what;
    unlink(dst.c_str());
  }
}

TEST(CopyFileData, ARefusedCloneFallsThroughSilently) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_BTRFS_IMAGE);
  struct Case {
    const char *error;
    bool asked_again; // for the next file of the same file systems
  } cases[] = {
      {"EXDEV", false}, {"EOPNOTSUPP", false}, {"ENOTTY", false},
      {"EINVAL", true}, {"ENOSYS", true},
  };
  // Files with holes, whose copy asks for the clone first (a file without
  // holes goes to the kernel's copy, which clones by itself).
  std::string src = fs / "src", next = fs / "next";
  make_sparse_file(src, 2 * MiB + 3, {{0, MiB}});
  make_sparse_file(next, MiB, {{0, 64 * KiB}});
  for (const Case &c : cases) {
    std::string dst = fs / "dst", next_dst = fs / "next-dst";
    // In a child each, since a refusal is remembered for the process.
    ChildOutput child = run_in_child([&] {
      DataCopy first, second;
      size_t next_clones = 0;
      {
        FaultRules rules(std::string("ioctl:1:") + c.error +
                         ":request=0x40049409");
        first = copy_data_of(src, dst, install_options());
      }
      {
        FaultLog log(fs / "log", "ioctl");
        second = copy_data_of(next, next_dst, install_options());
        for (const std::string &line : log.lines())
          next_clones += line.find("request=0x40049409") != std::string::npos;
      }
      EXPECT_TRUE(first.ok) << c.error;
      EXPECT_EQ(first.err, "") << c.error;
      EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.error;
      EXPECT_TRUE(second.ok) << c.error;
      EXPECT_TRUE(contents_of(next_dst) == contents_of(next)) << c.error;
      EXPECT_EQ(next_clones, c.asked_again ? 1u : 0u) << c.error;
    });
    EXPECT_EQ(child.status, 0) << c.error << "\n" << child.err;
    unlink(dst.c_str());
    unlink(next_dst.c_str());
    unlink((fs / "log").c_str());
  }
}

TEST(CopyFileData, SeekingForDataFailingPartWayIsReported) {
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 64);
  std::string src = fs / "src", dst = fs / "dst";
  make_sparse_file(src, 8 * MiB, {{MiB, 2 * MiB}, {5 * MiB, 6 * MiB}});
  struct Case {
    const char *what, *rules;
    bool ok;
    std::string err;
  } cases[] = {
      // At the start nothing is copied yet: the block copy takes over.
      {"EOPNOTSUPP at once", "lseek:1:EOPNOTSUPP:path=/src", true, ""},
      {"ENOSYS at once", "lseek:1:ENOSYS:path=/src", true, ""},
      {"EIO looking for the first hole", "lseek:2:EIO:path=/src", true, ""},
      // The first run is copied (seeks 1 to 3, the third putting the source
      // there); the fourth looks for the second run.
      {"EIO after a run", "lseek:4:EIO:path=/src", false,
       "install: cannot lseek " + q(src) + ": Input/output error\n"},
  };
  for (const Case &c : cases) {
    DataCopy r;
    {
      FaultRules rules(c.rules);
      r = copy_data_of(src, dst, install_options());
    }
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.ok) {
      EXPECT_TRUE(contents_of(dst) == contents_of(src)) << c.what;
    }
    unlink(dst.c_str());
  }
}

// The size of PATH, asked for without any wrapper of the fault injector
// seeing it (the injector is not made for threads).
static off_t raw_size(const std::string &path) {
  struct stat st;
  if (syscall(SYS_newfstatat, AT_FDCWD, path.c_str(), &st, 0) != 0)
    return -1;
  return st.st_size;
}

TEST(CopyFileData, SourceThatGrowsOrShrinksDuringTheCopy) {
  // The kernel is let copy 64 KiB a call, so that another thread can change
  // the source once a quarter of it is copied.  The copy holds a prefix of
  // what the source held at each point: all of it when the source grew in
  // time, what was there up to where it was cut when it shrank.
  RUN_UNDER_FAULT_INJECTOR();
  MOUNT_OR_SKIP(fs, MOUNT_TMPFS, 256);
  const off_t size = 64 * MiB, quarter = 16 * MiB, cut = 8 * MiB;
  std::string src = fs / "src", dst = fs / "dst";
  for (bool grow : {true, false}) {
    for (ReflinkMode mode : {REFLINK_AUTO, REFLINK_NEVER}) {
      std::string what = std::string(grow ? "grows" : "shrinks") +
                         (mode == REFLINK_NEVER ? ", buffer only" : "");
      make_sparse_file(src, size, {{0, size}});
      std::string original = contents_of(src);
      std::atomic<bool> done{false}, changed{false};
      std::thread changer([&] {
        while (!done && raw_size(dst) < quarter) {
        }
        if (done)
          return;
        int fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, src.c_str(), O_WRONLY));
        if (grow)
          (void)!syscall(SYS_pwrite64, fd, original.data(), MiB, size);
        else
          (void)!syscall(SYS_ftruncate, fd, cut);
        syscall(SYS_close, fd);
        changed = true;
      });
      CopyOptions o = install_options();
      o.reflink_mode = mode;
      DataCopy r;
      {
        FaultRules rules("copy_file_range:1+:max=65536:path=/src");
        r = copy_data_of(src, dst, o);
      }
      done = true;
      changer.join();
      EXPECT_TRUE(r.ok) << what;
      EXPECT_EQ(r.err, "") << what;
      std::string copied = contents_of(dst), now = contents_of(src);
      const std::string &reference = grow ? now : original;
      EXPECT_TRUE(copied.size() <= reference.size() &&
                  reference.compare(0, copied.size(), copied) == 0)
          << what << ": the copy's " << copied.size() << " bytes";
      if (changed) {
        // Shrunk: nothing past where the copy stood when it was cut.
        EXPECT_GE(static_cast<off_t>(copied.size()), grow ? size : quarter)
            << what;
      } else {
        std::cout << what << ": the copy ended before the source changed\n";
        EXPECT_EQ(static_cast<off_t>(copied.size()), size) << what;
      }
      unlink(dst.c_str());
    }
  }
}
