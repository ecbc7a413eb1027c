// create-link: the destinations that are symbolic links: one made to the
// source in the symbolic-link mode, and the copy of a source that is a
// symbolic link itself.
#pragma once

#include "creation.h"

// Makes C's destination a symbolic link to the source name, which must be
// absolute unless the link lies in the current directory.  False after a
// diagnostic.
[[nodiscard]] bool make_symbolic_link(const Creation *c);

// Copies the symbolic link that C's source is as its destination, with the
// source's owner when asked.  False after a diagnostic.
[[nodiscard]] bool copy_symbolic_link(const Creation *c);
