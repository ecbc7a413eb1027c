/*
 * Checks the option record on its own, without copying a file. Each test starts from the install
 * settings and changes single fields, so that a result can be traced to that change. Valid
 * variants must be accepted, broken ones must stop the process with the text of the failed
 * assertion, and the install defaults are compared field by field.
 */
#include "copy.h"

#include <gtest/gtest.h>

static CopyOptions install_options() {
  CopyOptions co;
  set_install_copy_options(&co);
  return co;
}

TEST(ValidOptions, AcceptsTheInstallSettingsAndTheirVariants) {
  CopyOptions co = install_options();
  EXPECT_TRUE(valid_options(&co));
  co.reflink_mode = REFLINK_ALWAYS; // with SPARSE_AUTO
  EXPECT_TRUE(valid_options(&co));
  co.backup_type = numbered_backups;
  EXPECT_TRUE(valid_options(&co));
  for (SparseMode s : {SPARSE_NEVER, SPARSE_AUTO, SPARSE_ALWAYS}) {
    co.reflink_mode = REFLINK_AUTO;
    co.sparse_mode = s;
    EXPECT_TRUE(valid_options(&co)) << s;
  }
}

TEST(ValidOptions, BrokenInvariantsStopInOrder) {
  // The checks run in a fixed order: a record breaking several invariants
  // is reported for the first.
  const char *prefix = "src/copy.cc:[0-9]+: valid_options: Assertion `";
  // Each entry pairs a function that damages a good record with the assertion text expected for
  // it. The texts are regular expressions, hence the escaped parentheses and bars.
  struct {
    void (*breaks)(CopyOptions *);
    const char *text;
  } cases[] = {
      {[](CopyOptions *co) {
         // Two rules are broken at once here; expecting only the backup text shows that this check
         // runs before the sparse one.
         co->backup_type = static_cast<BackupType>(4);
         co->sparse_mode = static_cast<SparseMode>(0);
       },
       "\\(\\(unsigned int\\) \\(co->backup_type\\) <= numbered_backups\\)"},
      {[](CopyOptions *co) { co->sparse_mode = static_cast<SparseMode>(0); },
       "\\(\\(co->sparse_mode\\) == SPARSE_NEVER \\|\\| \\(co->sparse_mode\\) == "
       "SPARSE_AUTO \\|\\| \\(co->sparse_mode\\) == SPARSE_ALWAYS\\)"},
      {[](CopyOptions *co) { co->reflink_mode = static_cast<ReflinkMode>(3); },
       "\\(\\(co->reflink_mode\\) == REFLINK_NEVER \\|\\| \\(co->reflink_mode\\) "
       "== REFLINK_AUTO \\|\\| \\(co->reflink_mode\\) == REFLINK_ALWAYS\\)"},
      {[](CopyOptions *co) { co->hard_link = co->symbolic_link = true; },
       "!\\(co->hard_link && co->symbolic_link\\)"},
      {[](CopyOptions *co) {
         // Both values are valid alone; only their combination is refused.
         co->reflink_mode = REFLINK_ALWAYS;
         co->sparse_mode = SPARSE_NEVER;
       },
       "! \\(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != "
       "SPARSE_AUTO\\)"},
  };
  for (const auto &c : cases) {
    // A fresh record for each case keeps the damage of one case out of the next.
    CopyOptions co = install_options();
    c.breaks(&co);
    // The call runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(valid_options(&co),
                 std::string(prefix) + c.text + "' failed\\.")
        << c.text;
  }
  EXPECT_DEATH(valid_options(nullptr),
               std::string(prefix) + "co != \\(\\(void \\*\\)0\\)' failed\\.");
}

TEST(SetInstallCopyOptions, FillsTheInstallRecord) {
  CopyOptions co = install_options();
  EXPECT_EQ(co.backup_type, no_backups);
  EXPECT_EQ(co.link_follow, FOLLOW_ALL);
  EXPECT_EQ(co.overwrite_policy, OVERWRITE_DEFAULT);
  EXPECT_EQ(co.sparse_mode, SPARSE_AUTO);
  EXPECT_EQ(co.forced_mode, 0600u);
  EXPECT_TRUE(co.specials_as_regular && co.remove_dest_first &&
              co.copy_contents && co.use_forced_mode);
  // Compared with the effective user, so the test holds both for root and for others.
  EXPECT_EQ(co.privileged_chown, geteuid() == 0);
  EXPECT_EQ(co.privileged_chmod, geteuid() == 0);
  EXPECT_FALSE(co.copy_owner || co.copy_perms || co.copy_times ||
               co.copy_xattrs || co.copy_context || co.recurse ||
               co.hard_link || co.symbolic_link || co.rename_mode ||
               co.remove_dest_on_open_failure || co.verbose);
  EXPECT_EQ(co.reflink_mode, REFLINK_AUTO);
  EXPECT_EQ(co.created_dests, nullptr);
  EXPECT_EQ(co.seen_sources, nullptr);
}
