// private-dir: a fixture for tests that work in a directory of their own
// and change the working directory and the umask there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "scratch-dir.h"

// SetUp makes a scratch directory (scratch-dir.h), sets the umask and
// enters the directory; TearDown returns to the starting directory, gives
// the umask back and removes the directory with whatever the test left in
// it.
class PrivateDirTest : public testing::Test {
public:
  std::string root; // the private directory, absolute

  // "ROOT/NAME".
  std::string path(const std::string &name) const { return root + "/" + name; }
  // The working directory as seen from DIR ("." for DIR itself), or the
  // whole name when it is outside DIR.
  static std::string where(const std::string &dir);
  // The working directory as seen from the private directory.
  std::string where() const { return where(root); }

protected:
  // NAME_PREFIX starts the directory's name; the test runs with TEST_UMASK.
  PrivateDirTest(const char *name_prefix, mode_t test_umask)
      : name_prefix_(name_prefix), test_umask_(test_umask) {}
  void SetUp() override;
  void TearDown() override;

private:
  const char *name_prefix_;
  mode_t test_umask_;
  std::unique_ptr<ScratchDir> dir_;
  int start_fd_ = -1;
  mode_t saved_umask_ = 0;
};

// PrivateDirTest for tests that close or replace standard input: TearDown
// also gives descriptor 0 back as it was.
class StdinKeepingDirTest : public PrivateDirTest {
protected:
  using PrivateDirTest::PrivateDirTest;
  void SetUp() override;
  void TearDown() override;

private:
  int stdin_copy_ = -1; // -1 when standard input was closed
};
