// copy: the copy engine's entry: copying one source name to one destination
// name under a record of choices that the caller fixes once, as one name of
// a run whose state the caller keeps.
#pragma once

#include "copy-options.h"
#include "replacement.h"

// Copies SOURCE to DESTINATION, the engine's entry for its callers: checks
// OPTIONS, then copies the name as a top-level one of RUN.  *COPY_INTO_SELF
// is set to whether a directory would have been copied into itself; in
// rename mode *RENAME_SUCCEEDED (when not null) to whether the source needs
// no removal by the caller.  Returns false after at least one diagnostic:
// the name, or some name below it, was not copied.  Returns true when the
// name was copied or skipped; messages may have been printed then too: a
// warning for a source named twice (skipped), the question of an overwrite
// answered no (skipped), "cannot move ... to a subdirectory of itself"
// (*COPY_INTO_SELF set), and reports of attribute, context and extended
// attribute failures that the options do not count.  With INTO (a begun
// replacement of DESTINATION's last part in its open directory), a regular
// file read as data is examined, backed up and made as INTO's new file,
// and is left open there, for the caller to finish and commit; the old
// destination keeps its name meanwhile.  REQUIRES: RUN was set up
// by copy_run_init.
[[nodiscard]] bool copy_path(const char *source, const char *destination,
                             bool dest_known_absent, const CopyOptions *options,
                             CopyRun *run, Replacement *into,
                             bool *copy_into_self, bool *rename_succeeded);
