// install-fixture: the ground that the unit tests of install's own steps
// start from: a scratch directory (scratch-dir.h), and the settings and copy
// options of a fresh run of install.
#pragma once

#include <locale.h>

#include <string>

#include <gtest/gtest.h>

#include "copy-options.h"
#include "frame.h"
#include "install-file.h"
#include "install-settings.h"
#include "run-program.h"
#include "scratch-dir.h"

class InstallFixture : public testing::Test {
public:
  ScratchDir scratch;
  CopyOptions options;
  CopyRun *run = nullptr; // the one run of the test process

  // Fresh settings and install's copy options, the C locale, "prog" as the
  // name in diagnostics, and the copy engine's run set up once.
  void SetUp() override {
    setlocale(LC_ALL, "C");
    install_settings = InstallSettings{};
    set_install_copy_options(&options);
    invoked_name = "prog";
    static CopyRun process_run;
    if (process_run.copied_inodes == nullptr)
      copy_run_init(&process_run);
    run = &process_run;
  }

  // NAME in the scratch directory.
  std::string at(const std::string &name) const { return scratch / name; }
};
