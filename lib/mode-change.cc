#include "mode-change.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string_view>

#include "checked-alloc.h"

static constexpr mode_t all_mode_bits = 07777;
static constexpr mode_t set_id_bits = S_ISUID | S_ISGID;
static constexpr mode_t read_bits = S_IRUSR | S_IRGRP | S_IROTH;
static constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
static constexpr mode_t exec_bits = S_IXUSR | S_IXGRP | S_IXOTH;

static bool is_operator(char c) {
  return c == '+' || c == '-' || c == '=';
}

// The two-record list of an octal TEXT, or null when TEXT is not one.
static ModeChange *compile_octal(std::string_view text) {
  mode_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7')
      return nullptr;
    value = value * 8 + (c - '0');
    // Checked at every digit, so no length of text can wrap the value.
    if (value > all_mode_bits)
      return nullptr;
  }
  auto *changes =
      static_cast<ModeChange *>(checked_alloc(2 * sizeof(ModeChange)));
  // A number names every bit but a directory's set-user-ID and set-group-ID
  // bits, which it leaves alone unless it sets them.
  changes[0] = {'=', CHANGE_BITS, all_mode_bits, value,
                (value & set_id_bits) | (all_mode_bits & ~set_id_bits)};
  changes[1] = {'\0', CHANGE_END, 0, 0, 0};
  return changes;
}

// The bits of the who letter C, 0 when C is none.
static mode_t who_bits(char c) {
  switch (c) {
  case 'u':
    return S_ISUID | S_IRWXU;
  case 'g':
    return S_ISGID | S_IRWXG;
  case 'o':
    return S_ISVTX | S_IRWXO;
  case 'a':
    return all_mode_bits;
  default:
    return 0;
  }
}

// The mask of the class that the copy letter C names, 0 when C is none.
static mode_t class_bits(char c) {
  switch (c) {
  case 'u':
    return S_IRWXU;
  case 'g':
    return S_IRWXG;
  case 'o':
    return S_IRWXO;
  default:
    return 0;
  }
}

// The bits of the permission letter C; 0 for X and for any other character.
static mode_t permission_bits(char c) {
  switch (c) {
  case 'r':
    return read_bits;
  case 'w':
    return write_bits;
  case 'x':
    return exec_bits;
  case 's':
    return set_id_bits;
  case 't':
    return S_ISVTX;
  default:
    return 0;
  }
}

// Fills CHANGES from the symbolic TEXT; false at the first syntax error.
// CHANGES has room for one record per operator in TEXT plus the end record.
static bool parse_symbolic(std::string_view text, ModeChange *changes) {
  size_t i = 0;
  for (;;) {
    // Who letters, starting again from none in each clause.
    mode_t affected = 0;
    for (; i < text.size(); i++) {
      mode_t bits = who_bits(text[i]);
      if (bits == 0)
        break;
      affected |= bits;
    }
    // One or more actions.
    if (i == text.size() || !is_operator(text[i]))
      return false;
    while (i < text.size() && is_operator(text[i])) {
      ModeChange *c = changes++;
      c->op = text[i++];
      c->kind = CHANGE_BITS;
      c->affected = affected;
      c->value = 0;
      mode_t copied = i < text.size() ? class_bits(text[i]) : 0;
      if (copied != 0) {
        c->kind = CHANGE_COPY_CLASS;
        c->value = copied;
        i++;
      } else {
        for (; i < text.size(); i++) {
          mode_t bits = permission_bits(text[i]);
          if (text[i] == 'X')
            c->kind = CHANGE_X_IF_ANY_EXEC; // adds no bits of its own here
          else if (bits != 0)
            c->value |= bits;
          else
            break;
        }
      }
      c->mentioned = affected != 0 ? c->value & affected : c->value;
    }
    if (i == text.size()) {
      *changes = {'\0', CHANGE_END, 0, 0, 0};
      return true;
    }
    if (text[i] != ',')
      return false;
    i++;
  }
}

ModeChange *compile_mode_spec(const char *text) {
  std::string_view spec{text};
  if (!spec.empty() && spec[0] >= '0' && spec[0] <= '7')
    return compile_octal(spec);

  size_t operators = 0;
  for (char c : spec)
    operators += is_operator(c);
  if (operators >= SIZE_MAX / sizeof(ModeChange))
    report_memory_exhausted();
  auto *changes = static_cast<ModeChange *>(
      checked_alloc((operators + 1) * sizeof(ModeChange)));
  if (!parse_symbolic(spec, changes)) {
    free(changes);
    return nullptr;
  }
  return changes;
}

mode_t apply_mode_change(mode_t old_mode, bool is_directory, mode_t umask_value,
                         const ModeChange *changes, mode_t *changed_bits) {
  mode_t new_mode = old_mode & all_mode_bits;
  mode_t changed = 0;
  for (const ModeChange *c = changes; c->kind != CHANGE_END; c++) {
    // A directory's set-user-ID and set-group-ID bits survive every action
    // that does not name them.
    mode_t kept = is_directory ? set_id_bits & ~c->mentioned : 0;
    mode_t bits = c->value;
    if (c->kind == CHANGE_COPY_CLASS) {
      mode_t source = new_mode & c->value;
      bits = ((source & read_bits) ? read_bits : 0) |
             ((source & write_bits) ? write_bits : 0) |
             ((source & exec_bits) ? exec_bits : 0);
    } else if (c->kind == CHANGE_X_IF_ANY_EXEC &&
               (is_directory || (new_mode & exec_bits))) {
      bits |= exec_bits;
    }
    bits &= c->affected != 0 ? c->affected : ~umask_value;
    bits &= ~kept;

    switch (c->op) {
    case '+':
      new_mode |= bits;
      changed |= bits;
      break;
    case '-':
      new_mode &= ~bits;
      changed |= bits;
      break;
    default: { // '='
      mode_t preserved = (c->affected != 0 ? ~c->affected : 0) | kept;
      new_mode = (new_mode & preserved) | bits;
      changed |= all_mode_bits & ~preserved;
      break;
    }
    }
  }
  if (changed_bits)
    *changed_bits = changed;
  return new_mode;
}
