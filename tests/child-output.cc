#include "child-output.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Everything in the memory file FD, read from its start.
static std::string memory_file_text(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // pread takes its own offset, so reading starts at byte 0 although the child's writes moved the
  // shared one.
  while ((n = pread(fd, buffer, sizeof buffer, offset)) != 0) {
    if (n < 0) {
      if (errno == EINTR)
        continue;
      abort();
    }
    text.append(buffer, n);
    offset += n;
  }
  return text;
}

// A memory file named NAME that holds DATA, its offset at the start.
static int memory_file(const char *name, const std::string &data) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0)
    abort();
  size_t done = 0;
  while (done < data.size()) {
    // pwrite leaves the file offset at 0, where a child given this file as standard input starts
    // reading. A short write resumes at done; an interrupted one is retried.
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, done);
    if (n < 0 && errno != EINTR)
      abort();
    if (n > 0)
      done += n;
  }
  return fd;
}

ChildOutput run_in_child(const std::function<void()> &body) {
  return run_in_child(ChildStart{}, [&](int) {
    body();
    return 0;
  });
}

// How many failed expectations the running test has recorded so far.
static size_t failed_parts() {
  const testing::TestInfo *test =
      testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr)
    return 0;
  const testing::TestResult *result = test->result();
  size_t failed = 0;
  for (int k = 0; k < result->total_part_count(); k++)
    if (result->GetTestPartResult(k).failed())
      failed++;
  return failed;
}

ChildOutput run_in_child(const ChildStart &start,
                         const std::function<int(int report_fd)> &body) {
  ChildOutput result;
  fflush(stdout);
  fflush(stderr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    abort();
  // Standard output and the report go to files, read once the child has
  // ended: a child that writes much to several of them cannot block on one
  // not yet read.  The report's file offset is shared with the child's own
  // children, so what each writes follows what was written before.
  int out_fd = memory_file("stdout", "");
  int report_fd = memory_file("report", "");
  int in_fd = start.input ? memory_file("stdin", *start.input) : -1;
  pid_t pid = fork();
  if (pid < 0)
    abort();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[1]);
    dup2(out_fd, 1);
    close(out_fd);
    if (in_fd >= 0) {
      dup2(in_fd, 0);
      close(in_fd);
    }
    program_invocation_name = const_cast<char *>(start.program);
    if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0) {
      dprintf(2, "entering %s: %s\n", start.cwd.c_str(), strerror(errno));
      _exit(125);
    }
    if (start.as_nobody && !drop_privileges())
      _exit(child_cannot_drop_status);
    // Only a failure inside BODY is the child's: the test's failures from
    // before the fork are the parent's, and stay in its record.
    size_t failures_before = failed_parts();
    int status = body(report_fd);
    fflush(stdout);
    fflush(stderr);
    _exit(failed_parts() > failures_before ? 125 : status);
  }
  close(pipe_fds[1]);
  if (in_fd >= 0)
    close(in_fd);
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR)
        continue;
      abort();
    }
    result.err.append(buffer, n);
  }
  close(pipe_fds[0]);
  while (waitpid(pid, &result.wait_status, 0) < 0)
    if (errno != EINTR)
      abort();
  result.out = memory_file_text(out_fd);
  result.report = memory_file_text(report_fd);
  close(out_fd);
  close(report_fd);
  int status = result.wait_status;
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool drop_privileges() {
  const uid_t nobody = 65534;
  // Groups and gid go first, because giving up uid 0 also gives up the right to change them.
  return setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
         setresuid(nobody, nobody, nobody) == 0;
}

std::string describe_wait(int status) {
  if (WIFEXITED(status))
    return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status));
  return "other " + std::to_string(status);
}

std::string child_text(const std::function<std::string()> &work,
                       bool as_nobody) {
  ChildStart start;
  start.as_nobody = as_nobody;
  ChildOutput r = run_in_child(start, [&](int report_fd) {
    std::string text = work();
    // A short write counts as failure: status 3 makes child_text return "child failed with exit
    // 3".
    return write(report_fd, text.data(), text.size()) ==
                   static_cast<ssize_t>(text.size())
               ? 0
               : 3;
  });
  if (r.status != 0)
    return "child failed with " + describe_wait(r.wait_status);
  return r.report;
}
