#include "utimens.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "contract.h"

// Tri-states: 0 not yet known, 1 the nanosecond calls work, -1 the kernel
// lacks them (ENOSYS), so they are never tried again.
static int fd_times_support;   // utimensat on names and futimens
static int link_times_support; // utimensat with AT_SYMLINK_NOFOLLOW

int validate_timespec(struct timespec pair[2]) {
  REQUIRE(pair, "timespec");
  // Both entries are checked before either is rewritten: a pair that is
  // refused comes back as it was given.
  for (int i = 0; i < 2; i++) {
    long ns = pair[i].tv_nsec;
    if (ns != UTIME_NOW && ns != UTIME_OMIT && (ns < 0 || ns >= 1000000000)) {
      errno = EINVAL;
      return -1;
    }
  }
  bool special = false;
  int omitted = 0;
  for (int i = 0; i < 2; i++) {
    long ns = pair[i].tv_nsec;
    if (ns == UTIME_NOW || ns == UTIME_OMIT) {
      pair[i].tv_sec = 0;
      special = true;
      omitted += ns == UTIME_OMIT;
    }
  }
  if (!special)
    return 0;
  return omitted == 1 ? 2 : 1;
}

void current_time(struct timespec *out) {
  if (clock_gettime(CLOCK_REALTIME, out) == 0)
    return;
  // Only when the clock call itself is unavailable.
  struct timeval now;
  gettimeofday(&now, nullptr);
  out->tv_sec = now.tv_sec;
  out->tv_nsec = now.tv_usec * 1000;
}

int resolve_special_times(const struct stat *st, struct timespec **pair) {
  struct timespec *p = *pair;
  if (p[0].tv_nsec == UTIME_OMIT) {
    if (p[1].tv_nsec == UTIME_OMIT)
      return 1;
    p[0] = st->st_atim;
    if (p[1].tv_nsec == UTIME_NOW)
      current_time(&p[1]);
    return 0;
  }
  if (p[0].tv_nsec == UTIME_NOW) {
    if (p[1].tv_nsec == UTIME_NOW) {
      *pair = nullptr; // the microsecond calls take none as "now" for both
      return 0;
    }
    current_time(&p[0]);
  }
  if (p[1].tv_nsec == UTIME_OMIT)
    p[1] = st->st_mtim;
  else if (p[1].tv_nsec == UTIME_NOW)
    current_time(&p[1]);
  return 0;
}

// The results of validated_copy that the setters tell apart beyond -1, 0
// and 1, and the state the setters move the second into.
enum {
  ONE_TIME_OMITTED = 2, // exactly one entry is UTIME_OMIT
  // That entry now holds the file's own time, from a status read into the
  // setter's stat record, which the fall-back then need not read again.
  OMITTED_TIME_FILLED = 3,
};

// Copies PAIR into COPY and validates the copy; *WORK becomes the copy, or
// null without a pair.  Returns validate_timespec's result (0 without a pair).
static int validated_copy(const struct timespec pair[2],
                          struct timespec copy[2], struct timespec **work) {
  *work = nullptr;
  if (!pair)
    return 0;
  copy[0] = pair[0];
  copy[1] = pair[1];
  *work = copy;
  return validate_timespec(copy);
}

// Puts the file's own time in place of the one UTIME_OMIT entry of PAIR.
// Some kernels mishandle a single UTIME_OMIT, so none reaches them.
static void fill_omitted(const struct stat *st, struct timespec pair[2]) {
  if (pair[0].tv_nsec == UTIME_OMIT)
    pair[0] = st->st_atim;
  else
    pair[1] = st->st_mtim;
}

// The microsecond calls go to the kernel directly where it has them: the C
// library builds its functions of the same names on utimensat, so they would
// fail exactly where this fall-back is needed.
static int microsecond_times_at(int fd, const char *name,
                                const struct timeval tv[2]) {
#ifdef SYS_futimesat
  return static_cast<int>(syscall(SYS_futimesat, fd, name, tv));
#else
  return futimesat(fd, name, tv);
#endif
}

static int microsecond_times(const char *name, const struct timeval tv[2]) {
#ifdef SYS_utimes
  return static_cast<int>(syscall(SYS_utimes, name, tv));
#else
  return utimes(name, tv);
#endif
}

static int status_of(int fd, const char *name, struct stat *st) {
  return fd < 0 ? stat(name, st) : fstat(fd, st);
}

