// create-destination: making the new name of one copy according to the
// source's type, and giving it the attributes the options ask for,
// through the units that create each type (records: creation.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "creation.h"

// Makes DESTINATION from SOURCE, of status SRC_ST; DST_ST is the status of
// the existing destination when NEW_DST is false (refreshed for a new
// directory).  A regular file read as data is made as the new file of the
// replacement INTO when it is not null.  SOURCE_FD, when not -1, is that file
// opened already, SRC_ST its own status: read without opening SOURCE again, and
// closed on every path.  The other arguments are copy_one_name's.
[[nodiscard]] CreateOutcome
create_destination(const char *source, const char *destination,
                   const struct stat *src_st, struct stat *dst_st, bool new_dst,
                   const CopyOptions *options, CopyRun *run, Replacement *into,
                   bool top_level, dev_t parent_device,
                   const DirAncestor *ancestors, bool *first_dir_noted,
                   bool *copy_into_self, int source_fd = -1);
