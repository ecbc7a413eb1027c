// fresh-name: names for the files and directories a run makes beside the
// ones it installs, ".fenwood-" and ten letters that nobody can predict.
#pragma once

// Room for a fresh name: ".fenwood-", ten letters and NUL.
inline constexpr int DOT_NAME_SIZE = 20;

// Writes ".fenwood-" and ten letters from the kernel's random source into
// NAME: no name made tells anything of another.
void fresh_name(char name[DOT_NAME_SIZE]);

// Makes something exclusively under a fresh name: MAKE(name, data) returns
// a descriptor or 0, or -1 with errno (EEXIST: the name is taken, and
// another is tried).  The result of the last MAKE; the name in NAME.
using MakeFresh = int (*)(const char *name, void *data);
[[nodiscard]] int make_fresh(char name[DOT_NAME_SIZE], MakeFresh make,
                             void *data);

// make_fresh with a callable MAKE(name).
template <typename Make>
[[nodiscard]] int make_fresh_by(char name[DOT_NAME_SIZE], Make &&make) {
  return make_fresh(
      name,
      [](const char *n, void *data) { return (*static_cast<Make *>(data))(n); },
      &make);
}
