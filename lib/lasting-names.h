// lasting-names: the names a run makes beside the files it installs, which
// must not outlive it: kept in a registry the process owns, each with the
// process that made it, and taken away at exit and on the signals that end
// a build by that process alone (a child forked since leaves them be).
#pragma once

#include <sys/stat.h>

#include "fresh-name.h"

// What becomes of a registered name when the process ends before its owner
// could settle it.
enum class LastingAction : unsigned char {
  remove_file,      // NAME goes, when it still is the open file FD (any
                    // file when FD is -1: it lives between adjacent calls)
  remove_directory, // OTHER inside the directory FD goes, then NAME
  exchange_back,    // NAME, while it holds the file OLD, is exchanged with
                    // OTHER once more, so that OTHER gets OLD back; then
                    // NAME goes, whatever it holds
  exchange_back_from_directory, // the same for OTHER inside the directory
                                // FD and OTHER in DIR_FD; then the
                                // directory NAME goes
};

// Registers NAME (a fresh name) in the directory DIR_FD, with ACTION, FD and
// OTHER (a name of at most NAME_MAX bytes, or null) as ACTION says; the
// first registration of a process sets up the exit routine and the signal
// handlers (SIGHUP, SIGINT, SIGTERM, each unless ignored).  Returns the
// entry's number, for lasting_forget.  Never fails: the registry holds what
// one file being replaced needs at once.
int lasting_add(int dir_fd, const char *name, LastingAction action, int fd,
                const char *other = nullptr);

// Changes what becomes of entry SLOT, as lasting_add's ACTION, FD and OTHER;
// OLD is the file that an exchange action puts back.
void lasting_change(int slot, LastingAction action, int fd, const char *other,
                    const struct stat *old = nullptr);

// The name of entry SLOT is gone, or is to stay: nothing is done for it any
// more.  A SLOT of -1 is no entry.
void lasting_forget(int slot);

// Carries out entry SLOT now, as at exit, and forgets it; keeps errno.  A
// SLOT of -1 is no entry.
void lasting_settle(int slot);

// Carries out every entry of this process now and forgets them, as at exit.
// Safe in a signal handler; keeps errno.
void lasting_settle_all();
