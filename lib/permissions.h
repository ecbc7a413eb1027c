// permissions: giving a file its permission bits, either plainly or as an
// access ACL that drops any extended entries, and carrying a source's ACLs
// over to a copy.  Without ACL support (in the file system or in the build)
// every operation falls back to the plain mode.
#pragma once

#include <sys/types.h>

#include "config.h"

#if HAVE_ACL
#include <sys/acl.h>
#endif

// fchmod(FD, MODE) when FD is not negative, else chmod(NAME, MODE); 0, or -1
// with errno set.
[[nodiscard]] int change_mode(const char *name, int fd, mode_t mode);

// Gives the file (FD, or NAME when FD is -1) exactly MODE, written as an
// access ACL so that extended entries go; a directory's default ACL is
// removed too (always by NAME).  MODE may carry the file-type bits.  Prints
// nothing; 0, or -1 with errno set.
[[nodiscard]] int set_mode_with_acl(const char *name, int fd, mode_t mode);

// set_mode_with_acl, reporting a failure as "setting permissions for NAME".
[[nodiscard]] int set_permissions(const char *name, int fd, mode_t mode);

// Copies the source's access ACL (and a directory's default ACL, by name)
// to the destination, which ends with exactly MODE; where ACLs cannot be
// stored, the mode alone is set.  0, or -1 after one diagnostic.
[[nodiscard]] int copy_permissions(const char *src_name, int src_fd,
                                   const char *dst_name, int dst_fd,
                                   mode_t mode);

#if HAVE_ACL
// 1 when ACL has an entry that the permission bits cannot express (a named
// user or group, or a mask), 0 when it has none, -1 with errno on error.
[[nodiscard]] int acl_is_nontrivial(acl_t acl);
#endif