// Converts TS into TV; returns TV, or null for a null TS (the current time).
static struct timeval *to_microseconds(const struct timespec *ts,
                                       struct timeval tv[2]) {
  if (!ts)
    return nullptr;
  for (int i = 0; i < 2; i++) {
    tv[i].tv_sec = ts[i].tv_sec;
    tv[i].tv_usec = ts[i].tv_nsec / 1000;
  }
  return tv;
}

// Some kernels round microseconds of a half second or more up to the next
// whole second.  Where the times stored on FD show exactly that, sets them
// again from TV without the fraction: the earlier second is closer than the
// later one.  Returns nothing: the times are set already, and this is only a
// refinement.
static void undo_rounding_up(int fd, struct timeval tv[2]) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return;
  const struct timespec stored[2] = {st.st_atim, st.st_mtim};
  bool corrected = false;
  for (int i = 0; i < 2; i++) {
    if (tv[i].tv_usec >= 500000 && stored[i].tv_sec == tv[i].tv_sec + 1 &&
        stored[i].tv_nsec == 0) {
      tv[i].tv_usec = 0;
      corrected = true;
    }
  }
  if (corrected)
    (void)microsecond_times_at(fd, nullptr, tv); // best effort, as above
}

int set_file_times(int fd, const char *name, const struct timespec pair[2]) {
  struct timespec copy[2];
  struct timespec *ts;
  int r = validated_copy(pair, copy, &ts);
  if (r < 0)
    return -1;
  if (!name) {
    if (fd < 0) {
      errno = EBADF;
      return -1;
    }
    // Without a name to fall back on, a closed descriptor must fail here,
    // before any time is converted or emulated.
    if (dup2(fd, fd) != fd)
      return -1;
  }

  struct stat st;
  if (fd_times_support >= 0) {
    if (r == ONE_TIME_OMITTED) {
      if (status_of(fd, name, &st) != 0)
        return -1;
      fill_omitted(&st, ts);
      r = OMITTED_TIME_FILLED;
    }
    int result = fd < 0 ? utimensat(AT_FDCWD, name, ts, 0) : futimens(fd, ts);
    if (result > 0) { // impossible from a sound kernel: treat as missing
      errno = ENOSYS;
      result = -1;
    }
    // Any errno but ENOSYS is the file's own failure: the call exists.
    if (result == 0 || errno != ENOSYS) {
      fd_times_support = 1;
      return result;
    }
  }

  // ENOSYS: emulate the special values over the microsecond calls.
  fd_times_support = -1;
  link_times_support = -1;
  if (r != 0) {
    if (r != OMITTED_TIME_FILLED && status_of(fd, name, &st) != 0)
      return -1;
    if (ts && resolve_special_times(&st, &ts) == 1)
      return 0; // both omitted: nothing to change
  }

  struct timeval tv[2];
  struct timeval *values = to_microseconds(ts, tv);

  if (fd < 0)
    return microsecond_times_at(AT_FDCWD, name, values);
  if (microsecond_times_at(fd, nullptr, values) != 0)
    return name ? microsecond_times(name, values) : -1;

  if (values && (tv[0].tv_usec >= 500000 || tv[1].tv_usec >= 500000))
    undo_rounding_up(fd, tv);
  return 0;
}

int set_file_times_by_name(const char *name, const struct timespec pair[2]) {
  return set_file_times(-1, name, pair);
}

int set_link_times(const char *name, const struct timespec pair[2]) {
  struct timespec copy[2];
  struct timespec *ts;
  int r = validated_copy(pair, copy, &ts);
  if (r < 0)
    return -1;

  struct stat st;
  if (link_times_support >= 0) {
    if (r == ONE_TIME_OMITTED) {
      if (lstat(name, &st) != 0)
        return -1;
      fill_omitted(&st, ts);
      r = OMITTED_TIME_FILLED;
    }
    int result = utimensat(AT_FDCWD, name, ts, AT_SYMLINK_NOFOLLOW);
    if (result > 0) { // impossible from a sound kernel: treat as missing
      errno = ENOSYS;
      result = -1;
    }
    // Any errno but ENOSYS is the file's own failure: the call exists, and
    // with it the plain form.
    if (result == 0 || errno != ENOSYS) {
      link_times_support = 1;
      fd_times_support = 1;
      return result;
    }
  }

  // ENOSYS: only a name that is not a link can still be served.
  link_times_support = -1;
  if (r != OMITTED_TIME_FILLED && lstat(name, &st) != 0)
    return -1;
  if (r != 0 && ts && resolve_special_times(&st, &ts) == 1)
    return 0; // both omitted: nothing to change
  if (!S_ISLNK(st.st_mode))
    return set_file_times(-1, name, ts);
  errno = ENOSYS; // the microsecond calls would follow the link
  return -1;
}
