/*
 * Checks the time setters and their helpers against real files in a scratch directory and, for the
 * fall-back, under a fault injector that makes the nanosecond calls answer ENOSYS. The first tests
 * take the helpers on their own, mostly from tables; the next ones set times and read them back
 * from the file. The fall-back tests also compare the logged calls, since stored times alone do
 * not show which call set them. Order matters there: the code under test remembers in static
 * variables that a call answered ENOSYS and does not try it again in that process.
 */
#include "utimens.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault-child.h"
#include "scratch-dir.h"
#include "test-files.h"

// Turns a time into text, so that one string comparison covers both fields and a failure reads
// clearly: {5, UTIME_NOW} becomes "(5, NOW)". Out-of-range nanoseconds such as -1 are printed as
// plain numbers.
static std::string show(const struct timespec &t) {
  if (t.tv_nsec == UTIME_NOW)
    return "(" + std::to_string(t.tv_sec) + ", NOW)";
  if (t.tv_nsec == UTIME_OMIT)
    return "(" + std::to_string(t.tv_sec) + ", OMIT)";
  return "(" + std::to_string(t.tv_sec) + ", " + std::to_string(t.tv_nsec) +
         ")";
}

// Gives PATH (not followed when a link) the times (ATIME, 0) and (MTIME, 0)
// directly through the kernel.
static void put_times(const std::string &path, time_t atime, time_t mtime) {
  const struct timespec t[2] = {{atime, 0}, {mtime, 0}};
  // A failed ASSERT returns from this helper alone: the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << strerror(errno);
}

// Reads the clock without current_time, which is itself under test here.
static struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// T >= LOW, equal times included. Nanoseconds count only within the same second: (6, 0) is not
// before (5, 999999999).
static bool not_before(const struct timespec &t, const struct timespec &low) {
  return t.tv_sec > low.tv_sec ||
         (t.tv_sec == low.tv_sec && t.tv_nsec >= low.tv_nsec);
}

// LOW <= T <= HIGH, allowing for file systems that store the coarse clock.
static bool within(const struct timespec &t, const struct timespec &low,
                   const struct timespec &high) {
  // The coarse clock lags behind the one now() reads, so a stored time may lie slightly before
  // LOW. The lower bound therefore compares whole seconds less one: with LOW (100, 900), a T of
  // (99, 0) still passes. The upper bound stays exact.
  return t.tv_sec >= low.tv_sec - 1 && not_before(high, t);
}

// One pair for validate_timespec, with the return value and the contents expected afterwards.
struct ValidateCase {
  struct timespec in[2];
  int result;
  struct timespec out[2]; // the pair afterwards (unchanged after -1)
};

// The rows sit on the borders of the rules: 999999999 is the last valid nanosecond value and
// 1000000000 the first refused one. Two UTIME_OMIT entries give 1, not 2, because 2 stands for
// exactly one. UTIME_NOW + 1 is neither special value and lies above the range, so it is refused.
const ValidateCase validate_cases[] = {
    {{{0, 999999999}, {0, 0}}, 0, {{0, 999999999}, {0, 0}}},
    {{{5, 7}, {-3, 1}}, 0, {{5, 7}, {-3, 1}}}, // negative seconds are times
    {{{5, UTIME_NOW}, {7, 0}}, 1, {{0, UTIME_NOW}, {7, 0}}},
    {{{5, UTIME_NOW}, {7, UTIME_NOW}}, 1, {{0, UTIME_NOW}, {0, UTIME_NOW}}},
    {{{5, UTIME_OMIT}, {7, 0}}, 2, {{0, UTIME_OMIT}, {7, 0}}},
    {{{5, 1}, {7, UTIME_OMIT}}, 2, {{5, 1}, {0, UTIME_OMIT}}},
    {{{5, UTIME_NOW}, {7, UTIME_OMIT}}, 2, {{0, UTIME_NOW}, {0, UTIME_OMIT}}},
    {{{5, UTIME_OMIT}, {7, UTIME_OMIT}}, 1, {{0, UTIME_OMIT}, {0, UTIME_OMIT}}},
    {{{5, 1000000000}, {7, 0}}, -1, {{5, 1000000000}, {7, 0}}},
    {{{5, 0}, {7, -1}}, -1, {{5, 0}, {7, -1}}},
    {{{5, UTIME_NOW + 1}, {7, 0}}, -1, {{5, UTIME_NOW + 1}, {7, 0}}},
    // A bad entry after a special one: nothing is rewritten.
    {{{5, UTIME_NOW}, {7, -1}}, -1, {{5, UTIME_NOW}, {7, -1}}},
    {{{5, UTIME_OMIT}, {7, 1000000000}},
     -1,
     {{5, UTIME_OMIT}, {7, 1000000000}}},
};

