#include "savewd.h"

#include <assert.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "contract.h"
#include "descriptor.h"
#include "translate.h"

// With SIGCHLD ignored the kernel reaps a child as it ends, and waiting for
// it fails: its status, which is the outcome of its work, would be lost.
// An invoker's ignored disposition survives exec, so it is put back to the
// default before a child is made; nothing here relies on ignoring it.
static void make_children_waitable() {
  struct sigaction action;
  if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
    (void)signal(SIGCHLD, SIG_DFL);
}

// Starts the child that does the changes of directory while the parent stays
// where it is.  Returns true in the parent; false in the child, and when no
// child could be made, which leaves WD failed.
static bool fork_worker(WorkingDirSave *wd) {
  make_children_waitable();
  // Output still buffered belongs to the parent: written now, the child does
  // not inherit it, so it is neither repeated by the child nor lost with it.
  (void)fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    wd->phase = WD_FAILED;
    wd->val.error_code = errno;
    return false;
  }
  wd->val.child = pid;
  return pid > 0;
}

// Makes sure the starting directory can be returned to before the first
// change.  Returns true in a parent whose child now does the work.
static bool savewd_save(WorkingDirSave *wd) {
  switch (wd->phase) {
  case WD_FD_SAVED:
  case WD_FD_MOVED:
  case WD_FAILED:
  case WD_FINISHED:
    return false;
  case WD_CHILD:
    // A child of its own, or a parent whose child is still at work.
    if (wd->val.child >= 0)
      return false;
    return fork_worker(wd);
  case WD_UNSAVED: {
    int fd = open_above_stdio(".", O_RDONLY, 0);
    if (fd >= 0) {
      wd->phase = WD_FD_SAVED;
      wd->val.dir_fd = fd;
      return false;
    }
    // A directory we may search but not read, or one gone stale under NFS,
    // cannot be reopened later: keep it by staying in it, in the parent.
    if (errno == EACCES || errno == ESTALE) {
      wd->phase = WD_CHILD;
      wd->val.child = -1;
      return fork_worker(wd);
    }
    // Any other failure does not stop the change; the restore reports it.
    wd->phase = WD_FAILED;
    wd->val.error_code = errno;
    return false;
  }
  default:
    REQUIRE(false, "0");
  }
}

int savewd_chdir(WorkingDirSave *wd, const char *dir, int options,
                 int open_result[2]) {
  int fd = -1;
  if (open_result || (options & WD_CHDIR_NOFOLLOW)) {
    int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK;
    if (options & WD_CHDIR_NOFOLLOW)
      flags |= O_NOFOLLOW;
    fd = open_above_stdio(dir, flags, 0);
    if (open_result) {
      open_result[0] = fd;
      open_result[1] = errno;
    }
    if (fd < 0) {
      // EACCES: the directory may still be searchable, so it can be entered
      // by name, unless the caller needs to read it.
      if (errno != EACCES || (options & WD_CHDIR_MUST_READ))
        return -1;
    } else if (options & WD_CHDIR_OPEN_ONLY) {
      if (!open_result)
        close_keeping_errno(fd);
      return 0;
    }
  }

  if (savewd_save(wd)) {
    if (fd >= 0) {
      close_keeping_errno(fd);
      if (open_result)
        open_result[0] = -1; // closed here: the caller must not close it
    }
    return -2;
  }

  int result = fd >= 0 ? fchdir(fd) : chdir(dir);
  if (result == 0) {
    switch (wd->phase) {
    case WD_FD_SAVED:
      wd->phase = WD_FD_MOVED;
      break;
    case WD_FD_MOVED:
    case WD_FAILED:
    case WD_FINISHED:
      break;
    case WD_CHILD:
      // Only the child may move while the record names a child.
      REQUIRE(wd->val.child == 0, "wd->val.child == 0");
      break;
    default:
      REQUIRE(false, "0");
    }
  }
  if (fd >= 0 && !open_result)
    close_keeping_errno(fd);
  return result;
}

// The child's end.  Its buffered output is its own (the parent flushed before
// the fork), so it is written here; _exit then skips the at-exit routines,
// which belong to the parent.
[[noreturn]] static void end_child(int status) {
  if (fflush(stdout) != 0) {
    error(0, errno, "%s", _("write error"));
    if (status == 0)
      status = EXIT_FAILURE;
  }
  _exit(status);
}

int savewd_restore(WorkingDirSave *wd, int status) {
  switch (wd->phase) {
  case WD_UNSAVED:
  case WD_FD_SAVED:
    return 0;
  case WD_FD_MOVED: {
    if (fchdir(wd->val.dir_fd) == 0) {
      wd->phase = WD_FD_SAVED;
      return 0;
    }
    int saved_errno = errno;
    close(wd->val.dir_fd);
    wd->phase = WD_FAILED;
    wd->val.error_code = saved_errno;
    errno = saved_errno;
    return -1;
  }
  case WD_CHILD: {
    pid_t child = wd->val.child;
    if (child == 0)
      end_child(status);
    if (child < 0)
      return 0;
    int wait_status;
    // EINTR: a signal handled while we wait; the child is still ours.
    while (waitpid(child, &wait_status, 0) < 0)
      REQUIRE(errno == EINTR, "(*__errno_location ()) == 4");
    wd->val.child = -1;
    if (WIFSIGNALED(wait_status)) {
      raise(WTERMSIG(wait_status));
      // The signal was caught or blocked here: the work still failed.
      return EXIT_FAILURE;
    }
    return WEXITSTATUS(wait_status);
  }
  case WD_FAILED:
    errno = wd->val.error_code;
    return -1;
  default:
    REQUIRE(false, "0");
  }
}

void savewd_finish(WorkingDirSave *wd) {
  switch (wd->phase) {
  case WD_UNSAVED:
  case WD_FAILED:
    break;
  case WD_FD_SAVED:
  case WD_FD_MOVED:
    (void)close(wd->val.dir_fd); // read-only: nothing can be lost
    break;
  case WD_CHILD:
    // A child still running would be left unwaited for.
    REQUIRE(wd->val.child < 0, "wd->val.child < 0");
    break;
  default:
    REQUIRE(false, "0");
  }
  wd->phase = WD_FINISHED;
}

static bool is_relative(const char *name) {
  return name[0] != '/';
}

int run_for_each_operand(int count, char **operands, OperandAction action,
                         void *data) {
  WorkingDirSave wd;
  wd.phase = WD_UNSAVED;
  int status = 0;

  // Only a relative operand needs the starting directory, and only when an
  // earlier operand may have moved away from it.
  int last_relative = -1;
  for (int i = 0; i < count; i++)
    if (is_relative(operands[i]))
      last_relative = i;

  int i = 0;
  if (last_relative > 0) {
    for (; i < last_relative; i++) {
      // While a child is at work, the child handles the operand.
      if (!(wd.phase == WD_CHILD && wd.val.child > 0)) {
        int s = action(operands[i], &wd, data);
        if (s > status)
          status = s;
      }
      if (is_relative(operands[i + 1])) {
        int s = savewd_restore(&wd, status);
        if (s > status)
          status = s;
      }
    }
  }
  savewd_finish(&wd);

  // What remains is absolute, or the last relative operand: nothing after it
  // needs the starting directory.
  for (; i < count; i++) {
    int s = action(operands[i], &wd, data);
    if (s > status)
      status = s;
  }
  return status;
}
