#include "run-program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

std::string program_path(const char *name) {
  return std::string(FENWOOD_BIN_DIR) + "/" + name;
}

std::string helper_path(const char *name) {
  return std::string(FENWOOD_TEST_BIN_DIR) + "/" + name;
}

bool running_as_root() {
  return geteuid() == 0;
}

static std::string shell_words(const std::string &path,
                               const std::vector<std::string> &argv) {
  std::string line = path;
  for (size_t i = 1; i < argv.size(); i++) {
    line += " '";
    for (char c : argv[i])
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

[[noreturn]] static void child_fail(const char *what) {
  dprintf(127, "%s: %s\n", what, strerror(errno));
  _exit(127);
}

static void setup_stream(int target, StreamSetup setup, int pipe_end,
                         int tty_fd) {
  int fd = -1;
  switch (setup) {
  case STREAM_PIPE:
    fd = pipe_end;
    break;
  case STREAM_CLOSED:
    close(target);
    return;
  case STREAM_DEV_FULL:
    fd = open("/dev/full", O_WRONLY);
    break;
  case STREAM_DEV_NULL:
    fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    break;
  case STREAM_TTY:
    fd = tty_fd;
    break;
  }
  if (fd < 0 || dup2(fd, target) < 0)
    child_fail("setting up a standard stream");
}

RunResult run_program(const std::string &path,
                      const std::vector<std::string> &argv,
                      const RunOptions &options) {
  signal(SIGPIPE, SIG_IGN); // a child that stops reading must not kill us
  RunResult result;
  result.command = shell_words(path, argv);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) ||
      pipe2(err_pipe, O_CLOEXEC))
    abort();
  int tty_master = -1, tty_slave = -1;
  if (options.in == STREAM_TTY &&
      openpty(&tty_master, &tty_slave, nullptr, nullptr, nullptr) != 0)
    abort();
  // Only the terminal as standard input reaches the program, not the two
  // descriptors the terminal was opened with.
  if (tty_master >= 0 && (fcntl(tty_master, F_SETFD, FD_CLOEXEC) != 0 ||
                          fcntl(tty_slave, F_SETFD, FD_CLOEXEC) != 0))
    abort();

  pid_t pid = fork();
  if (pid < 0)
    abort();
  if (pid == 0) {
    // The descriptor numbers 0..2 are set up from copies above them, so
    // that closing one target never closes a source still needed.
    int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 100);
    dup2(saved_err, 127);
    setup_stream(0, options.in, in_pipe[0], tty_slave);
    setup_stream(1, options.out, out_pipe[1], -1);
    setup_stream(2, options.err, err_pipe[1], -1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
      child_fail("chdir");
    std::vector<std::string> env = {"LC_ALL=C"};
    if (const char *p = getenv("PATH"))
      env.push_back(std::string("PATH=") + p);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char *value = getenv(name))
        env.push_back(std::string(name) + "=" + value);
    // A variable given by the test replaces a default of the same name:
    // the C library's lookups take the first entry of a name, so a second
    // LC_ALL would never be seen.
    for (const std::string &e : options.env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string &d) {
        return d.compare(0, name.size(), name) == 0;
      });
      env.push_back(e);
    }
    std::vector<char *> envp;
    for (std::string &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = argv;
    std::string exec_path = path;
    if (options.as_nobody) {
      words.insert(words.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", path});
      words.erase(words.begin() + 5); // setpriv passes PATH as argv[0]
      exec_path = "/usr/bin/setpriv";
    }
    std::vector<char *> args;
    for (std::string &w : words)
      args.push_back(w.data());
    args.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.ignore_sigchld)
      signal(SIGCHLD, SIG_IGN); // kept across execve
    // Set last: the child's own stack may already be larger than the limit.
    struct rlimit stack;
    if (options.stack_limit != 0 && getrlimit(RLIMIT_STACK, &stack) == 0) {
      stack.rlim_cur = options.stack_limit;
      if (setrlimit(RLIMIT_STACK, &stack) != 0)
        child_fail("setrlimit");
    }
    execve(exec_path.c_str(), args.data(), envp.data());
    child_fail(exec_path.c_str());
  }

  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (tty_slave >= 0)
    close(tty_slave);
  size_t written = 0;
  if (options.in != STREAM_PIPE || options.input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  struct pollfd fds[3] = {{out_pipe[0], POLLIN, 0},
                          {err_pipe[0], POLLIN, 0},
                          {in_pipe[1], POLLOUT, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      abort();
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && fds[i].revents) {
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, n);
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_count--;
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n = write(fds[2].fd, options.input.data() + written,
                        options.input.size() - written);
      if (n > 0)
        written += n;
      if (n <= 0 || written == options.input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (tty_master >= 0)
    close(tty_master);
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      abort();
  result.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}
