// scratch-check: the suite's first test.  Every test works in scratch
// directories under TMPDIR (or /tmp); where none can be made, filled and
// run from, every test would fail, each in its own way.  This says why,
// once, and the others are not run:
//
//   scratch-check        exits 0, or 1 after one line on standard error
//
// Checked in a directory of its own there: it can be made and opened to
// every user, holds a file of 1 MiB, and runs a program copied into it, as
// uid 65534 too when run as root (the cases run as that user start from
// such copies and work beneath such directories).  GoogleTest's death tests
// capture standard error in a file of /tmp whatever TMPDIR says, so /tmp
// must take a file too.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// What failed, and the error of the system call.
struct Failure {
  const char *what = nullptr; // null: nothing failed
  int error = 0;
};

Failure failed(const char *what) {
  return {what, errno};
}

// Writes 1 MiB to the new file PATH and syncs it.
Failure fill(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return failed("making a file");
  static char block[65536];
  memset(block, 'x', sizeof block);
  for (int i = 0; i < 16; i++)
    if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) {
      Failure f = failed("writing 1 MiB");
      if (f.error == 0)
        f.error = ENOSPC; // a short write: no room for the rest
      close(fd);
      return f;
    }
  if (fsync(fd) != 0 || close(fd) != 0)
    return failed("writing 1 MiB");
  return {};
}

// Copies this program to the new file TO, which every user may run.
Failure copy_self(const std::string &to) {
  int in = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return failed("reading /proc/self/exe");
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) {
    Failure f = failed("making a file");
    close(in);
    return f;
  }
  char buffer[65536];
  ssize_t n;
  Failure f;
  while ((n = read(in, buffer, sizeof buffer)) > 0)
    if (write(out, buffer, n) != n) {
      f = failed("copying a program there");
      break;
    }
  if (!f.what && (n < 0 || fchmod(out, 0755) != 0))
    f = failed("copying a program there");
  close(in);
  if (close(out) != 0 && !f.what)
    f = failed("copying a program there");
  return f;
}

// Runs PROGRAM --probe in a child, as uid 65534 when AS_NOBODY.
Failure run_probe(const std::string &program, bool as_nobody) {
  int report[2]; // the child's errno when it cannot start the program
  if (pipe2(report, O_CLOEXEC) != 0)
    return failed("making a pipe");
  pid_t pid = fork();
  if (pid < 0)
    return failed("forking");
  if (pid == 0) {
    const uid_t nobody = 65534;
    if (!as_nobody ||
        (setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 &&
         setresuid(nobody, nobody, nobody) == 0))
      execl(program.c_str(), "scratch-check", "--probe", (char *)nullptr);
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t n = read(report[0], &error, sizeof error);
  close(report[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const char *what = as_nobody ? "running a program copied there as uid 65534"
                               : "running a program copied there";
  if (n == static_cast<ssize_t>(sizeof error))
    return {what, error};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {what, 0};
  return {};
}

// Makes a directory under BASE and tries it; removes what it made.
Failure check(const std::string &base) {
  std::string dir = base + "/fenwood-check-XXXXXX";
  if (!mkdtemp(dir.data()))
    return failed("making a directory");
  Failure f;
  if (chmod(dir.c_str(), 0755) != 0)
    f = failed("opening a directory to every user");
  std::string data = dir + "/data", probe = dir + "/probe";
  if (!f.what)
    f = fill(data);
  unlink(data.c_str()); // the room is not needed any more
  if (!f.what)
    f = copy_self(probe);
  if (!f.what)
    f = run_probe(probe, false);
  if (!f.what && geteuid() == 0)
    f = run_probe(probe, true);
  unlink(probe.c_str());
  rmdir(dir.c_str());
  return f;
}

// Makes and removes a file in /tmp, as GoogleTest's death tests do.
Failure check_death_test_capture() {
  char name[] = "/tmp/fenwood-check-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0)
    return failed("making a file in /tmp, where GoogleTest's death tests "
                  "capture standard error whatever TMPDIR says");
  close(fd);
  unlink(name);
  return {};
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--probe") == 0)
    return 0;
  const char *tmpdir = getenv("TMPDIR");
  bool given = tmpdir && *tmpdir;
  std::string base = given ? tmpdir : "/tmp";
  Failure f = check(base);
  if (f.what == nullptr && base != "/tmp") {
    f = check_death_test_capture();
    if (f.what != nullptr) {
      fprintf(stderr, "scratch-check: %s: %s.\n", f.what, strerror(f.error));
      return 1;
    }
  }
  if (f.what == nullptr)
    return 0;
  std::string where = given ? "TMPDIR=" + base : base + " (TMPDIR unset)";
  fprintf(stderr,
          "scratch-check: the tests cannot work under %s: %s: %s.  Give "
          "TMPDIR a writable directory with room, on a file system that runs "
          "programs%s.\n",
          where.c_str(), f.what,
          f.error ? strerror(f.error) : "it did not end with status 0",
          geteuid() == 0 ? ", that uid 65534 can reach" : "");
  return 1;
}
