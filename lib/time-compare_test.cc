#include "time-compare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "hash.h"
#include "scratch-dir.h"
#include "test-files.h"

// A status record with the given times (seconds, nanoseconds) on the device
// DEVICE.  Devices above 0xfe000000 are not real ones: every test that lets
// the cache learn about a device uses its own.
static struct stat status(dev_t device, struct timespec atime,
                          struct timespec mtime, struct timespec ctime) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_dev = device;
  st.st_mode = S_IFREG | 0644;
  st.st_atim = atime;
  st.st_mtim = mtime;
  st.st_ctim = ctime;
  return st;
}

static struct stat at(dev_t device, time_t s, long ns) {
  return status(device, {s, ns}, {s, ns}, {s, ns});
}

// A name that no probe can use: a result of -2 shows that a probe was made.
static const char no_file[] = "/nonexistent/fenwood-time-compare";

TEST(CompareToSourceTime, PlainComparison) {
  struct {
    struct timespec dst, src;
    int result;
  } cases[] = {
      {{100, 5}, {100, 7}, -1},        {{100, 7}, {100, 5}, 1},
      {{100, 5}, {100, 5}, 0},         {{99, 999999999}, {100, 0}, -1},
      {{101, 0}, {100, 999999999}, 1}, {{-5, 0}, {5, 0}, -1},
  };
  for (const auto &c : cases) {
    std::string name = std::to_string(c.dst.tv_sec) + "." +
                       std::to_string(c.dst.tv_nsec) + " vs " +
                       std::to_string(c.src.tv_sec) + "." +
                       std::to_string(c.src.tv_nsec);
    // Without truncate_source no record is consulted and nothing probed.
    struct stat d = status(0xfe000001, {0, 0}, c.dst, {0, 0});
    struct stat s = status(0xfe000001, {0, 0}, c.src, {0, 0});
    EXPECT_EQ(compare_to_source_time(no_file, &d, &s, 0), c.result) << name;
  }
}

TEST(CompareToSourceTime, EqualTimesNeedNoResolution) {
  struct stat d = at(0xfe000002, 100, 0), s = at(0xfe000002, 100, 0);
  EXPECT_EQ(compare_to_source_time(no_file, &d, &s, truncate_source), 0);
}

TEST(CompareToSourceTime, SecondsFarApartAnswerAtOnce) {
  // The destinations' 5 ns would settle the device as 1 ns if the record
  // were looked at; the later close call shows that it was not.
  const dev_t device = 0xfe000003;
  struct stat d100 = at(device, 100, 5), s103 = at(device, 103, 0);
  struct stat d103 = at(device, 103, 5), s100 = at(device, 100, 0);
  EXPECT_EQ(compare_to_source_time(no_file, &d100, &s103, truncate_source), -1);
  EXPECT_EQ(compare_to_source_time(no_file, &d103, &s100, truncate_source), 1);
  struct stat d = at(device, 100, 0), s = at(device, 100, 500);
  EXPECT_EQ(compare_to_source_time(no_file, &d, &s, truncate_source), -2);
}

TEST(CompareToSourceTime, DigitsNotOfTensSettleOneNanosecond) {
  const dev_t device = 0xfe000004;
  // Only the status-change time has a last digit: still decisive.
  struct stat d = status(device, {100, 0}, {100, 5}, {90, 3});
  struct stat s = at(device, 100, 7);
  EXPECT_EQ(compare_to_source_time(no_file, &d, &s, truncate_source), -1);
  // The device is now known: times that would need a probe need none and
  // are compared at full precision.
  struct stat d2 = at(device, 100, 0), s2 = at(device, 100, 500);
  EXPECT_EQ(compare_to_source_time(no_file, &d2, &s2, truncate_source), -1);
  struct stat d3 = at(device, 101, 0), s3 = at(device, 100, 999999999);
  EXPECT_EQ(compare_to_source_time(no_file, &d3, &s3, truncate_source), 1);
}

TEST(CompareToSourceTime, DecidesFromTheEstimateWithoutProbing) {
  const dev_t device = 0xfe000005;
  struct {
    struct timespec dst, src;
    int result;
  } cases[] = {
      // Destination times of whole milliseconds: the resolution may be as
      // coarse as 1 ms, so only a source at least 1 ms later is newer.
      {{100, 5000000}, {100, 4999999}, 1},
      {{100, 5000000}, {100, 6000000}, -1},
      {{100, 5000000}, {101, 0}, -1},
      {{101, 5000000}, {100, 5000001}, 1},
  };
  for (const auto &c : cases) {
    std::string name = std::to_string(c.dst.tv_nsec) + " vs " +
                       std::to_string(c.src.tv_sec) + "." +
                       std::to_string(c.src.tv_nsec);
    struct stat d = status(device, c.dst, c.dst, c.dst);
    struct stat s = status(device, {0, 0}, c.src, {0, 0});
    EXPECT_EQ(compare_to_source_time(no_file, &d, &s, truncate_source),
              c.result)
        << name;
  }
  // Within the same millisecond only a probe can tell.
  struct stat d = at(device, 100, 5000000), s = at(device, 100, 5000001);
  EXPECT_EQ(compare_to_source_time(no_file, &d, &s, truncate_source), -2);
}

static std::string show(const struct timespec &t) {
  return "(" + std::to_string(t.tv_sec) + ", " + std::to_string(t.tv_nsec) +
         ")";
}

