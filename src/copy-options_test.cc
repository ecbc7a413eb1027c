/*
 * Checks which option records valid_options accepts and which it stops at an assertion, and what
 * state copy_run_init leaves behind. The option records start as install_options() and are then
 * changed field by field, so a result belongs to the change just made. A failed assertion ends the
 * process, so the rejected records run as death tests matched against the assertion's text.
 */
#include "copy-options.h"

#include <gtest/gtest.h>

#include "copy-fixture.h"
#include "hash.h"
#include "install-settings.h"

TEST(ValidOptions, AcceptsTheInstallSettingsAndTheirVariants) {
  CopyOptions co = install_options();
  EXPECT_TRUE(valid_options(&co));
  co.reflink_mode = REFLINK_ALWAYS; // with SPARSE_AUTO
  EXPECT_TRUE(valid_options(&co));
  co.backup_type = numbered_backups;
  EXPECT_TRUE(valid_options(&co));
  for (SparseMode s : {SPARSE_NEVER, SPARSE_AUTO, SPARSE_ALWAYS}) {
    // The obligatory clone set above would be refused with two of these sparse modes; REFLINK_AUTO
    // goes with all three.
    co.reflink_mode = REFLINK_AUTO;
    co.sparse_mode = s;
    EXPECT_TRUE(valid_options(&co)) << s;
  }
}

TEST(ValidOptions, BrokenInvariantsStopInOrder) {
  // The checks run in a fixed order: a record breaking several invariants
  // is reported for the first.
  const char *prefix = "src/copy-options.cc:[0-9]+: valid_options: Assertion `";
  struct {
    void (*breaks)(CopyOptions *);
    const char *text;
  } cases[] = {
      {[](CopyOptions *co) {
         // Two broken fields at once: only the text for the backup type matches, so that check has
         // to run before the one for the sparse mode.
         co->backup_type = static_cast<BackupType>(4);
         co->sparse_mode = static_cast<SparseMode>(0);
       },
       "\\(\\(unsigned int\\) \\(co->backup_type\\) <= numbered_backups\\)"},
      {[](CopyOptions *co) { co->sparse_mode = static_cast<SparseMode>(0); },
       "\\(\\(co->sparse_mode\\) == SPARSE_NEVER \\|\\| \\(co->sparse_mode\\) "
       "== "
       "SPARSE_AUTO \\|\\| \\(co->sparse_mode\\) == SPARSE_ALWAYS\\)"},
      {[](CopyOptions *co) { co->reflink_mode = static_cast<ReflinkMode>(3); },
       "\\(\\(co->reflink_mode\\) == REFLINK_NEVER \\|\\| "
       "\\(co->reflink_mode\\) "
       "== REFLINK_AUTO \\|\\| \\(co->reflink_mode\\) == REFLINK_ALWAYS\\)"},
      {[](CopyOptions *co) { co->hard_link = co->symbolic_link = true; },
       "!\\(co->hard_link && co->symbolic_link\\)"},
      {[](CopyOptions *co) {
         // Each value is valid by itself; only the pair is refused.
         co->reflink_mode = REFLINK_ALWAYS;
         co->sparse_mode = SPARSE_NEVER;
       },
       "! \\(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != "
       "SPARSE_AUTO\\)"},
  };
  for (const auto &c : cases) {
    CopyOptions co = install_options();
    c.breaks(&co);
    // The pattern is a regular expression, hence the escaped brackets and bars in the texts.
    EXPECT_DEATH(valid_options(&co),
                 std::string(prefix) + c.text + "' failed\\.")
        << c.text;
  }
  EXPECT_DEATH(valid_options(nullptr),
               std::string(prefix) + "co != \\(\\(void \\*\\)0\\)' failed\\.");
}

TEST(CopyRunInit, StartsWithAnEmptyMapAndNoSets) {
  CopyRun run;
  copy_run_init(&run);
  ASSERT_NE(run.copied_inodes, nullptr);
  EXPECT_EQ(run.copied_inodes->entry_count, 0u);
  EXPECT_EQ(run.created_dests, nullptr);
  EXPECT_EQ(run.seen_sources, nullptr);
  hash_table_destroy(run.copied_inodes);
}
