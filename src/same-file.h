// same-file: whether a source may be copied onto an existing destination
// that may be the same file, reached through the same or another name.
#pragma once

#include <sys/stat.h>

struct CopyOptions;

// What check_same_file decided.
struct SameFileOutcome {
  bool ok;            // the copy may go on
  bool return_now;    // nothing more to do: the names are one file already
  bool remove_source; // rename mode: the source only needs removing
};

// Whether SOURCE (status S_STATUS) may be copied onto the existing
// DESTINATION (status D_STATUS) under CO; on refusal (ok false) "%s and %s
// are the same file" has been printed.  A parent directory that cannot be
// examined ends the program (names_same_entry).
[[nodiscard]] SameFileOutcome check_same_file(const char *source,
                                              const struct stat *s_status,
                                              const char *destination,
                                              const struct stat *d_status,
                                              const CopyOptions *co);
