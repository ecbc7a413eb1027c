// copy-attributes: the attribute steps that every kind of destination
// shares: the source's owner, and what they know of the process itself
// (the super-user or not, the file-creation mask), each read once.
#pragma once

#include <sys/stat.h>

struct CopyOptions;

// Whether the process runs as the super-user (effective user ID 0).
bool process_is_super_user();

// The process's file-creation mask, read once and remembered.
mode_t cached_umask();
// Makes the next cached_umask read the mask again: for a forked child that
// has set a mask of its own since (a test's child).
void forget_cached_umask();

// True when the ownership change that just failed with errno may be passed
// over silently: EPERM or EINVAL for a process that may not give files away.
[[nodiscard]] bool chown_failure_tolerated(const CopyOptions *options);

// What apply_source_owner did.
enum OwnerOutcome : int {
  OWNER_FAILED = -1, // not given, and that counts as a failure
  OWNER_KEPT = 0,    // not given, and that does not count
  OWNER_GIVEN = 1,   // the source's owner and group are the destination's
};

// Gives the destination (FD, or NAME when FD is -1) the owner and group of
// *SOURCE_STATUS; an existing destination (NEW_DST false) first loses its
// group and other permissions.  Failures are reported as the options ask.
[[nodiscard]] OwnerOutcome apply_source_owner(const CopyOptions *options,
                                              const char *name, int fd,
                                              const struct stat *source_status,
                                              bool new_dst,
                                              const struct stat *dest_status);