// Gives PATH (not followed when a link) the times ATIME and MTIME.
static void put_times(const std::string &path, struct timespec atime,
                      struct timespec mtime) {
  const struct timespec t[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << strerror(errno);
}

// A destination named "dst" with the given times, on the simulated file
// system that the test's child runs with.
struct Destination {
  ScratchDir dir;
  std::string path = dir / "dst";
  Destination(struct timespec atime, struct timespec mtime, bool link = false) {
    if (link) {
      EXPECT_EQ(symlink("missing", path.c_str()), 0);
    } else {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
      close(fd);
    }
    put_times(path, atime, mtime);
  }
  // Compares with a source whose modification time is (S, NS), counting in
  // *PROBES the times the destination's times were set meanwhile.
  int compare(time_t s, long ns, size_t *probes) {
    struct stat d = link_status(path);
    struct stat src = at(d.st_dev, s, ns);
    FaultLog log(dir / "log", "utimensat,futimens,futimesat,utimes");
    int result =
        compare_to_source_time(path.c_str(), &d, &src, truncate_source);
    *probes = log.lines().size();
    return result;
  }
};

TEST(CompareToSourceTimeProbe, TwoSecondFileSystem) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_TIME_RESOLUTION=2000000000",
                           "FENWOOD_TIME_PATH=/dst");
  Destination dst({100, 0}, {100, 0});
  size_t probes;
  // The source's odd second cannot be kept here: it is truncated to 100 s.
  EXPECT_EQ(dst.compare(101, 0, &probes), 0);
  EXPECT_EQ(probes, 1u); // the probe time was stored as the old time
  EXPECT_EQ(show(link_status(dst.path).st_mtim), "(100, 0)");
  // Known from now on: no more probes.
  EXPECT_EQ(dst.compare(101, 999999999, &probes), 0);
  EXPECT_EQ(dst.compare(102, 0, &probes), -1);
  EXPECT_EQ(dst.compare(99, 0, &probes), 1);
  EXPECT_EQ(probes, 0u);
}

TEST(CompareToSourceTimeProbe, MicrosecondFileSystem) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_TIME_RESOLUTION=1000",
                           "FENWOOD_TIME_PATH=/dst");
  Destination dst({100, 5000}, {100, 5000});
  size_t probes;
  EXPECT_EQ(dst.compare(100, 5999, &probes), 0);
  EXPECT_EQ(show(link_status(dst.path).st_mtim), "(100, 5000)");
  EXPECT_EQ(dst.compare(100, 6000, &probes), -1);
  EXPECT_EQ(dst.compare(100, 4999, &probes), 1);
  EXPECT_EQ(dst.compare(100, 5001, &probes), 0);
  EXPECT_EQ(probes, 0u);
}

// Nanosecond time stamps whose status-change times happen to be whole
// seconds: only a probe shows that the digits are kept.
TEST(CompareToSourceTimeProbe, PutsBackTheFoundTimes) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_CTIME_RESOLUTION=1000000000",
                           "FENWOOD_TIME_PATH=/dst");
  Destination dst({100, 700}, {100, 500});
  size_t probes;
  EXPECT_EQ(dst.compare(100, 503, &probes), -1);
  EXPECT_EQ(probes, 2u); // the probe and the times put back
  struct stat st = link_status(dst.path);
  EXPECT_EQ(show(st.st_atim), "(100, 700)");
  EXPECT_EQ(show(st.st_mtim), "(100, 500)");
  EXPECT_EQ(dst.compare(100, 501, &probes), -1);
  EXPECT_EQ(dst.compare(100, 499, &probes), 1);
  EXPECT_EQ(probes, 0u);
}

TEST(CompareToSourceTimeProbe, ProbesALinkItself) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_CTIME_RESOLUTION=1000000000",
                           "FENWOOD_TIME_PATH=/dst");
  Destination dst({100, 700}, {100, 500}, true);
  size_t probes;
  EXPECT_EQ(dst.compare(100, 503, &probes), -1);
  EXPECT_EQ(probes, 2u);
  struct stat st = link_status(dst.path);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(show(st.st_atim), "(100, 700)");
  EXPECT_EQ(show(st.st_mtim), "(100, 500)");
}

TEST(CompareToSourceTimeProbe, FailuresGiveMinusTwo) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_CTIME_RESOLUTION=1000000000",
                           "FENWOOD_TIME_PATH=/dst");
  Destination dst({100, 700}, {100, 500});
  size_t probes;
  {
    FaultRules rules("utimensat:1:EPERM");
    EXPECT_EQ(dst.compare(100, 503, &probes), -2);
  }
  {
    // The probe is stored but cannot be read back: the found times are put
    // back all the same.
    FaultRules rules("stat:1:EIO:path=/dst");
    EXPECT_EQ(dst.compare(100, 503, &probes), -2);
    EXPECT_EQ(probes, 2u);
  }
  struct stat st = link_status(dst.path);
  EXPECT_EQ(show(st.st_atim), "(100, 700)");
  EXPECT_EQ(show(st.st_mtim), "(100, 500)");
  // Nothing was learnt: the next comparison probes again, and succeeds.
  EXPECT_EQ(dst.compare(100, 503, &probes), -1);
  EXPECT_EQ(probes, 2u);
}

static void *no_memory(size_t) {
  return nullptr;
}
static void *no_zeroed_memory(size_t, size_t) {
  return nullptr;
}

TEST(CompareToSourceTimeProbe, WithoutMemoryProbesEveryTime) {
  RUN_UNDER_FAULT_INJECTOR("FENWOOD_CTIME_RESOLUTION=1000000000",
                           "FENWOOD_TIME_PATH=/dst");
  Destination dst({100, 700}, {100, 500});
  hash_table_malloc = no_memory;
  hash_table_calloc = no_zeroed_memory;
  size_t probes;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(dst.compare(100, 503, &probes), -1) << i;
    EXPECT_EQ(probes, 2u) << i;
  }
  hash_table_malloc = malloc;
  hash_table_calloc = calloc;
  EXPECT_EQ(show(link_status(dst.path).st_mtim), "(100, 500)");
}
