// file-context: reading a file's SELinux security context, where an empty
// or "unlabeled" context counts as none.
#pragma once

// Stores the security context of NAME (symbolic links followed) in
// *CONTEXT_OUT, to be released with freecon, and returns its length; -1
// with errno set otherwise: ENOTSUP for an empty context (or a build
// without SELinux support), ENODATA for "unlabeled", and *CONTEXT_OUT null.
[[nodiscard]] int get_file_context(const char *name, char **context_out);

// get_file_context for a symbolic link itself.
[[nodiscard]] int get_link_context(const char *name, char **context_out);
