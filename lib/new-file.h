// new-file: the file being made in a destination directory, from its making
// to its placing: made without a name where the kernel and the file system
// allow it, else under a fresh exclusive name; finished through its
// descriptor, and stripped, where asked, in a private directory.
//
//   NONE --create--> OPEN --strip_begin--> STRIPPING --strip_end--> OPEN
//   OPEN --(the replacement puts it in place)--> PLACED
//   any --discard--> DISCARDED
//
// Its one name, while it has one, is registered with lasting-names, so that
// a run that dies leaves nothing of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "fresh-name.h"

struct DestDir;

enum class NewFileState : unsigned char {
  none,      // nothing made yet
  open,      // made; FD is the file
  stripping, // closed; under its base name in the private directory
  placed,    // under the base name in the directory, for good
  discarded, // taken away, with whatever name it had
};

// Where an open file has its one name.
enum class NewFileName : unsigned char {
  unnamed,     // none: the kernel keeps it until it is linked
  temporary,   // TEMP in the destination directory
  private_dir, // the base name in the private directory STRIP_DIR
};

struct NewFile {
  NewFileState state = NewFileState::none;
  NewFileName where = NewFileName::unnamed;
  int fd = -1;                        // open: the file
  char temp[DOT_NAME_SIZE] = "";      // temporary: its name in the directory
  int temp_slot = -1;                 //   and its lasting entry
  int strip_fd = -1;                  // private_dir: that directory,
  char strip_dir[DOT_NAME_SIZE] = ""; //   its name in the directory
  int strip_slot = -1;                //   and its lasting entry
  // What is proved of the file: its type, owner, device and block size
  // always; its permission bits and group unless PARTIAL; its inode and
  // times only when IDENTIFIED.
  struct stat status;
  bool partial = false;
  bool identified = false;
};

// NONE -> OPEN.  Makes the file with MODE in D.  Unnamed where the kernel and
// the file system allow it; else with mode 0600 under a fresh exclusive
// name, or, where it is to be stripped (STRIP_BASE, its base name, not
// null), as STRIP_BASE inside a private directory made for it, so that
// never more than one name of this run lives in D.  Its status is known from
// the making: the first file made in D is asked for it, every later one is
// derived from it except where that would not be proved (a default access
// list, set-ID bits).  0, or -1 with errno set (the state stays NONE).
[[nodiscard]] int new_file_create(NewFile *f, DestDir *d, mode_t mode,
                                  const char *strip_base);

// OPEN: completes the status with what only the file can tell (fstat, once):
// its inode and times.  0, or -1 with errno set.
[[nodiscard]] int new_file_identify(NewFile *f);

// OPEN -> STRIPPING.  Gives the file the name BASE in a private directory of
// D (made unless it was made with the file), closes it and leaves it to a
// program.  0; or -1 with errno set and *CLOSE_FAILED telling whether only
// the close failed (the state then is STRIPPING, else OPEN).
[[nodiscard]] int new_file_strip_begin(NewFile *f, DestDir *d, const char *base,
                                       bool *close_failed);

// STRIPPING -> OPEN.  Opens what the program left under BASE, once it is
// shown to be a regular file of this user.  0, or -1 with errno set (the
// state stays STRIPPING).
[[nodiscard]] int new_file_strip_end(NewFile *f, const char *base);

// OPEN: gives an unnamed file a fresh name of D (linkat), registered to go
// with the process; a named one keeps its own.  Then the file has a name in
// some directory: *AT_FD and *NAME.  0, or -1 with errno set.
[[nodiscard]] int new_file_name(NewFile *f, DestDir *d, const char *base,
                                int *at_fd, const char **name);

// Links the open unnamed file FD as NAME in TO_FD: from the descriptor where
// the process may, else through /proc.  0, or -1 with errno set.
[[nodiscard]] int new_file_link(int fd, int to_fd, const char *name);

// OPEN: closes the file, which has a name; a delayed write error is the
// close's.  0, or -1 with errno set; the descriptor is gone either way.
[[nodiscard]] int new_file_close(NewFile *f);

// OPEN (closed, named): the file's name holds another file now, which must
// stay: the name, and the private directory it may be in, are no longer
// this run's, and nothing removes them.
void new_file_give_up_name(NewFile *f);

// OPEN (closed, named) -> PLACED: its name is now BASE in D; what held it
// for the process is forgotten, and the private directory goes.
void new_file_placed(NewFile *f, DestDir *d);

// Any state -> DISCARDED (NONE stays NONE): closes the file and takes away
// its names, the private directory with what a program left there.  Keeps
// errno.
void new_file_discard(NewFile *f, DestDir *d, const char *base);
