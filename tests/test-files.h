// test-files: making, reading and examining the files and descriptors of a
// test, and catching what a call writes to a standard stream.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The whole contents of PATH, or "<missing>" when it cannot be opened.
std::string contents_of(const std::string &path);
// Makes PATH (or empties an existing file) to hold DATA with exactly the
// permission bits MODE; a step that fails fails the test.
void write_file(const std::string &path, const std::string &data,
                mode_t mode = 0644);
// Makes PATH as a new empty file, 0644 less the umask; a failure (an
// existing name too) fails the test.
void make_file(const std::string &path);
// Makes the new directory PATH with exactly the permission bits MODE,
// whatever the umask of the run; a step that fails fails the test.
void make_dir(const std::string &path, mode_t mode);

// Gives PATH, a last link not followed, SEC.NSEC as its access and
// modification times; a failure fails the test.
void set_mtime(const std::string &path, time_t sec, long nsec = 0);

// True when PATH names anything, a dangling symbolic link too.
bool exists(const std::string &path);
// The status of PATH, a last link not followed; all zero (st_mode 0) when
// there is nothing by that name.
struct stat stat_of(const std::string &path);
// The status of PATH, a last link not followed; a failure fails the test
// and gives all zero.
struct stat link_status(const std::string &path);
// How many extents the extent map shows for PATH, and how many of them it
// shares with another file; {-1, -1} when PATH has no extent map.
std::pair<int, int> shared_extents(const std::string &path);

// The names in directory PATH, sorted, without "." and ".."; none when it
// cannot be read.
std::vector<std::string> directory_entries(const std::string &path);

// Byte ranges [start, end) of a file.
typedef std::vector<std::pair<off_t, off_t>> Runs;
// Byte I of a sparse test file's data: never zero, different at nearby
// offsets.
inline char data_byte(off_t i) {
  return static_cast<char>('a' + i % 23);
}
// Makes PATH a file of SIZE bytes holding data_byte data only in RUNS; the
// rest is a hole.  A step that fails fails the test.
void make_sparse_file(const std::string &path, off_t size, const Runs &runs);
// The runs of PATH that hold data, as SEEK_DATA and SEEK_HOLE find them;
// {{-1, -1}} when PATH cannot be opened.
Runs data_runs(const std::string &path);

// The fixtures of a loop over several that this machine may lack (file
// systems, kernel files): each is counted as made or noted with its
// reason, so that a loop that could make none ends in a skip that says why
// instead of passing having run nothing.
struct FixtureCount {
  int made = 0;
  std::string reasons; // "WHAT: WHY" lines of those not made
  // True when MADE; otherwise notes (and prints) WHAT with WHY.
  bool count(bool made_here, const std::string &what, const std::string &why);
  bool none() const { return made == 0; }
};

// "UID:GID" of PATH, a last link not followed, or "missing".
std::string owner_of(const std::string &path);

// The number of descriptors this process has open, or -1 when /proc cannot
// tell.
int count_open_fds();
// True when descriptor FD is open.
bool fd_is_open(int fd);

// Owns a descriptor of PATH opened with FLAGS (-1 when that failed) and
// closes it on scope exit.  A file that FLAGS create gets MODE (through the
// umask), so that its owner can read back what is written to it.
struct OpenFd {
  int fd;
  explicit OpenFd(const std::string &path, int flags = O_RDONLY,
                  mode_t mode = 0600)
      : fd(open(path.c_str(), flags, mode)) {}
  ~OpenFd() {
    if (fd >= 0)
      close(fd);
  }
  OpenFd(const OpenFd &) = delete;
  OpenFd &operator=(const OpenFd &) = delete;
};

// A new stream for reading and writing that lives in memory: no file of
// the system's temporary directory (which TMPDIR does not move) is made.
// Null, with errno set, when it cannot be made.
FILE *memory_stream();
// What BODY writes to descriptor FD (1 or 2) while it runs in this process;
// FD goes to a memory_stream meanwhile, and a failure to make one fails the
// test.
std::string output_of(int fd, const std::function<void()> &body);
// What BODY writes to standard error, with the diagnostics' program name
// PROGRAM meanwhile.
std::string stderr_as(const char *program, const std::function<void()> &body);
