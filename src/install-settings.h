// install-settings: what install was asked to do, beyond the copy engine's
// options, and the copy options that install starts every run from.
#pragma once

#include <sys/types.h>

// What install was asked to do, filled from the command line and read-only
// afterwards, except context_prefix_pending.
struct InstallSettings {
  mode_t file_mode = 0755;      // 12 low bits, given to every installed file
  mode_t dir_mode = 0755;       // given to a directory named by an operand
  mode_t dir_mode_bits = 07777; // the bits of dir_mode that -m named
  uid_t owner_uid = static_cast<uid_t>(-1); // -1: leave the owner
  gid_t group_gid = static_cast<gid_t>(-1); // -1: leave the group
  bool strip_wanted = false;
  const char *strip_program = "strip"; // looked up along PATH
  bool compare_first = false;          // skip a destination already equal
  bool sync_wanted = false;            // data and name on disk when placed
  bool directories_only = false;
  bool apply_default_context = true;  // the rules' context for each file
  bool selinux_active = false;        // set by install_settings_init
  bool context_prefix_pending = true; // no rule lookup made yet
};

// The settings of this process.
extern InstallSettings install_settings;

// Gives every setting its default and records whether SELinux is active.
void install_settings_init();

struct CopyOptions;

// Fills CO with the settings that install uses for every file.
void set_install_copy_options(CopyOptions *co);