TEST(ValidateTimespec, ClassifiesPairs) {
  for (const ValidateCase &c : validate_cases) {
    std::string name = show(c.in[0]) + " " + show(c.in[1]);
    // validate_timespec rewrites the pair in place, so it gets a copy of the constant table row.
    struct timespec pair[2] = {c.in[0], c.in[1]};
    // Cleared so that an EINVAL left by an earlier row cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(validate_timespec(pair), c.result) << name;
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL) << name;
    }
    // Compared after a refusal too, which shows that a bad second entry leaves the seconds of a
    // special first one alone: {5, UTIME_NOW} keeps its 5.
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(show(pair[i]), show(c.out[i])) << name << " entry " << i;
  }
}

TEST(ValidateTimespec, NullPairStopsTheProgram) {
  // The statement runs in a child process whose error output must match the pattern. The quoted
  // word is the text handed to REQUIRE, not the parameter's name, and the line number is left open
  // so that edits above the check do not break the test.
  EXPECT_DEATH((void)validate_timespec(nullptr),
               "lib/utimens\\.cc:[0-9]+: validate_timespec: Assertion "
               "`timespec' failed\\.");
}

TEST(CurrentTime, ReadsTheWallClock) {
  struct timespec before = now(), t, after;
  current_time(&t);
  // The two readings enclose the tested one, so the order before <= t <= after must hold as long
  // as nobody sets the clock back in between.
  after = now();
  EXPECT_TRUE(not_before(t, before) && not_before(after, t)) << show(t);
  EXPECT_LT(t.tv_nsec, 1000000000) << show(t);
}

TEST(ResolveSpecialTimes, UsesTheFileAndTheClock) {
  // resolve_special_times reads just the two times of the status. All four numbers differ, so a
  // mix-up of access and modification time would show.
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_atim = {10, 11};
  st.st_mtim = {20, 21};
  const struct timespec N = {0, UTIME_NOW}, O = {0, UTIME_OMIT};
  // Stands in the expected column for a value that cannot be known in advance. It is recognised by
  // its seconds of -1, which no other expected entry has.
  const struct timespec clock_mark = {-1, 0}; // "the current time"
  struct {
    struct timespec in[2];
    int result;
    // Whether the call must set the caller's pointer to null, which it does when both entries are
    // UTIME_NOW; the out column is then not looked at.
    bool pair_gone;
    struct timespec out[2];
  } cases[] = {
      {{O, O}, 1, false, {O, O}},
      {{O, {5, 6}}, 0, false, {{10, 11}, {5, 6}}},
      {{O, N}, 0, false, {{10, 11}, clock_mark}},
      {{N, N}, 0, true, {}},
      {{N, {5, 6}}, 0, false, {clock_mark, {5, 6}}},
      {{N, O}, 0, false, {clock_mark, {20, 21}}},
      {{{1, 2}, O}, 0, false, {{1, 2}, {20, 21}}},
      {{{1, 2}, N}, 0, false, {{1, 2}, clock_mark}},
      {{{1, 2}, {3, 4}}, 0, false, {{1, 2}, {3, 4}}},
  };
  for (const auto &c : cases) {
    std::string name = show(c.in[0]) + " " + show(c.in[1]);
    struct timespec pair[2] = {c.in[0], c.in[1]};
    // The call may set this pointer to null, so it is kept apart from the array it points to.
    struct timespec *p = pair;
    struct timespec before = now();
    EXPECT_EQ(resolve_special_times(&st, &p), c.result) << name;
    struct timespec after = now();
    if (c.pair_gone) {
      EXPECT_EQ(p, nullptr) << name;
      continue;
    }
    // Unless both are "now", the entries are replaced inside the caller's array and the pointer
    // still leads there.
    EXPECT_EQ(p, pair) << name;
    for (int i = 0; i < 2; i++) {
      // A clock entry must lie between the two readings around the call; the others must match
      // exactly. For {O, N} the first becomes the file's (10, 11) and the second is checked
      // against the clock.
      if (c.out[i].tv_sec == clock_mark.tv_sec)
        EXPECT_TRUE(not_before(pair[i], before) && not_before(after, pair[i]))
            << name << " entry " << i << ": " << show(pair[i]);
      else
        EXPECT_EQ(show(pair[i]), show(c.out[i])) << name << " entry " << i;
    }
  }
}

