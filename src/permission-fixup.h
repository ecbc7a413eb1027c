// permission-fixup: the last attribute step of a created destination other
// than a regular file: its permission bits, copied, forced, or given back
// after they were withheld during creation.
#pragma once

#include <sys/stat.h>

struct CopyOptions;

// Gives DESTINATION its permission bits after creation, the first rule that
// applies: the source's (SRC_MODE), the forced mode, or the OMITTED bits
// given back (RESTORE_MODE first when RESTORE, a new directory's own mode;
// DST_ST is the status of an existing destination, NEW_DST false).  False
// after a diagnostic when a failure counts.
[[nodiscard]] bool
apply_permissions(const char *source, const char *destination, mode_t src_mode,
                  const struct stat *dst_st, bool new_dst, mode_t omitted,
                  bool restore, mode_t restore_mode, const CopyOptions *co);
