// create-destination: making the new name of one copy according to the
// source's type, and giving it the attributes the options ask for,
// through the units that create each type (records: creation.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "creation.h"

// Makes N's destination from its source, by the source's type: the
// destination's status is N's when it was examined (refreshed for a new
// directory); a regular file read as data is made as the new file of N's
// replacement when it has one; N's source descriptor, when not -1, is that
// file opened already, its status N's, read without opening the source
// again and closed on every path.  The result and messages are
// copy_one_name's.
[[nodiscard]] CreateOutcome create_destination(NameCopy *n);
