// work-dir: the directory, private to this run, in which its files have
// their names between creation and placement, and the clearing away of what
// runs that were killed left of theirs.
#pragma once

#include <limits.h>

// The longest private name this unit makes, with its NUL.
inline constexpr int PRIVATE_NAME_SIZE = 32;
// The longest name a file can have in a directory, with its NUL.
inline constexpr int FILE_NAME_SIZE = NAME_MAX + 1;

// Starts work in the destination directory DIR_FD (AT_FDCWD, or a
// descriptor that stays open until work_dir_leave), ending work in any
// other first.  The work directories that dead runs of this user left
// there are removed now, with what they hold; those of live runs stay.
void work_dir_enter(int dir_fd);

// Ends work in the entered directory: this run's work directory there goes,
// with whatever is left in it.  Keeps errno.
void work_dir_leave();

// This run's work directory in DIR_FD, the entered directory, made on first
// use: a directory that only this user can enter, held for as long as the
// run works there, so that no other run takes it for a dead one's.  Its
// descriptor, or -1 with errno set.
[[nodiscard]] int work_dir_fd(int dir_fd);

// The name of the directory, in the entered one, that holds this user's work
// directories.
[[nodiscard]] const char *work_dir_name();

// Removes whatever the work directory holds: what a program run in it left.
// Keeps errno.
void work_dir_clear();

// Writes a fresh private name starting with PREFIX (at most 20 bytes) into
// NAME.  Which names other processes made cannot be known: callers create
// each one exclusively and ask again when it exists.
void fresh_private_name(char name[PRIVATE_NAME_SIZE], const char *prefix);

// Attempts at a fresh name before giving up: each attempt fails only when
// another file took that very name.
inline constexpr int PRIVATE_NAME_ATTEMPTS = 100;

// Records NAME, in the work directory, as this run's file to remove with
// the directory when the run ends before it could.  A LASTING name, one
// that stays while data is written or a program runs, is removed on an exit
// through a fatal diagnostic and on the signals that end a build; the
// others live between two adjacent system calls, and a run that ends there
// leaves them, with the directory, for the next run to clear.  One such
// file at a time.
void work_dir_note_file(const char *name, bool lasting);

// The noted file is gone or has been placed.
void work_dir_forget_file();

// In a child process just forked: the names this unit is working on are
// the parent's, and this process leaves them alone when it ends.
void work_dir_forget_names();
