#include "scratch-dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Ends the test process after saying which step on NAME failed: a test
// cannot go on without its directory (the suite's first test, scratch-check,
// tells why TMPDIR cannot hold one).
[[noreturn]] static void scratch_failed(const char *step,
                                        const std::string &name) {
  fprintf(stderr, "ScratchDir: %s %s: %s\n", step, name.c_str(),
          strerror(errno));
  abort();
}

ScratchDir::ScratchDir(const char *name_prefix) {
  const char *tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name_prefix + "-XXXXXX";
  if (!mkdtemp(templ.data()))
    scratch_failed("making", templ);
  // Tests compare names under it with the working directory, which the
  // kernel gives without links or repeated slashes.
  char resolved[PATH_MAX];
  if (!realpath(templ.c_str(), resolved))
    scratch_failed("resolving", templ);
  path = resolved;
  // Unprivileged runs must be able to enter it.
  if (chmod(path.c_str(), 0755) != 0)
    scratch_failed("opening to every user", path);
}

// Removes NAME in the directory DIR_FD with everything beneath it.  Each
// directory is opened up first, since a test may leave one without read or
// search permission; what lies on another device than DEVICE is a mount
// left behind, and only its mount point is tried.
static void remove_tree(int dir_fd, const char *name, dev_t device) {
  // A directory is held without following a link, so that a name swapped
  // meanwhile (by a test's attacking process) cannot turn the change of
  // mode onto something outside.
  int held =
      openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) { // not a directory (a link gives ELOOP or ENOTDIR)
    unlinkat(dir_fd, name, 0);
    return;
  }
  struct stat st;
  if (fstat(held, &st) == 0 && st.st_dev == device) {
    chmod(("/proc/self/fd/" + std::to_string(held)).c_str(), 0700);
    int fd = openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      // All names first: removing while reading may skip some.
      std::vector<std::string> names;
      if (DIR *d = fdopendir(dup(fd))) {
        while (dirent *e = readdir(d))
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
        closedir(d);
      }
      for (const std::string &entry : names)
        remove_tree(fd, entry.c_str(), device);
      close(fd);
    }
  }
  close(held);
  unlinkat(dir_fd, name, AT_REMOVEDIR);
}

ScratchDir::~ScratchDir() {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0)
    remove_tree(AT_FDCWD, path.c_str(), st.st_dev);
}
