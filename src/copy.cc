#include "copy.h"

#include <assert.h>
#include <string.h>
#include <unistd.h>

// The invariants are contracts of the caller; a broken one stops the program
// with the condition's text as written here.
#define REQUIRE(condition, text)                                               \
  ((condition) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))

bool valid_options(const CopyOptions *co) {
  REQUIRE(co != nullptr, "co != ((void *)0)");
  REQUIRE(static_cast<unsigned int>(co->backup_type) <= numbered_backups,
          "((unsigned int) (co->backup_type) <= numbered_backups)");
  REQUIRE(co->sparse_mode == SPARSE_NEVER || co->sparse_mode == SPARSE_AUTO ||
              co->sparse_mode == SPARSE_ALWAYS,
          "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == "
          "SPARSE_AUTO || (co->sparse_mode) == SPARSE_ALWAYS)");
  REQUIRE(static_cast<unsigned int>(co->reflink_mode) <= REFLINK_ALWAYS,
          "((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == "
          "REFLINK_AUTO || (co->reflink_mode) == REFLINK_ALWAYS)");
  REQUIRE(!(co->hard_link && co->symbolic_link),
          "!(co->hard_link && co->symbolic_link)");
  REQUIRE(!(co->reflink_mode == REFLINK_ALWAYS &&
            co->sparse_mode != SPARSE_AUTO),
          "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != "
          "SPARSE_AUTO)");
  return true;
}

void set_install_copy_options(CopyOptions *co) {
  memset(co, 0, sizeof *co);
  co->backup_type = no_backups;
  co->link_follow = FOLLOW_ALL;
  co->overwrite_policy = OVERWRITE_DEFAULT;
  co->sparse_mode = SPARSE_AUTO;
  // A new file is readable by its owner only until install gives it its
  // final mode.
  co->forced_mode = 0600;
  co->specials_as_regular = true;
  co->remove_dest_first = true;
  bool root = geteuid() == 0;
  co->privileged_chown = root;
  co->privileged_chmod = root;
  co->copy_contents = true;
  co->use_forced_mode = true;
  co->reflink_mode = REFLINK_NEVER;
}
