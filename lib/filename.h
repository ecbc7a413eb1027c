// filename: taking file names apart and putting them together, byte by byte,
// with '/' the only separator and no access to the file system.
#pragma once

#include <stddef.h>

// The last component of NAME, pointing into NAME: leading slashes skipped,
// trailing slashes kept ("a/b/" gives "b/"); "" at the end for "/" and "".
char *last_name_component(const char *name);

// last_name_component of NAME, of SIZE bytes, with the component's length
// without trailing slashes in *LENGTH (0 for "/" and "").
const char *last_name_component_n(const char *name, size_t size,
                                  size_t *length);

// The length of TEXT without trailing slashes, never below 1 unless TEXT is
// empty ("b//" gives 1, "//" gives 1).
size_t component_length(const char *text);

// The length of NAME's directory part: slashes before the last component
// dropped, one kept for an absolute name ("a//b" gives 1, "/b" gives 1).
size_t parent_length(const char *name);

// A new text holding NAME's directory part, or "." when it is empty; null
// with errno ENOMEM when memory runs out.
[[nodiscard]] char *parent_name(const char *name);
// parent_name, exiting through report_memory_exhausted on failure.
char *parent_name_checked(const char *name);

// A new text DIR "/" NAME with the slashes between them folded into one;
// *NAME_START (when not null) receives where NAME begins in it, on the
// separator when NAME was absolute.  Null with errno ENOMEM when memory runs
// out.
[[nodiscard]] char *join_names(const char *dir, const char *name,
                               char **name_start);
// join_names, exiting through report_memory_exhausted on failure.
char *join_names_checked(const char *dir, const char *name, char **name_start);
