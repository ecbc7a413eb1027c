// time-compare: whether a destination's modification time is older than a
// source's, optionally at the timestamp resolution of the destination's file
// system, which is learnt once per device.
#pragma once

#include <sys/stat.h>

// Option bit of compare_to_source_time: first truncate the source time to
// the resolution of the destination's file system.
inline constexpr int truncate_source = 1;

// Compares the modification time in DST_ST, the status of DST_NAME, with the
// one in SRC_ST.  Returns -1 when the destination is older, 0 when both are
// the same, 1 when the destination is newer, and -2 when the resolution probe
// could not set or read back the destination's times.  The probe may briefly
// change DST_NAME's modification time and puts back the times in DST_ST.
[[nodiscard]] int compare_to_source_time(const char *dst_name,
                                         const struct stat *dst_st,
                                         const struct stat *src_st,
                                         int options);
