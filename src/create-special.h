// create-special: the destinations made anew from a source's type alone:
// fifos, device nodes and sockets.
#pragma once

#include "creation.h"

// Makes C's destination a fifo with the source's permission bits less the
// withheld ones.  False after a diagnostic.
[[nodiscard]] bool make_fifo(const Creation *c);

// Makes C's destination a character device, block device or socket like
// the source, less the withheld permission bits.  False after a diagnostic.
[[nodiscard]] bool make_special_file(const Creation *c);