// The ways of naming the file to set_file_times.
enum Way { BY_NAME, BY_DESCRIPTOR, BY_BOTH };

// Sets the times of PATH through the chosen arguments and returns the setter's result with its
// errno. A read-only descriptor is enough, since setting times asks for ownership of the file, not
// for a descriptor open for writing.
static int set_times_by(Way way, const std::string &path,
                        const struct timespec *pair) {
  if (way == BY_NAME)
    return set_file_times_by_name(path.c_str(), pair);
  int fd = open(path.c_str(), O_RDONLY);
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_GE(fd, 0) << path;
  const char *name = way == BY_BOTH ? path.c_str() : nullptr;
  int result = set_file_times(fd, name, pair);
  // close may change errno, which the callers compare with the setter's.
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return result;
}

// Indexed by Way, so the order must follow the enumerators.
static const char *const way_names[] = {"by name", "by descriptor", "both"};

TEST(SetFileTimes, StoresNanoseconds) {
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  for (Way way : {BY_NAME, BY_DESCRIPTOR, BY_BOTH}) {
    // Adding the way gives each round its own values: 123456789, 123456790 and 123456791 for the
    // access time. A round that set nothing would find the previous round's times and fail. The
    // exact comparison needs a file system that stores full nanoseconds.
    const struct timespec pair[2] = {{1234567890, 123456789 + way},
                                     {1000000001, 999999999 - way}};
    ASSERT_EQ(set_times_by(way, file, pair), 0)
        << way_names[way] << ": " << strerror(errno);
    struct stat st = link_status(file);
    EXPECT_EQ(show(st.st_atim), show(pair[0])) << way_names[way];
    EXPECT_EQ(show(st.st_mtim), show(pair[1])) << way_names[way];
  }
}

TEST(SetFileTimes, SpecialValues) {
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  // The 77 seconds must have no effect: the setter zeroes the seconds of a special entry in its
  // own copy, and the caller's pair stays as it is.
  const struct timespec N = {77, UTIME_NOW}, O = {77, UTIME_OMIT};
  for (Way way : {BY_NAME, BY_DESCRIPTOR}) {
    struct {
      struct timespec pair[2];
      bool atime_now, mtime_now;
    } cases[] = {
        {{O, {5000, 5}}, false, false}, // atime stays 1000
        {{{3000, 3}, O}, false, false}, // mtime stays 2000
        {{N, O}, true, false},          {{O, N}, false, true},
        {{N, N}, true, true},           {{O, O}, false, false},
    };
    for (const auto &c : cases) {
      std::string name = std::string(way_names[way]) + " " + show(c.pair[0]) +
                         " " + show(c.pair[1]);
      // Puts back known old times before each case, so that an omitted entry has a definite value
      // to keep and "now" cannot be left over from the case before.
      put_times(file, 1000, 2000);
      struct timespec before = now();
      ASSERT_EQ(set_times_by(way, file, c.pair), 0) << name;
      struct timespec after = now();
      struct stat st = link_status(file);
      const struct timespec got[2] = {st.st_atim, st.st_mtim};
      const struct timespec old[2] = {{1000, 0}, {2000, 0}};
      const bool want_now[2] = {c.atime_now, c.mtime_now};
      for (int i = 0; i < 2; i++) {
        // Each entry has one of three outcomes: the clock's time, the old time when omitted, or
        // the given value to the nanosecond.
        if (want_now[i])
          EXPECT_TRUE(within(got[i], before, after))
              << name << " entry " << i << ": " << show(got[i]);
        else if (c.pair[i].tv_nsec == UTIME_OMIT)
          EXPECT_EQ(show(got[i]), show(old[i])) << name << " entry " << i;
        else
          EXPECT_EQ(show(got[i]), show(c.pair[i])) << name << " entry " << i;
      }
    }
  }
}

