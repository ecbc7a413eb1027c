#include "time-compare.h"

#include <stdint.h>
#include <stdlib.h>

#include "hash.h"
#include "utimens.h"

// What is known of the timestamp resolution of one destination device.
struct TimeResolution {
  uint64_t device;       // st_dev of the destination
  int32_t resolution_ns; // 1, 10, ..., 1000000000, or 2000000000 (2 s)
  bool known;            // confirmed: used without further examination
};

static constexpr int32_t two_seconds = 2000000000;

// Both live until the process exits.
static HashTable *resolution_cache;
static TimeResolution *spare_resolution_record;

static size_t resolution_hash(const void *item, size_t bucket_count) {
  return static_cast<const TimeResolution *>(item)->device % bucket_count;
}

static bool resolution_equal(const void *probe, const void *item) {
  return static_cast<const TimeResolution *>(probe)->device ==
         static_cast<const TimeResolution *>(item)->device;
}

// The cached record of DEVICE, or TEMPORARY (whose findings are then lost)
// when memory is short.  The cache is only a saving, so its allocations use
// malloc: running out of memory must not end the program here.
static TimeResolution *resolution_record(uint64_t device,
                                         TimeResolution *temporary) {
  if (!resolution_cache)
    resolution_cache =
        hash_table_create(16, nullptr, resolution_hash, resolution_equal, free);
  TimeResolution *record = nullptr;
  if (resolution_cache) {
    if (!spare_resolution_record) {
      spare_resolution_record =
          static_cast<TimeResolution *>(malloc(sizeof(TimeResolution)));
      if (spare_resolution_record)
        *spare_resolution_record = {0, two_seconds, false};
    }
    if (spare_resolution_record) {
      spare_resolution_record->device = device;
      record = static_cast<TimeResolution *>(
          hash_table_add(resolution_cache, spare_resolution_record));
      if (record == spare_resolution_record)
        spare_resolution_record = nullptr; // kept by the cache
    }
    if (!record) {
      TimeResolution probe = {device, two_seconds, false};
      record = static_cast<TimeResolution *>(
          hash_table_find(resolution_cache, &probe));
    }
  }
  return record ? record : temporary;
}

// Lowers (*SEC, *NSEC) to a multiple of RESOLUTION nanoseconds.
static void truncate_time(time_t *sec, long *nsec, int32_t resolution) {
  *nsec -= *nsec % resolution;
  if (resolution == two_seconds)
    *sec &= ~static_cast<time_t>(1);
}

static int compare_times(time_t a, long an, time_t b, long bn) {
  if (a != b)
    return a < b ? -1 : 1;
  if (an != bn)
    return an < bn ? -1 : 1;
  return 0;
}

// The estimate that DST_ST's own nanoseconds allow, at most CURRENT: a power
// of ten from 10 up, or two seconds when no time has a fraction or an odd
// second.  Returns 1 when a time is not a multiple of 10 ns, which settles
// the resolution as 1 ns.
static int32_t estimate_resolution(const struct stat *dst_st, int32_t current) {
  const struct timespec times[3] = {dst_st->st_atim, dst_st->st_mtim,
                                    dst_st->st_ctim};
  auto all_divisible = [&](long divisor) {
    for (const struct timespec &t : times)
      if (t.tv_nsec % divisor != 0)
        return false;
    return true;
  };
  if (!all_divisible(10))
    return 1;
  if (current <= 10 || !all_divisible(100))
    return 10;
  int32_t m = 100;
  while (m < current && m < 1000000000 && all_divisible(m * 10L))
    m *= 10;
  if (m == 1000000000 && current > m) {
    // No fraction at all: only an odd second shows that whole seconds are
    // kept rather than pairs of them.
    for (const struct timespec &t : times)
      if (t.tv_sec & 1)
        return m;
    return two_seconds;
  }
  return m;
}

