#include "copy-options.h"

#include "contract.h"
#include "copy-identity.h"

// The invariants are contracts of the caller; a broken one stops the program.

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
  REQUIRE(
      !(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO),
      "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != "
      "SPARSE_AUTO)");
  return true;
}

void copy_run_init(CopyRun *run) {
  *run = CopyRun{};
  // Most runs record no source (install's never do without hard links to
  // keep): the map's buckets wait for its first entry.
  run->copied_inodes = copied_inodes_create_deferred();
}