TEST(SetFileTimes, NullPairMeansNow) {
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  for (Way way : {BY_NAME, BY_DESCRIPTOR}) {
    // Times far in the past, so that a call that did nothing would fall outside the clock
    // readings.
    put_times(file, 1000, 2000);
    struct timespec before = now();
    ASSERT_EQ(set_times_by(way, file, nullptr), 0) << way_names[way];
    struct timespec after = now();
    struct stat st = link_status(file);
    EXPECT_TRUE(within(st.st_atim, before, after)) << way_names[way];
    EXPECT_TRUE(within(st.st_mtim, before, after)) << way_names[way];
  }
}

TEST(SetFileTimes, FailuresLeaveTheFileAlone) {
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  put_times(file, 1000, 2000);
  const struct timespec good[2] = {{5, 0}, {6, 0}};
  const struct timespec bad[2] = {{5, 0}, {6, 1000000000}};
  // Yields a descriptor number that was valid and no longer is. The case before it opens and
  // closes a descriptor of its own, so the number is free again when its turn comes.
  int closed_fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(closed_fd, 0);
  close(closed_fd);
  std::string missing = dir / "missing";
  struct {
    const char *what;
    // The calls are stored and run later in the loop, with errno cleared before each one.
    std::function<int()> call;
    int err;
  } cases[] = {
      {"invalid by name",
       [&] { return set_file_times_by_name(file.c_str(), bad); }, EINVAL},
      {"invalid by descriptor",
       [&] { return set_times_by(BY_DESCRIPTOR, file, bad); }, EINVAL},
      {"no descriptor, no name",
       [&] { return set_file_times(-1, nullptr, good); }, EBADF},
      {"closed descriptor",
       [&] { return set_file_times(closed_fd, nullptr, good); }, EBADF},
      {"missing name",
       [&] { return set_file_times_by_name(missing.c_str(), good); }, ENOENT},
  };
  // The errors arise at different points: EINVAL from the check of the pair, EBADF from the tests
  // of the descriptor made when there is no name, and ENOENT from the kernel. The last is not
  // ENOSYS, so it is returned without a fall-back.
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
  }
  // Looked at once after the last case: had one of the calls reached the file, it would no longer
  // show 1000 and 2000.
  struct stat st = link_status(file);
  EXPECT_EQ(show(st.st_atim), "(1000, 0)");
  EXPECT_EQ(show(st.st_mtim), "(2000, 0)");
}

TEST(SetFileTimes, ByNameFollowsALink) {
  ScratchDir dir;
  std::string file = dir / "f", link = dir / "l";
  make_file(file);
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  // Gives the link itself these times, so that its unchanged 2000 later proves that the call went
  // through to the file.
  put_times(link, 1000, 2000);
  const struct timespec pair[2] = {{5, 50}, {6, 60}};
  ASSERT_EQ(set_file_times_by_name(link.c_str(), pair), 0);
  // Compares modification times alone, as following a link may update the link's own access time.
  EXPECT_EQ(show(link_status(file).st_mtim), "(6, 60)");
  EXPECT_EQ(show(link_status(link).st_mtim), "(2000, 0)");
}

