#include "run-program.h"

#include <dirent.h>
#include <errno.h>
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

std::string terminal_unavailable() {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    return std::string("no pseudo-terminal here (is /dev/pts mounted?): ") +
           strerror(errno);
  close(master);
  close(slave);
  return "";
}

namespace {

// The copies of one test process, and the sanitizer reports of the runs as
// uid 65534, which cannot write where the harness collects them: when the
// process ends they are copied there, and the directory is removed.  A
// forked child that exits leaves both to the process that made them.
struct OtherUsersCopies {
  ScratchDir *dir = nullptr;
  pid_t owner = 0;
  std::vector<std::string> sources; // the copied paths, by index
  ~OtherUsersCopies();
};

OtherUsersCopies other_users;

const uid_t other_user_id = 65534;

// Copies the file open as IN to a new file TO with MODE and closes IN;
// aborts on failure, as the test cannot go on without it.
void copy_open_file(int in, const std::string &to, mode_t mode) {
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (in < 0 || out < 0 || fchmod(out, mode) != 0)
    abort();
  char buffer[65536];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, n) != n)
      abort();
  if (n < 0 || close(out) != 0)
    abort();
  close(in);
}

// The directory of the copies, made on first use, with "reports" beside
// the copies for the sanitizer reports of uid 65534.
const std::string &other_users_dir() {
  if (!other_users.dir) {
    other_users.dir = new ScratchDir("fenwood-copies");
    other_users.owner = getpid();
    std::string reports = *other_users.dir / "reports";
    // Modes are set explicitly: uid 65534 reaches these whatever the umask.
    if (mkdir(reports.c_str(), 0755) != 0 ||
        chmod(reports.c_str(), 0755) != 0 ||
        (running_as_root() &&
         chown(reports.c_str(), other_user_id, other_user_id) != 0))
      abort();
  }
  return other_users.dir->path;
}

// The harness's directory of sanitizer reports: where log_path in
// ASAN_OPTIONS points, or empty.
std::string sanitizer_report_dir() {
  const char *options = getenv("ASAN_OPTIONS");
  std::string text = options ? options : "";
  size_t at = text.find("log_path=");
  if (at == std::string::npos)
    return "";
  std::string path = text.substr(at + 9, text.find(':', at) - at - 9);
  return path.substr(0, path.rfind('/'));
}

OtherUsersCopies::~OtherUsersCopies() {
  if (!dir || getpid() != owner)
    return;
  std::string reports = *dir / "reports";
  std::string target = sanitizer_report_dir();
  // uid 65534 owns the directory and may have put anything there: only its
  // own regular files are taken, never followed through a link.
  if (DIR *d = opendir(reports.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.' || target.empty())
        continue;
      int fd = openat(dirfd(d), e->d_name,
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_uid == other_user_id)
        copy_open_file(fd, target + "/other-user-" + e->d_name, 0644);
      else if (fd >= 0)
        close(fd);
    }
    closedir(d);
  }
  delete dir;
}

// OPTIONS (a sanitizer's NAME=VALUE:... list) with its log_path moved into
// the reports directory of the copies.
std::string options_for_other_users(const std::string &options) {
  size_t at = options.find("log_path=");
  if (at == std::string::npos)
    return options;
  size_t end = options.find(':', at);
  std::string path = options.substr(at + 9, end - at - 9);
  std::string moved = "log_path=" + other_users_dir() + "/reports/" +
                      path.substr(path.rfind('/') + 1);
  return options.substr(0, at) + moved +
         (end == std::string::npos ? "" : options.substr(end));
}

// Whether PATH lies in the build tree (its programs or its test helpers).
bool in_build_tree(const std::string &path) {
  for (std::string dir : {FENWOOD_BIN_DIR, FENWOOD_TEST_BIN_DIR})
    if (path.compare(0, dir.size() + 1, dir + "/") == 0)
      return true;
  return false;
}

// An LD_PRELOAD list with each library of the build tree replaced by its
// copy; the system's libraries stay as they are.
std::string preload_for_other_users(const std::string &list) {
  std::string result, entry;
  for (size_t i = 0; i <= list.size(); i++) {
    if (i < list.size() && list[i] != ':' && list[i] != ' ') {
      entry += list[i];
      continue;
    }
    if (!entry.empty()) {
      if (!result.empty())
        result += ':';
      result += in_build_tree(entry) ? copy_for_other_users(entry) : entry;
    }
    entry.clear();
  }
  return result;
}

} // namespace

std::string copy_for_other_users(const std::string &path) {
  const std::string &dir = other_users_dir();
  if (path.compare(0, dir.size() + 1, dir + "/") == 0)
    return path; // a copy already
  std::string name = path.substr(path.rfind('/') + 1);
  for (size_t i = 0; i < other_users.sources.size(); i++)
    if (other_users.sources[i] == path)
      return dir + "/" + std::to_string(i) + "/" + name;
  // A directory per copy keeps the file's own name, which a program shows.
  std::string sub = dir + "/" + std::to_string(other_users.sources.size());
  if (mkdir(sub.c_str(), 0755) != 0 || chmod(sub.c_str(), 0755) != 0)
    abort();
  copy_open_file(open(path.c_str(), O_RDONLY | O_CLOEXEC), sub + "/" + name,
                 0755);
  other_users.sources.push_back(path);
  return sub + "/" + name;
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
  // A run as another user starts from copies (copy_for_other_users); the
  // variables are made ready here, since the copies outlive the child.
  std::string exec_path = path;
  std::vector<std::string> env = {"LC_ALL=C"};
  if (const char *p = getenv("PATH"))
    env.push_back(std::string("PATH=") + p);
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char *value = getenv(name))
      env.push_back(std::string(name) + "=" +
                    (options.as_nobody ? options_for_other_users(value)
                                       : std::string(value)));
  // A variable given by the test replaces a default of the same name:
  // the C library's lookups take the first entry of a name, so a second
  // LC_ALL would never be seen.
  for (const std::string &e : options.env) {
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string &d) {
      return d.compare(0, name.size(), name) == 0;
    });
    if (options.as_nobody && name == "LD_PRELOAD=")
      env.push_back(name + preload_for_other_users(e.substr(name.size())));
    else
      env.push_back(e);
  }
  if (options.as_nobody) {
    exec_path = copy_for_other_users(path);
    result.command = shell_words(exec_path, argv);
  }
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) ||
      pipe2(err_pipe, O_CLOEXEC))
    abort();
  int tty_master = -1, tty_slave = -1;
  if (options.in == STREAM_TTY &&
      openpty(&tty_master, &tty_slave, nullptr, nullptr, nullptr) != 0) {
    // A test that needs a terminal asks terminal_unavailable first.
    fprintf(stderr, "run_program: openpty: %s\n", strerror(errno));
    abort();
  }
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
    std::vector<char *> envp;
    for (std::string &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = argv;
    if (options.as_nobody) {
      words.insert(words.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups", exec_path});
      words.erase(words.begin() + 5); // setpriv passes its PATH as argv[0]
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
