// copy-regular: writing one regular destination file from a source's data,
// by cloning, extent by extent or block by block, and then giving it the
// times, owner, extended attributes and permissions the options ask for.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "copy-data.h" // the data mover and the buffer rules it follows

struct CopyOptions;
struct PendingCopy;

// Copies SOURCE (examined earlier as *SOURCE_STATUS) to DESTINATION: creates
// it exclusively when DEST_ABSENT, with the forced mode when the options
// force one, else the source's permission bits, less OMITTED_BITS until the
// end; else empties the existing file.  True when the data was written and
// no attribute step that counts failed; false after diagnostics.  Both
// descriptors are closed on every path, except that with PENDING the new
// file is made (or was made already) unplaced in PENDING's directory, is
// left open there on success without the forced mode (its finisher gives
// the final one), and is discarded on failure.
[[nodiscard]] bool
copy_regular_file(const char *source, const char *destination, bool dest_absent,
                  const CopyOptions *options, const struct stat *source_status,
                  mode_t omitted_bits, PendingCopy *pending = nullptr);

// The mode a new regular copy of a source of status SOURCE_STATUS is
// created with under OPTIONS.
mode_t new_file_mode(const CopyOptions *options,
                     const struct stat *source_status);

// Gives the destination (FD, or NAME when FD is -1) the owner and group of
// *SOURCE_STATUS; an existing destination (NEW_DST false) first loses its
// group and other permissions.  Returns 1 when done, 0 when the ownership
// was not given but that does not count, -1 when it counts as a failure;
// failures are reported as the options ask.
[[nodiscard]] int apply_source_owner(const CopyOptions *options,
                                     const char *name, int fd,
                                     const struct stat *source_status,
                                     bool new_dst,
                                     const struct stat *dest_status);

// True when the ownership change that just failed with errno may be passed
// over silently: EPERM or EINVAL for a process that may not give files away.
[[nodiscard]] bool chown_failure_tolerated(const CopyOptions *options);

// The process's file-creation mask, read once and remembered.
mode_t cached_umask();
