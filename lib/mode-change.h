// mode-change: compiling a permission-mode text (octal, or symbolic clauses
// such as u+rwx,g=rx,o-w) once, and applying it to old modes.
#pragma once

#include <sys/types.h>

enum ModeChangeKind : unsigned char {
  CHANGE_END = 0,           // ends a compiled list
  CHANGE_BITS = 1,          // the bits in value
  CHANGE_X_IF_ANY_EXEC = 2, // value, plus 0111 for a directory or an
                            // already executable mode
  CHANGE_COPY_CLASS = 3,    // the permissions of the class masked by value
};

// One compiled action; a list ends with a record whose kind is CHANGE_END.
struct ModeChange {
  char op; // '+', '-' or '='
  ModeChangeKind kind;
  mode_t affected;  // the bits the who letters name; 0 for none
  mode_t value;     // permission bits, or the copied class's mask
  mode_t mentioned; // the bits the action names explicitly
};

// A new list compiled from TEXT, to be released with free; null when TEXT is
// not a valid mode.  Prints nothing.
[[nodiscard]] ModeChange *compile_mode_spec(const char *text);

// OLD_MODE changed by CHANGES, as a 12-bit mode.  UMASK_VALUE limits the
// actions without who letters; *CHANGED_BITS (when not null) receives the
// bits that CHANGES set explicitly.
mode_t apply_mode_change(mode_t old_mode, bool is_directory, mode_t umask_value,
                         const ModeChange *changes, mode_t *changed_bits);
