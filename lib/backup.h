// backup: which kind of backup is wanted, and the name a backup of a file
// takes.
#pragma once

#include "descriptor.h" // open_dir_above_stdio, once declared here

enum BackupType : int {
  no_backups = 0,       // never make a backup
  simple_backups = 1,   // FILE followed by backup_suffix
  existing_backups = 2, // numbered when numbered backups exist, else simple
  numbered_backups = 3, // FILE.~N~, one higher than the highest present
};

// The suffix of a simple backup: "~" unless the program set its own copy.
extern const char *backup_suffix;

// The words that name a backup type, null-terminated, synonyms side by
// side; backup_keyword_types holds the type of each.
extern const char *const backup_keywords[];
extern const BackupType backup_keyword_types[];

// The type TEXT asks for, or, when TEXT is null or empty, the one that the
// environment variable VERSION_CONTROL asks for (CONTEXT then reads
// "$VERSION_CONTROL").  A bad text ends as backup_type_from_text says.
BackupType resolve_backup_type(const char *context, const char *text);

// The type TEXT names, whole or abbreviated; existing_backups when TEXT is
// null or empty.  A text that names none or is ambiguous is reported with
// CONTEXT, the valid words are listed and keyword_failure_hook runs; should
// it return, the program aborts.
BackupType backup_type_from_text(const char *context, const char *text);

// A new name, freed by the caller, for a backup of FILE of kind TYPE
// (simple_backups, existing_backups or numbered_backups).  A numbered name
// is one above the highest numbered backup in FILE's directory; when the
// directory cannot be listed, the first free number found by looking up
// the numbered names themselves, never one that is taken (and an
// existing_backups name is then the simple one).  A name too long
// for that directory becomes FILE's last component, cut when needed, with
// "~".  Null with errno set when the directory cannot be listed and a
// numbered name cannot be looked up either.
[[nodiscard]] char *make_backup_name(const char *file, BackupType type);

// make_backup_name for FILE relative to the directory DIR_FD (AT_FDCWD: the
// working directory), whose entries are looked up and listed through it.
[[nodiscard]] char *make_backup_name_at(int dir_fd, const char *file,
                                        BackupType type);
