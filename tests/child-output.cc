#include "child-output.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

ChildOutput run_in_child(const std::function<void()> &body) {
  ChildOutput result;
  fflush(stdout);
  fflush(stderr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    abort();
  // Standard output goes to a file, read once the child has ended: a child
  // that writes much to both streams cannot block on the one not yet read.
  int out_fd = memfd_create("stdout", MFD_CLOEXEC);
  if (out_fd < 0)
    abort();
  pid_t pid = fork();
  if (pid < 0)
    abort();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[1]);
    dup2(out_fd, 1);
    program_invocation_name = const_cast<char *>("prog");
    body();
    fflush(stdout);
    fflush(stderr);
    bool failed = testing::Test::HasFailure();
    _exit(failed ? 125 : 0);
  }
  close(pipe_fds[1]);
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
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      abort();
  char out_buffer[4096];
  off_t offset = 0;
  while ((n = pread(out_fd, out_buffer, sizeof out_buffer, offset)) > 0) {
    result.out.append(out_buffer, n);
    offset += n;
  }
  close(out_fd);
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool drop_privileges() {
  const uid_t nobody = 65534;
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
