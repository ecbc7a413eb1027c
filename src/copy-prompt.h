// copy-prompt: what the copy engine says to the person at the terminal: the
// question before an overwrite and its answer, the mode letters the
// question names, and the verbose lines of what was done.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// True when a file of MODE named NAME may be replaced without asking about
// its permissions: a symbolic link, a super-user process, or NAME writable.
bool dest_is_writable(const char *name, mode_t mode);

// Asks on standard error whether NAME, of status ST, is to be overwritten,
// naming its mode when it is not writable.  Prints no newline.
void ask_overwrite(const char *name, const struct stat *st);

// Reads one line from standard input; true when it is an affirmative answer
// (false also at end of input).
bool read_yes_answer();

// Writes MODE as a type letter, nine permission letters, a space and a NUL
// into BUFFER.
void format_mode_string(mode_t mode, char buffer[12]);

// Prints the verbose line SOURCE -> DESTINATION on standard output, with the
// BACKUP name when it is not null.
void print_copy_line(const char *source, const char *destination,
                     const char *backup);

// Prints the verbose line that NAME was removed on standard output.
void print_removed(const char *name);
