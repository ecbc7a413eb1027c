/*
 * Starts a top-level copy: notes both names in the run, then hands over to copy_one_name with no
 * parent device or ancestors and a first-directory flag local to the call.
 */
#include "copy.h"

#include "copy-name.h"

bool copy_path(const char *source, const char *destination,
               bool dest_known_absent, const CopyOptions *options, CopyRun *run,
               Replacement *into, bool *copy_into_self,
               bool *rename_succeeded) {
  (void)valid_options(options);
  run->top_source = source;
  run->top_dest = destination;
  bool first_dir_noted = false;
  return copy_one_name(source, destination, dest_known_absent, 0, nullptr,
                       options, run, into, true, &first_dir_noted,
                       copy_into_self, rename_succeeded);
}
