// frame: what every program does at start-up and at exit: its recorded name,
// the status of fatal library errors, the closing of the standard streams,
// and the help trailer and version block.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "checked-alloc.h" // exit_failure_status

// The program name for help, version and usage lines; set by
// init_program_name and borrowed from argv[0].
extern const char *invoked_name;

// Records ARGV0 as the program name (also the C library's
// program_invocation_name), dropping a "/.libs/" directory and an "lt-"
// prefix.  Aborts with a message when ARGV0 is null.
void init_program_name(const char *argv0);

// The start-up every program runs, in this order: init_program_name(ARGV0),
// the user's locale, the "fenwood" catalogue, exit_failure_status =
// FAILURE_STATUS, and CLOSER registered to run at exit.
void start_program(const char *argv0, int failure_status, void (*closer)());

// Closes STREAM; returns 0, or -1 when anything written to it was lost, with
// errno the cause or 0 when no cause is known.
[[nodiscard]] int close_stream_reporting(FILE *stream);

// At-exit routine: closes standard output, then standard error; on a loss
// reports "write error" (output only) and ends with exit_failure_status.
void flush_and_close_stdout();

// At-exit routine: gives unread buffered input back to the descriptor,
// closes standard input ("error closing file" on failure), then runs
// flush_and_close_stdout.
void flush_and_close_stdin();

// Writes the version block with the authors that follow VERSION, up to ten,
// ended by a null pointer.
void print_version(FILE *stream, const char *command_name, const char *package,
                   const char *version, ...);

// Writes the version block: the name line (without the command when
// COMMAND_NAME is null), the rights line, the licence and "Written by".
// REQUIRES: COUNT >= 1.
void print_version_block(FILE *stream, const char *command_name,
                         const char *package, const char *version,
                         const char *const *authors, size_t count);

// Writes the lines every help text ends with to standard output.
void print_help_trailer();
