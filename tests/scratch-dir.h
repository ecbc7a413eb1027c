// scratch-dir: a directory of one test's own, removed with everything in it;
// the one way tests make a place to work in.
#pragma once

#include <string>

// Made under TMPDIR (or /tmp) with a name that begins with NAME_PREFIX, open
// for every user to enter (cases may run as uid 65534 beneath it), and named
// by its absolute path without links, as the working directory reads there.
// Removed on scope exit with whatever the test left in it, unreadable parts
// too; links are not followed and a file system mounted inside is not
// entered.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const char *name_prefix = "fenwood");
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string operator/(const std::string &name) const {
    return path + "/" + name;
  }
};
