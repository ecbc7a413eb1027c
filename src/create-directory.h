// create-directory: copying a directory: making it, or taking the one in
// its place, and copying each of its entries into it as a name of its own.
#pragma once

#include "creation.h"

// Makes C's destination a directory (or keeps the existing one) and copies
// the entries of the source directory into it; C->entries_ok tells whether
// they all were.  CREATE_UNDO after a diagnostic when the directory itself
// could not be made ready or would lead back to an ancestor; else
// CREATE_DONE.
[[nodiscard]] CreateOutcome create_directory_copy(Creation *c);
