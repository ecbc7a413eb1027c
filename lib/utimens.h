// utimens: setting the access and modification times of a file with
// nanosecond precision, falling back to the microsecond calls where the
// kernel lacks the nanosecond ones.
#pragma once

#include <sys/stat.h> // struct stat, UTIME_NOW, UTIME_OMIT
#include <time.h>

// A timestamp pair is PAIR[0] the access time and PAIR[1] the modification
// time; a nanoseconds value of UTIME_NOW means the current time and one of
// UTIME_OMIT leaves that time unchanged.  A null pair sets both times to the
// current time.

// Checks PAIR's nanoseconds and sets the seconds of every special entry to 0.
// Returns -1 with errno EINVAL when a value is out of range, 0 when neither
// entry is special, 2 when exactly one entry is UTIME_OMIT, else 1.
// REQUIRES: PAIR is not null.
[[nodiscard]] int validate_timespec(struct timespec pair[2]);

// Replaces the special entries of **PAIR by the times in ST or the current
// time, or sets *PAIR to null when both are UTIME_NOW.  Returns 1 when both
// are UTIME_OMIT (nothing to do, *PAIR untouched), else 0.
[[nodiscard]] int resolve_special_times(const struct stat *st,
                                        struct timespec **pair);

// The current wall-clock time.
void current_time(struct timespec *out);

// Sets the times of the file open as FD (-1 for none) or else named NAME
// (null for none).  Returns 0, or -1 with errno set.  PAIR is not modified.
[[nodiscard]] int set_file_times(int fd, const char *name,
                                 const struct timespec pair[2]);

// set_file_times(-1, NAME, PAIR).
[[nodiscard]] int set_file_times_by_name(const char *name,
                                         const struct timespec pair[2]);

// Sets the times of NAME itself, never following a final symbolic link.
// Returns 0, or -1 with errno set; ENOSYS for a symbolic link where the
// kernel cannot set a link's times.  PAIR is not modified.
[[nodiscard]] int set_link_times(const char *name,
                                 const struct timespec pair[2]);
