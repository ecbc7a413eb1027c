/*
 * Sets up files for tests, reads back their contents, status and layout, and captures what code
 * prints. The void helpers check each step with ASSERT macros, which return from the helper alone,
 * so the calling test runs on after a failure. Helpers that return a value cannot use those macros
 * and show failure through their result or a non-fatal failure. The capture helpers build on each
 * other: stderr_as wraps output_of, which reads a memory_stream back through rest_of. They swap
 * process-wide state and put it back before returning.
 */
#include "test-files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

// Everything from the current position of STREAM to its end.
static std::string rest_of(FILE *stream) {
  std::string data;
  char buffer[65536];
  size_t n;
  // Appending by count keeps zero bytes, so binary data comes back whole.
  while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
    data.append(buffer, n);
  return data;
}

std::string contents_of(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f)
    return "<missing>";
  std::string data = rest_of(f);
  fclose(f);
  return data;
}

void write_file(const std::string &path, const std::string &data, mode_t mode) {
  // Made private first; an existing file keeps its mode until the chmod.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, data.data(), data.size()),
            static_cast<ssize_t>(data.size()))
      << path;
  ASSERT_EQ(close(fd), 0) << path;
  // Comes last so that a MODE without write permission, even 0, cannot hinder the open above, and
  // because chmod ignores the umask.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(close(fd), 0) << path;
}

void make_dir(const std::string &path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
  // mkdir takes the umask off MODE: 0777 under umask 022 gives 0755, which this sets back to 0777.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

void set_mtime(const std::string &path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct stat stat_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    memset(&st, 0, sizeof st); // nothing by that name
  return st;
}

struct stat link_status(const std::string &path) {
  struct stat st;
  // Cleared beforehand, since a failed lstat leaves nothing usable and EXPECT_EQ does not return.
  memset(&st, 0, sizeof st);
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

bool FixtureCount::count(bool made_here, const std::string &what,
                         const std::string &why) {
  if (made_here) {
    made++;
    return true;
  }
  reasons += what + ": " + why + "\n";
  printf("skipped %s: %s\n", what.c_str(), why.c_str());
  return false;
}

std::string owner_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

int count_open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d)
    return -1;
  int count = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      count++;
  closedir(d);
  return count;
}

bool fd_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

FILE *memory_stream() {
  int fd = memfd_create("fenwood-test", MFD_CLOEXEC);
  if (fd < 0)
    return nullptr;
  FILE *stream = fdopen(fd, "w+");
  if (!stream) {
    // close may change errno, and the caller is to see why fdopen failed.
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
  }
  return stream;
}

std::string output_of(int fd, const std::function<void()> &body) {
  FILE *stream = fd == 1 ? stdout : stderr;
  // Text buffered before the call must reach the real descriptor, not the capture.
  fflush(stream);
  FILE *capture = memory_stream();
  if (!capture) {
    ADD_FAILURE() << "cannot capture descriptor " << fd << ": "
                  << strerror(errno);
    return "";
  }
  int saved = dup(fd);
  dup2(fileno(capture), fd);
  body();
  // BODY's text may still sit in the stdio buffer; it has to be flushed while FD still leads to
  // the capture.
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  // FD and the capture share one file offset, which BODY's output left at the end of the text.
  rewind(capture);
  std::string text = rest_of(capture);
  fclose(capture);
  return text;
}

std::string stderr_as(const char *program, const std::function<void()> &body) {
  char *saved_name = program_invocation_name;
  program_invocation_name = const_cast<char *>(program);
  std::string text = output_of(2, body);
  program_invocation_name = saved_name;
  return text;
}

std::pair<int, int> shared_extents(const std::string &path) {
  OpenFd f(path);
  // The extents follow the header in the same buffer: (4096 - 32) / 56 leaves room for 72, the
  // most that either count can reach.
  alignas(struct fiemap) char area[4096] = {};
  struct fiemap *map = reinterpret_cast<struct fiemap *>(area);
  map->fm_length = ~0ull;
  // Has the kernel write out pending data first, so that freshly written blocks have their
  // extents.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count =
      (sizeof area - sizeof(struct fiemap)) / sizeof(struct fiemap_extent);
  if (f.fd < 0 || ioctl(f.fd, FS_IOC_FIEMAP, map) != 0)
    return {-1, -1};
  int shared = 0;
  for (unsigned i = 0; i < map->fm_mapped_extents; i++)
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)
      shared++;
  return {static_cast<int>(map->fm_mapped_extents), shared};
}

std::vector<std::string> directory_entries(const std::string &path) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (struct dirent *e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(dir);
  }
  // readdir promises no order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

void make_sparse_file(const std::string &path, off_t size, const Runs &runs) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Sets the size without writing, so whatever RUNS leaves out stays a hole.
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (auto [start, end] : runs) {
    // The byte depends on its offset in the file, not in the run: {4096, 8192} writes 4096 bytes
    // starting with data_byte(4096), 'c' as 4096 % 23 is 2.
    std::string data(end - start, '\0');
    for (off_t i = start; i < end; i++)
      data[i - start] = data_byte(i);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), start),
              static_cast<ssize_t>(data.size()));
  }
  ASSERT_EQ(close(fd), 0);
}

Runs data_runs(const std::string &path) {
  Runs runs;
  OpenFd f(path);
  if (f.fd < 0)
    return {{-1, -1}};
  off_t end = lseek(f.fd, 0, SEEK_END);
  // With data only in [4096, 8192) of a 12288-byte file, the first pass finds 4096 and 8192, and
  // the second finds no more data and stops. The end of a file counts as a hole, so a run reaching
  // it ends at the file's size. Bounds follow the file system's granularity and may be wider than
  // what was written.
  for (off_t at = 0; at < end;) {
    off_t data = lseek(f.fd, at, SEEK_DATA);
    if (data < 0)
      break; // ENXIO: only a hole is left
    off_t hole = lseek(f.fd, data, SEEK_HOLE);
    runs.push_back({data, hole});
    at = hole;
  }
  return runs;
}
