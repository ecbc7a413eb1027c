// install-file: putting one file in place under one name, then giving it
// the times, owner, group, mode and security context that install was
// asked for, in that order.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct CopyOptions;
struct CopyRun;
struct DestDir;
struct Replacement;

// Installs SOURCE as DEST under OPTIONS: compares first (-C), copies through
// the copy engine into a new file that has no usable name yet, strips it,
// sets the times (-p), the owner and group, the mode and the default
// context through its descriptor, and only then puts it under DEST in one
// step; until then DEST keeps what it held.  Returns true when the file is
// in place with every attribute; false after a diagnostic, with nothing new
// left behind.  A failure of the strip program ends the program.  RUN is
// the copy engine's run that every file of this process belongs to.
[[nodiscard]] bool install_one_file(const char *source, const char *dest,
                                    const CopyOptions *options, CopyRun *run);

// install_one_file for a DEST whose directory is open as DIR and whose
// name in it, the last part of DEST, is BASE: the file is examined, made
// and placed there, whatever becomes of the directory's name meanwhile.
// With NAME_RECURS (a later file of the run has the same name), the file
// placed is recorded in RUN's set of files made, which refuses to
// overwrite it.
[[nodiscard]] bool install_file_in(const char *source, const char *dest,
                                   DestDir *dir, const char *base,
                                   const CopyOptions *options, CopyRun *run,
                                   bool name_recurs = false);

// Whether DEST must be written from SOURCE: false only when it already has
// SOURCE's type, size and contents and the mode, owner, group (and, when
// contexts are copied, the context) that installing would give it.  Any
// failure to find out means true.  Prints nothing.  On false, *KEPT_FD
// (when given) receives a descriptor of the very file compared, for giving
// it its attributes; the caller closes it.  With AT, DEST is looked up and
// opened as AT's name in its directory.
[[nodiscard]] bool needs_copy(const char *source, const char *dest,
                              const CopyOptions *options,
                              int *kept_fd = nullptr,
                              const Replacement *at = nullptr);

// needs_copy for a source open as SOURCE_FD, of status SOURCE_ST (its own,
// from fstat), named SOURCE; the descriptor stays open, its offset where the
// comparison left it.
[[nodiscard]] bool needs_copy_of(int source_fd, const struct stat *source_st,
                                 const char *source, const char *dest,
                                 const CopyOptions *options,
                                 int *kept_fd = nullptr,
                                 const Replacement *at = nullptr);

// Whether the rest of SOURCE_FD reads the same as the rest of DEST_FD, in
// blocks of 4096 bytes, up to the source's end; a read that fails on either
// makes them differ.
[[nodiscard]] bool same_content(int source_fd, int dest_fd);

// Runs the strip program on DEST and waits for it; returns only when it
// ended normally with status 0, and ends the program otherwise.
void run_strip(const char *dest);

// Runs the strip program on NAME in the directory DIR_FD (AT_FDCWD: the
// working directory), with that directory as its working directory, and
// waits for it.  A NAME beginning with "-" is given as "./NAME".  True when
// it ended normally with status 0; false after the diagnostic.
[[nodiscard]] bool run_strip_in(int dir_fd, const char *name);

// Gives DEST the owner and group (when either was asked for), then the mode,
// then the default context; through FD when it is not -1, DEST then naming
// it in messages and in the rules' lookup.  A file that MAY_HAVE_ACL
// entries (FD not -1) has its mode written as its access list, and loses
// them.  Returns true, or false after one diagnostic.
[[nodiscard]] bool apply_attributes(const char *dest, int fd = -1,
                                    bool may_have_acl = false);

// Gives DEST (through FD when it is not -1) the security context the
// system's rules assign to the name DEST, when SELinux is active.  Only a
// failure to set it is reported, as a warning.
void set_default_context(const char *dest, int fd = -1);
