// complete-manifest: the manifest of a whole staging directory, made once
// the build's installs are over, from the tree as the build left it and
// from the lines install wrote for it.
#pragma once

// Rewrites the manifest FILE, which holds the lines of install's runs with
// --destdir=DESTDIR (or does not exist yet), whole: one line for each
// file, symbolic link and directory below DESTDIR, with its type, link,
// mode, size, time and digest as it is now, and the owner and group that
// install's last line for it recorded (root's where none did).  FILE keeps
// its contents when anything fails.  Returns the exit status: 0, or 1
// after a diagnostic.
[[nodiscard]] int complete_manifest(const char *file, const char *destdir);
