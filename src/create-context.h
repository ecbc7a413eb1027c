// create-context: the security context that the files the engine creates
// receive: the source's while its copy is made, the default afterwards.
#pragma once

struct CopyOptions;

// Whether a failure with errno ERR to carry a security context over is
// printed under CO: always when it makes the copy fail or no data is
// copied, and never for a file system without contexts unless asked.
[[nodiscard]] bool context_failure_shown(const CopyOptions *co, int err);

// Makes files created from now on take SOURCE's security context, failures
// reported as CO asks.  False only when that failed and the failure counts.
[[nodiscard]] bool take_source_context(const char *source,
                                       const CopyOptions *co);

// Gives file creation back the default security context; ends the program
// when that fails.
void restore_default_create_context();
