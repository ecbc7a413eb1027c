#include "time-compare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "run-program.h"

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
      {{100, 5}, {100, 7}, -1},
      {{100, 7}, {100, 5}, 1},
      {{100, 5}, {100, 5}, 0},
      {{99, 999999999}, {100, 0}, -1},
      {{101, 0}, {100, 999999999}, 1},
      {{-5, 0}, {5, 0}, -1},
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
