// read-names: reading the names a directory lists and the target a symbolic
// link holds, each into one new block of memory.
#pragma once

#include <stddef.h>

// The target of the symbolic link NAME in a new text (the caller frees it),
// SIZE_HINT being its expected length; null with errno set on failure.
[[nodiscard]] char *read_link_target(const char *name, size_t size_hint);

// The names in directory NAME, without "." and "..", each ended by a NUL and
// the list by an empty name, in a new block (the caller frees it); null with
// errno set on failure.  Running out of memory ends the program.
[[nodiscard]] char *read_directory_names(const char *name);
