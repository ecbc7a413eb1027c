// copy-regular: writing one regular destination file from a source's data,
// by cloning, extent by extent or block by block, and then giving it the
// times, owner, extended attributes and permissions the options ask for.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "copy-data.h" // the data mover and the buffer rules it follows

struct CopyOptions;
struct Replacement;

// Opens SOURCE to be read as data, as the options follow links, without
// blocking (a fifo waits for no writer here) and never as a controlling
// terminal, and takes its status from that descriptor into *ST: whatever
// reads the descriptor reads the file examined.  A descriptor above the
// standard streams, or -1 with errno set.
[[nodiscard]] int open_source_examined(const char *source,
                                       const CopyOptions *options,
                                       struct stat *st);

// Copies SOURCE (examined earlier as *SOURCE_STATUS) to DESTINATION: creates
// it exclusively when DEST_ABSENT, with the forced mode when the options
// force one, else the source's permission bits, less OMITTED_BITS until the
// end; else empties the existing file.  SOURCE_FD, when not -1, is the
// source opened already without blocking, *SOURCE_STATUS its own status: a
// regular file or fifo read as it is (a fifo once a writer has come), never
// opened again; with -1, SOURCE is opened by name and must still be the
// file examined.  True when the data was written and no attribute step that
// counts failed; false after diagnostics.  Both descriptors are closed on
// every path, except that with INTO the new file is made (or was made
// already) by that replacement, is left open there on success
// without the forced mode (its finisher gives the final one), and is
// discarded on failure.
[[nodiscard]] bool
copy_regular_file(const char *source, const char *destination, bool dest_absent,
                  const CopyOptions *options, const struct stat *source_status,
                  mode_t omitted_bits, Replacement *into = nullptr,
                  int source_fd = -1);

// The mode a new regular copy of a source of status SOURCE_STATUS is
// created with under OPTIONS.
mode_t new_file_mode(const CopyOptions *options,
                     const struct stat *source_status);