TEST(SetLinkTimes, SetsTheNameItself) {
  ScratchDir dir;
  std::string file = dir / "f", link = dir / "l", dangling = dir / "d";
  make_file(file);
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  // With no target behind it, a call that followed this link would fail with ENOENT.
  ASSERT_EQ(symlink("missing", dangling.c_str()), 0);
  put_times(file, 1000, 2000);
  // The file comes last: the rounds for the two links require its modification time to be still
  // 2000, and its own round changes it.
  for (const std::string *path : {&link, &dangling, &file}) {
    const struct timespec pair[2] = {{5, 50}, {6, 60}};
    ASSERT_EQ(set_link_times(path->c_str(), pair), 0)
        << *path << ": " << strerror(errno);
    struct stat st = link_status(*path);
    EXPECT_EQ(show(st.st_atim), "(5, 50)") << *path;
    EXPECT_EQ(show(st.st_mtim), "(6, 60)") << *path;
    if (path != &file) {
      EXPECT_EQ(show(link_status(file).st_mtim), "(2000, 0)") << *path;
      continue;
    }
    // One time omitted keeps the name's own.
    const struct timespec omit[2] = {{0, UTIME_OMIT}, {7, 70}};
    ASSERT_EQ(set_link_times(path->c_str(), omit), 0);
    st = link_status(*path);
    EXPECT_EQ(show(st.st_atim), "(5, 50)");
    EXPECT_EQ(show(st.st_mtim), "(7, 70)");
  }
  // A missing name fails in the nanosecond call itself; ENOENT is the file's own error and does
  // not lead to the fall-back.
  errno = 0;
  EXPECT_EQ(set_link_times((dir / "missing").c_str(), nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The log lines that LOG gained since *SEEN lines, each without its path.
static std::vector<std::string> new_lines(const FaultLog &log, size_t *seen,
                                          const std::string &path) {
  // Reads the whole log and skips the first *SEEN lines; *SEEN then moves to the end, so the next
  // call returns later lines only. The first occurrence of PATH in a line becomes F, which keeps
  // the expected texts free of the scratch directory's name.
  std::vector<std::string> all = log.lines(), result;
  for (size_t i = *seen; i < all.size(); i++) {
    std::string line = all[i];
    size_t at = line.find(path);
    if (at != std::string::npos)
      line.replace(at, path.size(), "F");
    result.push_back(line);
  }
  *seen = all.size();
  return result;
}

// Ends each line with a newline, so a whole sequence of calls compares with one literal and an
// empty text means that nothing was logged.
static std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

static const char time_calls[] = "utimensat,futimens,futimesat,utimes";
// Makes both nanosecond calls answer ENOSYS, the one error that sends the setters to the
// microsecond calls.
static const char no_nanosecond_calls[] =
    "utimensat:1+:ENOSYS;futimens:1+:ENOSYS";

TEST(SetFileTimesFallback, MicrosecondCallsAfterEnosys) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  // Used both in the expected log lines and in a rule below that fails the calls on this
  // descriptor alone.
  std::string fd_field = "fd=" + std::to_string(fd);
  FaultRules rules(no_nanosecond_calls);
  FaultLog log(dir / "log", time_calls);
  size_t seen = 0;

  // The fall-back cuts to microseconds and does not round: 123456789 / 1000 gives 123456, which is
  // stored as 123456000 nanoseconds.
  const struct timespec first[2] = {{1000, 123456789}, {2000, 987654321}};
  ASSERT_EQ(set_file_times_by_name(file.c_str(), first), 0) << strerror(errno);
  // The failed utimensat line appears because this is the process's first call; from then on the
  // missing support is remembered.
  EXPECT_EQ(joined(new_lines(log, &seen, file)),
            "utimensat path=F -> -1 ENOSYS injected\n"
            "futimesat path=F times=1000.123456,2000.987654 -> 0\n");
  struct stat st = link_status(file);
  EXPECT_EQ(show(st.st_atim), "(1000, 123456000)");
  EXPECT_EQ(show(st.st_mtim), "(2000, 987654000)");

  // Known missing now: the descriptor goes straight to the fall-back.
  const struct timespec second[2] = {{3000, 5999}, {4000, 0}};
  // 5999 nanoseconds are cut to 5 microseconds and read back as 5000. No futimens line is
  // expected, as the failed call by name has settled both forms.
  ASSERT_EQ(set_file_times(fd, nullptr, second), 0) << strerror(errno);
  EXPECT_EQ(joined(new_lines(log, &seen, file)),
            "futimesat " + fd_field + " times=3000.000005,4000.000000 -> 0\n");
  st = link_status(file);
  EXPECT_EQ(show(st.st_atim), "(3000, 5000)");
  EXPECT_EQ(show(st.st_mtim), "(4000, 0)");

  // The descriptor's call failing: the name is used, when there is one.
  {
    // The added rule fails futimesat for this descriptor alone, which leaves the call by name free
    // to succeed.
    FaultRules failing(std::string(no_nanosecond_calls) +
                       ";futimesat:1+:EIO:" + fd_field);
    const struct timespec third[2] = {{5000, 0}, {6000, 0}};
    ASSERT_EQ(set_file_times(fd, file.c_str(), third), 0) << strerror(errno);
    EXPECT_EQ(joined(new_lines(log, &seen, file)),
              "futimesat " + fd_field +
                  " -> -1 EIO injected\n"
                  "utimes path=F times=5000.000000,6000.000000 -> 0\n");
    EXPECT_EQ(show(link_status(file).st_mtim), "(6000, 0)");
    errno = 0;
    // With no name to turn to, the descriptor's own error is the result.
    EXPECT_EQ(set_file_times(fd, nullptr, third), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(joined(new_lines(log, &seen, file)),
              "futimesat " + fd_field + " -> -1 EIO injected\n");
  }
  close(fd);
}

TEST(SetFileTimesFallback, EmulatesSpecialValues) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  const struct timespec N = {77, UTIME_NOW}, O = {77, UTIME_OMIT};
  const struct timespec clock_mark = {-1, 0}; // "the current time"
  struct {
    struct timespec pair[2];
    // Null means that no call may be made, "none" that the call gets no times at all and so sets
    // both to now, and an empty text that one call is expected whose values come from the clock.
    const char *values; // the times field of the microsecond call, or null
    struct timespec result[2];
  } cases[] = {
      {{O, O}, nullptr, {{1000, 0}, {2000, 0}}},
      {{N, N}, "none", {clock_mark, clock_mark}},
      {{O, {5000, 5999}}, "1000.000000,5000.000005", {{1000, 0}, {5000, 5000}}},
      {{{3000, 3}, O}, "3000.000000,2000.000000", {{3000, 0}, {2000, 0}}},
      {{N, O}, "", {clock_mark, {2000, 0}}},
      {{O, N}, "", {{1000, 0}, clock_mark}},
  };
  for (Way way : {BY_NAME, BY_DESCRIPTOR}) {
    for (const auto &c : cases) {
      std::string name = std::string(way_names[way]) + " " + show(c.pair[0]) +
                         " " + show(c.pair[1]);
      // Must come before the rules are set up: put_times itself uses utimensat, which they make
      // fail. The rules of the previous case ended with its pass through the loop.
      put_times(file, 1000, 2000);
      FaultRules rules(no_nanosecond_calls);
      FaultLog log(dir / "log", "futimesat,utimes");
      struct timespec before = now();
      ASSERT_EQ(set_times_by(way, file, c.pair), 0) << name;
      struct timespec after = now();
      std::vector<std::string> lines = log.lines();
      if (!c.values) {
        EXPECT_EQ(joined(lines), "") << name;
      } else {
        // One line also means that a successful futimesat is not followed by utimes or by a
        // second, correcting call.
        ASSERT_EQ(lines.size(), 1u) << name << "\n" << joined(lines);
        // A value taken from the clock cannot be written out in advance.
        if (*c.values) {
          EXPECT_NE(lines[0].find(std::string(" times=") + c.values + " -> 0"),
                    std::string::npos)
              << name << ": " << lines[0];
        }
      }
      struct stat st = link_status(file);
      const struct timespec got[2] = {st.st_atim, st.st_mtim};
      for (int i = 0; i < 2; i++) {
        // A time from the clock reaches the file cut to microseconds and may thus lie just below
        // the first reading, which the loose lower bound of within admits.
        if (c.result[i].tv_sec == clock_mark.tv_sec)
          EXPECT_TRUE(within(got[i], before, after))
              << name << " entry " << i << ": " << show(got[i]);
        else
          EXPECT_EQ(show(got[i]), show(c.result[i])) << name << " entry " << i;
      }
    }
  }
}

TEST(SetFileTimesFallback, CorrectsSecondsRoundedUp) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string file = dir / "f";
  make_file(file);
  struct {
    bool kernel_rounds_up;
    struct timespec pair[2];
    // The futimesat calls expected on the descriptor: one sets the times, a second corrects them.
    // With rounding, 1000.7 is stored as 1001 exactly, so it is set again as 1000.0, while 2000.3
    // keeps its fraction. 499999999 nanoseconds become 499999 microseconds, just under the half
    // second, so nothing is checked or corrected. Without rounding, 1000.7 is stored as given and
    // one call is enough.
    int calls;
    const char *atime, *mtime;
  } cases[] = {
      {true,
       {{1000, 700000000}, {2000, 300000000}},
       2,
       "(1000, 0)",
       "(2000, 300000000)"},
      {true,
       {{1000, 500000000}, {2000, 999999999}},
       2,
       "(1000, 0)",
       "(2000, 0)"},
      {true,
       {{1000, 499999999}, {2000, 1000}},
       1,
       "(1000, 499999000)",
       "(2000, 1000)"},
      {false,
       {{1000, 700000000}, {2000, 999999999}},
       1,
       "(1000, 700000000)",
       "(2000, 999999000)"},
  };
  for (const auto &c : cases) {
    std::string name = c.kernel_rounds_up ? "rounding " : "exact ";
    name += show(c.pair[0]) + " " + show(c.pair[1]);
    if (c.kernel_rounds_up)
      setenv("FENWOOD_USEC_ROUND_UP", "1", 1);
    FaultRules rules(no_nanosecond_calls);
    FaultLog log(dir / "log", "futimesat,utimes");
    // EXPECT, so that a failure still reaches the line that takes the variable away; otherwise the
    // rounding would carry over into later cases.
    EXPECT_EQ(set_times_by(BY_DESCRIPTOR, file, c.pair), 0) << name;
    unsetenv("FENWOOD_USEC_ROUND_UP");
    // Counts just the calls made on a descriptor, the form used for both setting and correcting.
    std::vector<std::string> lines = log.lines("futimesat fd=");
    EXPECT_EQ(lines.size(), size_t(c.calls)) << name << "\n" << joined(lines);
    struct stat st = link_status(file);
    EXPECT_EQ(show(st.st_atim), c.atime) << name;
    EXPECT_EQ(show(st.st_mtim), c.mtime) << name;
  }
}

TEST(SetLinkTimesFallback, OnlyNamesThatAreNotLinks) {
  RUN_UNDER_FAULT_INJECTOR();
  ScratchDir dir;
  std::string file = dir / "f", link = dir / "l";
  make_file(file);
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  put_times(file, 1000, 2000);
  // The link and its target get different times, so a change to either can be told apart. Both are
  // set before the rules make utimensat fail.
  put_times(link, 3000, 4000);
  FaultRules rules(no_nanosecond_calls);
  FaultLog log(dir / "log", time_calls);
  size_t seen = 0;
  const struct timespec pair[2] = {{5, 5000}, {6, 6000}};

  errno = 0;
  EXPECT_EQ(set_link_times(link.c_str(), pair), -1);
  EXPECT_EQ(errno, ENOSYS);
  // No microsecond call may follow: it would go through the link and change the file behind it.
  EXPECT_EQ(joined(new_lines(log, &seen, link)),
            "utimensat path=F -> -1 ENOSYS injected\n");
  EXPECT_EQ(show(link_status(link).st_mtim), "(4000, 0)");
  EXPECT_EQ(show(link_status(file).st_mtim), "(2000, 0)");

  // Both omitted: nothing to do, even for a link.
  const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  // The pair is resolved before the check for a link, so omitting both succeeds where other pairs
  // give ENOSYS. The log stays empty because the lack of support is already known.
  EXPECT_EQ(set_link_times(link.c_str(), omit), 0);
  EXPECT_EQ(joined(new_lines(log, &seen, link)), "");

  // The utimensat line here comes from set_file_times, to which a name that is not a link is
  // handed on. The failure on the link marked only the link form as missing, so the plain form is
  // still tried once before futimesat.
  ASSERT_EQ(set_link_times(file.c_str(), pair), 0) << strerror(errno);
  EXPECT_EQ(joined(new_lines(log, &seen, file)),
            "utimensat path=F -> -1 ENOSYS injected\n"
            "futimesat path=F times=5.000005,6.000006 -> 0\n");
  struct stat st = link_status(file);
  EXPECT_EQ(show(st.st_atim), "(5, 5000)");
  EXPECT_EQ(show(st.st_mtim), "(6, 6000)");
}