// The resolution that the stored probe time (S, NS) shows, given that the
// probe was made for estimate M.
static int32_t probed_resolution(time_t s, long ns, int32_t m) {
  // An odd second was asked for only with the two-second estimate: keeping
  // it shows at most one second.
  long v = ns + ((s & 1) ? 1000000000L : 0);
  if (v % 10 != 0)
    return 1;
  if (m == 10)
    return 10;
  int32_t resolution = 10;
  while (resolution < m && resolution < 1000000000 &&
         v % (resolution * 10L) == 0)
    resolution *= 10;
  if (resolution == 1000000000 && m > resolution && v == 0)
    return two_seconds;
  return resolution;
}

// Stores on DST_NAME a time with nonzero digits below the estimate M and sees
// which of them the file system keeps, putting back the times found in
// DST_ST where it kept another; the resolution, or -1 when the probe time
// could not be set or read back.
static int32_t measure_resolution(const char *dst_name,
                                  const struct stat *dst_st, int32_t m) {
  time_t a = dst_st->st_mtim.tv_sec;
  long an = dst_st->st_mtim.tv_nsec;
  bool is_link = S_ISLNK(dst_st->st_mode);
  struct timespec probe[2];
  probe[0] = dst_st->st_atim;
  probe[1].tv_sec = m == two_seconds ? a | 1 : a;
  probe[1].tv_nsec = an + m / 9; // 1, 11, 111, ... or 222222222
  int set = is_link ? set_link_times(dst_name, probe)
                    : set_file_times_by_name(dst_name, probe);
  if (set != 0)
    return -1;

  struct stat stored;
  int reread = is_link ? lstat(dst_name, &stored) : stat(dst_name, &stored);
  if (reread != 0 || stored.st_mtim.tv_sec != a ||
      stored.st_mtim.tv_nsec != an) {
    const struct timespec found[2] = {dst_st->st_atim, dst_st->st_mtim};
    // Best effort: a failure here leaves only the probe time behind.
    (void)(is_link ? set_link_times(dst_name, found)
                   : set_file_times_by_name(dst_name, found));
    if (reread != 0)
      return -1;
  }
  return probed_resolution(stored.st_mtim.tv_sec, stored.st_mtim.tv_nsec, m);
}

int compare_to_source_time(const char *dst_name, const struct stat *dst_st,
                           const struct stat *src_st, int options) {
  time_t a = dst_st->st_mtim.tv_sec;
  long an = dst_st->st_mtim.tv_nsec;
  time_t b = src_st->st_mtim.tv_sec;
  long bn = src_st->st_mtim.tv_nsec;
  if (!(options & truncate_source))
    return compare_times(a, an, b, bn);

  if (a == b && an == bn)
    return 0;
  // More than a second apart: no resolution can make them equal.
  if (a < b - 1)
    return -1;
  if (b < a - 1)
    return 1;

  TimeResolution temporary = {0, two_seconds, false};
  TimeResolution *record = resolution_record(dst_st->st_dev, &temporary);
  if (record->known) {
    truncate_time(&b, &bn, record->resolution_ns);
    return compare_times(a, an, b, bn);
  }

  int32_t m = estimate_resolution(dst_st, record->resolution_ns);
  if (m == 1) {
    record->resolution_ns = 1;
    record->known = true;
    return compare_times(a, an, b, bn);
  }
  record->resolution_ns = m;
  time_t masked_b = m == two_seconds ? b & ~static_cast<time_t>(1) : b;
  if (b < a || (b == a && bn < an))
    return 1; // truncation only lowers the source
  if (a < masked_b || (a == masked_b && an < bn - bn % m))
    return -1; // older even at the coarsest resolution still possible

  // Too close to decide.
  int32_t resolution = measure_resolution(dst_name, dst_st, m);
  if (resolution < 0)
    return -2;
  record->resolution_ns = resolution;
  record->known = true;
  truncate_time(&b, &bn, resolution);
  return compare_times(a, an, b, bn);
}
