// bind-dir: a test-only program that runs another program with one
// directory of the file system replaced by another, in a mount namespace
// of its own, so that nothing outside that one process sees the change.
//
//   bind-dir DIR TARGET PATH ARGV0 [ARG]...
//
// binds DIR onto TARGET and executes PATH with ARGV0 ARG... and the
// environment unchanged.  Needs the privilege to make a mount namespace.
// Exits with 125 when the namespace, the bind or the exec fails.

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 5) {
    fputs("usage: bind-dir DIR TARGET PATH ARGV0 [ARG]...\n", stderr);
    return 125;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    perror("bind-dir: unshare");
    return 125;
  }
  // Mount events must not propagate back to the rest of the system.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("bind-dir: making mounts private");
    return 125;
  }
  if (mount(argv[1], argv[2], nullptr, MS_BIND, nullptr) != 0) {
    fprintf(stderr, "bind-dir: binding %s onto %s: %s\n", argv[1], argv[2],
            strerror(errno));
    return 125;
  }
  execv(argv[3], argv + 4);
  fprintf(stderr, "bind-dir: %s: %s\n", argv[3], strerror(errno));
  return 125;
}
