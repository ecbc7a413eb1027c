/*
 * Reruns the current gtest test in a child process with the injector preloaded, and wraps the
 * injector's environment variables in objects that set them on construction and unset them on
 * destruction. The parent hands its settings to the child when starting it; the rule, log and
 * extent map objects change the environment of the process they live in, so they work inside the
 * child. FaultHold goes the other way: it listens on a socket, and a program that reaches a hold
 * rule connects to it. The variables are process-wide, so two live objects of one kind share a
 * setting, and the first destroyed unsets it.
 */
#include "fault-child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run-program.h"

// Marks the child so that it runs the body instead of starting another.
static const char child_marker[] = "FENWOOD_FAULT_CHILD";

std::vector<std::string> fault_injector_env() {
  return {std::string("LD_PRELOAD=") + FENWOOD_FAULT_INJECT_PATH};
}

FaultRerun rerun_under_fault_injector(const std::vector<std::string> &env,
                                      std::string *skip_reason) {
  // Without this check the child would start a child of its own, and so on without end.
  if (getenv(child_marker))
    return FAULT_CHILD_SIDE;
  const testing::TestInfo *test =
      testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0)
    abort();
  // readlink writes no terminator, which is why one byte of the buffer was kept back.
  self[n] = '\0';

  RunOptions options;
  options.env = fault_injector_env();
  options.env.push_back(std::string(child_marker) + "=1");
  if (const char *tmp = getenv("TMPDIR"))
    options.env.push_back(std::string("TMPDIR=") + tmp);
  options.env.insert(options.env.end(), env.begin(), env.end());
  RunResult r = run_program(self, {self, "--gtest_filter=" + name}, options);
  std::string output = r.out + r.err;
  if (r.status != 0) {
    ADD_FAILURE() << "the child under the fault injector failed (status "
                  << r.status << "): " << r.command << "\n"
                  << output;
    return FAULT_PARENT_DONE;
  }
  // gtest exits with 0 for a skipped test too, so only the output tells a skip from a pass.
  if (output.find("[  SKIPPED ] " + name) != std::string::npos) {
    *skip_reason = "skipped under the fault injector:\n" + output;
    return FAULT_PARENT_SKIPPED;
  }
  // A filter that matched nothing would pass without testing anything.
  if (output.find("[       OK ] " + name) == std::string::npos)
    ADD_FAILURE() << "the child did not run " << name << "\n" << output;
  return FAULT_PARENT_DONE;
}

// The injector starts afresh only when a variable changes: every object
// makes its text new.
static unsigned generation;

// With the counter at 0, "read:1:EIO" becomes "#1;read:1:EIO". The injector ignores the "#1" part
// but sees a changed text, so the same rules given twice count from 0 again.
FaultRules::FaultRules(const std::string &rules) {
  std::string text = "#" + std::to_string(++generation) + ";" + rules;
  setenv("FENWOOD_FAULTS", text.c_str(), 1);
}

FaultRules::~FaultRules() {
  unsetenv("FENWOOD_FAULTS");
}

FaultLog::FaultLog(const std::string &log_path, const char *calls)
    : path(log_path) {
  // The injector appends to the log, so lines of an earlier run must go first.
  unlink(path.c_str());
  setenv("FENWOOD_FAULT_LOG", path.c_str(), 1);
  setenv("FENWOOD_FAULT_TRACE", calls, 1);
}

FaultLog::~FaultLog() {
  unsetenv("FENWOOD_FAULT_TRACE");
  unsetenv("FENWOOD_FAULT_LOG");
}

std::vector<std::string> FaultLog::lines(const std::string &prefix) const {
  std::vector<std::string> result;
  FILE *f = fopen(path.c_str(), "r");
  // No file means that no traced call was logged yet.
  if (!f)
    return result;
  char *line = nullptr;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, f)) > 0) {
    std::string text(line, n);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    if (text.compare(0, prefix.size(), prefix) == 0)
      result.push_back(text);
  }
  free(line);
  fclose(f);
  return result;
}

FakeExtentMap::FakeExtentMap(const std::string &path, const std::string &text,
                             const std::string &only_path) {
  // The injector reloads a map only when the file name changes; new text under an old name would
  // go unread.
  std::string file = path + "." + std::to_string(++generation);
  FILE *f = fopen(file.c_str(), "w");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() ||
      fclose(f) != 0)
    abort();
  setenv("FENWOOD_FIEMAP", file.c_str(), 1);
  if (!only_path.empty())
    setenv("FENWOOD_FIEMAP_PATH", only_path.c_str(), 1);
}

FakeExtentMap::~FakeExtentMap() {
  unsetenv("FENWOOD_FIEMAP_PATH");
  unsetenv("FENWOOD_FIEMAP");
}

FaultHold::FaultHold()
    : name_("fenwood-hold-" + std::to_string(getpid()) + "-" +
            std::to_string(++generation)) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name_.data(), name_.size()); // abstract
  listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An abstract name starts with a zero byte and counts by its exact length, which must equal the
  // one the injector connects with: for an 18-byte name, 2 + 1 + 18 = 21.
  if (listening_ < 0 ||
      bind(listening_, reinterpret_cast<struct sockaddr *>(&address),
           offsetof(struct sockaddr_un, sun_path) + 1 + name_.size()) != 0 ||
      listen(listening_, 4) != 0)
    abort();
}

FaultHold::~FaultHold() {
  release();
  close(listening_);
}

std::string FaultHold::env() const {
  return "FENWOOD_HOLD_SOCKET=" + name_;
}

bool FaultHold::wait_for_hold(int ended_fd, std::string *line) {
  // A program still held from the last call could reach neither its next hold nor its end, and the
  // poll below has no timeout.
  release();
  struct pollfd p[2] = {{listening_, POLLIN, 0}, {ended_fd, POLLIN, 0}};
  while (poll(p, 2, -1) < 0)
    if (errno != EINTR)
      abort();
  // A held program has not ended: its hold comes first.
  if (!(p[0].revents & POLLIN))
    return false;
  held_ = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
  if (held_ < 0)
    abort();
  line->clear();
  char c;
  ssize_t n;
  // Reading stops at the newline because the program keeps its end open while it waits for the
  // release; reading on to end of file would block both sides.
  while ((n = read(held_, &c, 1)) == 1 && c != '\n')
    line->push_back(c);
  if (n < 0)
    abort();
  return true;
}

// Closing the connection is the signal to go on: the injector's read sees end of file. Calling
// this with nothing held does nothing.
void FaultHold::release() {
  if (held_ >= 0)
    close(held_);
  held_ = -1;
}

pid_t FaultHold::held_process() const {
  struct ucred peer;
  socklen_t size = sizeof peer;
  if (held_ < 0 ||
      getsockopt(held_, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return -1;
  return peer.pid;
}

// For "held rename path=/tmp/a before" the field is found at 11, the text starts at 17 and ends
// before the space at 23, giving "/tmp/a".
std::string held_path(const std::string &line) {
  size_t at = line.find(" path=");
  if (at == std::string::npos)
    return "";
  at += 6;
  return line.substr(at, line.find(' ', at) - at);
}
