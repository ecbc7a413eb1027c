// stage-path: the name a file really gets once every symbolic link and ".."
// on the way to it is followed, the part of it below a staging directory,
// and the directories there opened and made beneath the staging directory.
#pragma once

#include <stddef.h>

// The absolute name that NAME stands for, seen from the directory whose
// absolute name without links is BASE, in newly allocated memory (checked):
// every existing component that is a symbolic link is followed and each
// ".." is taken after that, as the kernel would; components that do not
// exist yet are taken as written, since they are made as directories.
// With FOLLOW_LAST false a last component that is a link stays as it is
// (a file put there replaces it).  Prints nothing; null with errno set
// when a component cannot be examined or read, or links loop (ELOOP).
[[nodiscard]] char *stage_real_name(const char *base, const char *name,
                                    bool follow_last);

// The part of the absolute name REAL below ROOT (absolute, without links,
// "." or "..", and without a trailing slash unless it is "/"): the tail of
// REAL after ROOT, which begins with '/', or "" when REAL is ROOT; null
// when REAL lies elsewhere.
[[nodiscard]] const char *stage_tail(const char *real, const char *root);

// Told of each directory that stage_open_dir made: PREFIX names it below
// the staging directory ("usr/bin"), FD is it (the callee keeps it open).
typedef void (*StageMadeFunction)(const char *prefix, int fd, void *data);

// Opens the directory TAIL below the staging directory ROOT_FD ("" or
// "/": ROOT_FD's own; else components without "." or ".." as stage_tail
// gives them) for lookups (O_PATH), resolved by the kernel beneath ROOT_FD:
// a link or ".." that leads out of it fails with EXDEV, whatever was put in
// place since TAIL was worked out.  With MADE not null, each missing
// component is made first (mode 0755) in the one above it and MADE is told
// of it.  A descriptor above the standard streams, or -1 with errno set
// and, when FAILED is not null, in *FAILED the length of TAIL's part,
// leading slashes left out, that ends in the component that failed.
[[nodiscard]] int stage_open_dir(int root_fd, const char *tail,
                                 StageMadeFunction made, void *data,
                                 size_t *failed = nullptr);
