// savewd: remember the working directory only when a change of directory is
// about to happen, and return to it afterwards; descriptors kept above 2.
#pragma once

#include <sys/types.h>

#include "descriptor.h" // open_above_stdio and its kin, once declared here

// What a WorkingDirSave holds and what has happened since it was set up.
enum WorkingDirPhase : int {
  WD_UNSAVED = 0,  // nothing saved; the working directory is unchanged
  WD_FD_SAVED = 1, // dir_fd holds the start; still in it
  WD_FD_MOVED = 2, // dir_fd holds the start; the directory was changed
  WD_CHILD = 3,    // a child does the changes: child is its ID, -1 or 0
  WD_FAILED = 4,   // the start could not be saved; error_code says why
  WD_FINISHED = 5, // final; changes of directory are no longer undone
};

// Option bits of savewd_chdir.
enum {
  WD_CHDIR_NOFOLLOW = 1,  // open with O_NOFOLLOW (and open even unasked)
  WD_CHDIR_MUST_READ = 2, // an open failing with EACCES is a failure
  WD_CHDIR_OPEN_ONLY = 4, // when the open succeeds, do not change directory
};

// Caller-owned; starts as WD_UNSAVED, ends with exactly one savewd_finish.
struct WorkingDirSave {
  WorkingDirPhase phase = WD_UNSAVED;
  union {
    int dir_fd;     // WD_FD_SAVED, WD_FD_MOVED
    int error_code; // WD_FAILED
    pid_t child;    // WD_CHILD: the child's ID in the parent, or -1; 0 in it
  } val;
};

// Enters DIR, saving the starting directory first.  When OPEN_RESULT is not
// null it receives the descriptor of DIR (the caller closes it) or -1, and
// the errno of that open.  Prints nothing; returns 0, -1 with errno set, or
// -2 in a parent whose child does the work (go straight to savewd_restore).
// Before making that child it sets an ignored SIGCHLD back to the default, so
// that the child can be waited for.
[[nodiscard]] int savewd_chdir(WorkingDirSave *wd, const char *dir, int options,
                               int open_result[2]);

// Returns to the starting directory: 0 (also when nothing needs it), -1 with
// errno set, or in the parent the exit status of the child it waits for.  In
// the child it does not return: the child exits with STATUS.
[[nodiscard]] int savewd_restore(WorkingDirSave *wd, int status);

// Releases what WD holds; WD is WD_FINISHED afterwards.
void savewd_finish(WorkingDirSave *wd);

// An action on one operand with the record in use; returns an exit status.
typedef int (*OperandAction)(char *operand, WorkingDirSave *wd, void *data);

// Runs ACTION on each of the COUNT OPERANDS in order, each relative name seen
// from the starting directory; returns the largest status of any action or
// child.
[[nodiscard]] int run_for_each_operand(int count, char **operands,
                                       OperandAction action, void *data);
