#include "install-settings.h"

#include <string.h>
#include <unistd.h>

#include "config.h"
#include "copy-options.h"
#include "dest-dir.h"

#if HAVE_SELINUX
#include <selinux/selinux.h>
#endif

constinit InstallSettings install_settings;

void install_settings_init() {
  install_settings = InstallSettings{};
#if HAVE_SELINUX
  install_settings.selinux_active = is_selinux_enabled() > 0;
#endif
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
  bool root = effective_uid() == 0;
  co->privileged_chown = root;
  co->privileged_chmod = root;
  co->copy_contents = true;
  co->use_forced_mode = true;
  // Shared extents are a copy that costs no time or space; a file system
  // that cannot share them is copied to.
  co->reflink_mode = REFLINK_AUTO;
}
