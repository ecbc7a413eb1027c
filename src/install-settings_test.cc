/*
 * Checks, field by field, the starting copy options of install in the one record that
 * install_options() returns.
 */
#include "install-settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "copy-fixture.h"
#include "copy-options.h"

TEST(SetInstallCopyOptions, FillsTheInstallRecord) {
  CopyOptions co = install_options();
  EXPECT_EQ(co.backup_type, no_backups);
  EXPECT_EQ(co.link_follow, FOLLOW_ALL);
  EXPECT_EQ(co.overwrite_policy, OVERWRITE_DEFAULT);
  EXPECT_EQ(co.sparse_mode, SPARSE_AUTO);
  EXPECT_EQ(co.forced_mode, 0600u);
  EXPECT_TRUE(co.specials_as_regular && co.remove_dest_first &&
              co.copy_contents && co.use_forced_mode);
  // Compared with the effective user rather than a constant, so the test holds both for root and
  // for an ordinary user.
  EXPECT_EQ(co.privileged_chown, geteuid() == 0);
  EXPECT_EQ(co.privileged_chmod, geteuid() == 0);
  // set_install_copy_options assigns none of these; they are false only because its memset clears
  // the record first.
  EXPECT_FALSE(co.copy_owner || co.copy_perms || co.copy_times ||
               co.copy_xattrs || co.copy_context || co.recurse ||
               co.hard_link || co.symbolic_link || co.rename_mode ||
               co.remove_dest_on_open_failure || co.verbose);
  EXPECT_EQ(co.reflink_mode, REFLINK_AUTO);
}
