// install-fixture: the ground that the unit tests of install's own steps
// start from: a scratch directory (scratch-dir.h), and the settings and copy
// options of a fresh run of install.
#pragma once

#include <locale.h>

#include <string>

#include <gtest/gtest.h>

#include "copy-identity.h"
#include "copy.h"
#include "frame.h"
#include "install-file.h"
#include "run-program.h"
#include "scratch-dir.h"

class InstallFixture : public testing::Test {
public:
  ScratchDir scratch;
  CopyOptions options;

  // Fresh settings and install's copy options, the C locale, "prog" as the
  // name in diagnostics, and the map of copied files made once.
  void SetUp() override {
    setlocale(LC_ALL, "C");
    install_settings = InstallSettings{};
    set_install_copy_options(&options);
    invoked_name = "prog";
    if (copied_inodes == nullptr)
      copied_inodes_init();
  }

  // NAME in the scratch directory.
  std::string at(const std::string &name) const { return scratch / name; }
};
