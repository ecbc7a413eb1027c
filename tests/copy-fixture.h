// copy-fixture: the ground that the copy engine's unit tests start from: a
// fresh run of the engine in a child named "install" (run_in_child of
// child-output.h), copy_path's outcome as the child's status, and the option
// records the cases start from.
#pragma once

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "child-output.h"
#include "copy-attributes.h"
#include "copy.h"
#include "frame.h"
#include "install-settings.h"
#include "scratch-dir.h"

// How the child is set up.
struct ChildSetup {
  const std::string *input = nullptr; // standard input; empty when null
  mode_t umask_value = 0;             // install runs with a umask of 0
  std::string cwd;                    // changed into first when not empty
  bool as_nobody = false;             // drop to user and group 65534
};

inline ChildSetup with_umask(mode_t mask) {
  ChildSetup setup;
  setup.umask_value = mask;
  return setup;
}

inline ChildSetup with_input(const std::string *input, bool as_nobody = false) {
  ChildSetup setup;
  setup.input = input;
  setup.as_nobody = as_nobody;
  return setup;
}

inline ChildSetup in_directory(const std::string &cwd) {
  ChildSetup setup;
  setup.cwd = cwd;
  return setup;
}

// The engine's run in a child of run_engine.
inline CopyRun engine_run;

// Runs BODY in a child set up as SETUP, with a fresh run of the engine and
// the program name "install", its standard output and error captured;
// BODY's result is the child's exit status.
inline ChildOutput run_engine(const std::function<int()> &body,
                              const ChildSetup &setup = {}) {
  ChildStart start;
  start.program = "install";
  start.cwd = setup.cwd;
  start.input = setup.input != nullptr ? *setup.input : std::string();
  start.as_nobody = setup.as_nobody;
  return run_in_child(start, [&](int) {
    invoked_name = "install";
    umask(setup.umask_value);
    // The engine reads the mask once per process: a test process that ran
    // it before this fork left its own mask remembered here.
    forget_cached_umask();
    copy_run_init(&engine_run);
    return body();
  });
}

// Exit-status bits of a copy run in a child.
enum {
  RESULT_OK = 1,        // copy_path returned true
  RESULT_INTO_SELF = 2, // *copy_into_self was set
  RESULT_RENAMED = 4,   // *rename_succeeded was set
  RESULT_UNTOUCHED = 8, // *rename_succeeded was left as it was (null given)
};

// copy_path(SOURCE, DEST) with CO, its outcome in the RESULT_ bits.
inline int copy_status(const std::string &source, const std::string &dest,
                       const CopyOptions &co, bool dest_known_absent = false,
                       bool pass_renamed = true) {
  bool into_self = true;
  bool renamed = false;
  bool ok = copy_path(source.c_str(), dest.c_str(), dest_known_absent, &co,
                      &engine_run, nullptr, &into_self,
                      pass_renamed ? &renamed : nullptr);
  return (ok ? RESULT_OK : 0) | (into_self ? RESULT_INTO_SELF : 0) |
         (renamed ? RESULT_RENAMED : 0);
}

// Copies SOURCE to DEST with CO in a child.
inline ChildOutput copy_in_child(const std::string &source,
                                 const std::string &dest, const CopyOptions &co,
                                 const ChildSetup &setup = {}) {
  return run_engine([&] { return copy_status(source, dest, co); }, setup);
}

// NAME as the messages quote it in the C locale.
inline std::string q(const std::string &name) {
  return "`" + name + "'";
}

inline CopyOptions install_options() {
  CopyOptions co;
  set_install_copy_options(&co);
  return co;
}

// Options for copying whole trees by hand, nothing preserved.
inline CopyOptions tree_options() {
  CopyOptions co;
  memset(&co, 0, sizeof co);
  co.backup_type = no_backups;
  co.link_follow = FOLLOW_NONE;
  co.overwrite_policy = OVERWRITE_DEFAULT;
  co.sparse_mode = SPARSE_AUTO;
  co.reflink_mode = REFLINK_NEVER;
  co.copy_contents = true;
  co.recurse = true;
  return co;
}

// The target of the symbolic link NAME, or "<none>".
inline std::string link_target(const std::string &name) {
  char buffer[4096];
  ssize_t n = readlink(name.c_str(), buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, n);
}
