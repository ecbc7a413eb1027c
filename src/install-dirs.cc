#include "install-dirs.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "copy-options.h"
#include "dest-dir.h"
#include "filename.h"
#include "frame.h"
#include "install-file.h"
#include "install-manifest.h"
#include "install-settings.h"
#include "make-path.h"
#include "quote.h"
#include "savewd.h"
#include "translate.h"

// The callbacks only read the record; the walk passes it as plain data.
static void *callback_data(const CopyOptions *options) {
  return const_cast<CopyOptions *>(options);
}

int make_directories(int count, char **operands, const CopyOptions *options) {
  return run_for_each_operand(count, operands, make_one_directory,
                              callback_data(options));
}

// Returns to the starting directory after the walk, whose success so far is
// OK; false when the return failed (reported here) or the saver's child
// reported a failure of its own.
[[nodiscard]] static bool restore_after_walk(WorkingDirSave *wd, bool ok,
                                             const char *name) {
  int result = savewd_restore(wd, ok ? 0 : 1);
  int restore_errno = errno;
  savewd_finish(wd);
  if (result > 0 || (result < 0 && ok)) {
    // A positive result is the child's status: it has reported why.
    if (result < 0)
      error(0, restore_errno, _("cannot create directory %s"), name);
    return false;
  }
  return true;
}

// install_with_leading_dirs beneath the staging directory: no change of
// directory, the file made in the directory the walk opened.
static bool install_with_staged_dirs(const char *source, const char *dest,
                                     const CopyOptions *options, CopyRun *run) {
  DestDir dir;
  bool ok = manifest_make_dirs(&dir, dest, false, announce_new_dir,
                               callback_data(options)) &&
            install_file_in(source, dest, &dir, last_name_component(dest),
                            options, run);
  dest_dir_close(&dir);
  return ok && manifest_all_written();
}

bool install_with_leading_dirs(const char *source, const char *dest,
                               const CopyOptions *options, CopyRun *run) {
  if (!manifest_check(dest, false, nullptr))
    return false;
  if (manifest_staged())
    return install_with_staged_dirs(source, dest, options, run);
  // Only relative names need the starting directory once the walk is over.
  bool restore = !(source[0] == '/' && dest[0] == '/');
  WorkingDirSave wd;
  if (!restore)
    savewd_finish(&wd); // the walk then changes directory without saving

  // The walk cuts its copy of the name after an ancestor that failed.
  char *name = checked_strdup(dest);
  bool ok = true;
  ptrdiff_t walked = make_missing_ancestors(name, &wd, make_ancestor_dir,
                                            callback_data(options));
  if (walked == -1) {
    error(0, errno, _("cannot create directory %s"), name);
    ok = false;
  }
  // Below -1: the saver's child does the walk and ends in the restore.

  // The file goes into the directory the walk made or checked and entered,
  // whatever is done to the names on the way there afterwards.  A walk done
  // by the saver's child leaves only the name to go by.
  DestDir dir;
  if (walked >= 0)
    dest_dir_open(&dir, ".");

  if (restore && !restore_after_walk(&wd, ok, name)) {
    dest_dir_close(&dir);
    free(name);
    return false;
  }
  if (ok && walked < 0)
    dest_dir_open_parent(&dir, dest);
  if (ok)
    ok = install_file_in(
        source, dest, &dir,
        walked >= 0 ? dest + walked : last_name_component(dest), options, run);
  dest_dir_close(&dir);
  free(name);
  return ok && manifest_all_written();
}

bool make_target_directory(const char *directory, const CopyOptions *options) {
  if (!manifest_check(directory, true, nullptr))
    return false;
  if (manifest_staged())
    return manifest_make_dirs(nullptr, directory, true, announce_new_dir,
                              callback_data(options)) &&
           manifest_all_written();
  // The sources are then found from the starting directory.
  WorkingDirSave wd;
  // DIRECTORY is the last ancestor of DIRECTORY/. and is made as one.
  char *name = join_names_checked(directory, ".", nullptr);
  bool ok = make_missing_ancestors(name, &wd, make_ancestor_dir,
                                   callback_data(options)) != -1;
  if (!ok)
    error(0, errno, _("cannot create directory %s"), name);
  ok = restore_after_walk(&wd, ok, name) && ok;
  free(name);
  return ok && manifest_all_written();
}

int make_ancestor_dir(const char *full_name, const char *component,
                      void *data) {
  int result = mkdir(component, 0755);
  if (result == 0) {
    announce_new_dir(full_name, data);
    // A line that cannot be written fails the run, not the walk.
    (void)manifest_add_dir(full_name, false);
  }
  return result;
}

void announce_new_dir(const char *name, void *data) {
  const CopyOptions *options = static_cast<const CopyOptions *>(data);
  if (!options->verbose)
    return;
  printf("%s: ", invoked_name);
  printf(_("creating directory %s"), quote_name(name));
  putchar('\n');
}

int make_one_directory(char *name, WorkingDirSave *wd, void *data) {
  const InstallSettings &s = install_settings;
  if (!manifest_check(name, true, nullptr))
    return 1;
  if (manifest_staged())
    return manifest_make_operand(name, announce_new_dir, data) == 0 &&
                   manifest_all_written()
               ? 0
               : 1;
  if (!make_directory_path(name, wd, make_ancestor_dir, data, s.dir_mode,
                           announce_new_dir, s.dir_mode_bits, s.owner_uid,
                           s.group_gid))
    return 1;
  // A parent whose child made the directory leaves its line to the child.
  if (wd->phase == WD_CHILD && wd->val.child != 0)
    return 0;
  return manifest_add_dir(name, true) && manifest_all_written() ? 0 : 1;
}
