// copy-driver: a benchmark-only program that copies one file through the
// copy engine with the settings install uses, after the same start-up as
// the programs.
//
//   copy-driver SOURCE DEST     exit status 0 copied, 1 failed

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "config.h"
#include "copy.h"
#include "frame.h"
#include "install-settings.h"

int main(int argc, char **argv) {
  start_program(argv[0], EXIT_FAILURE, flush_and_close_stdout);
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOURCE DEST\n", invoked_name);
    return 1;
  }
  // install gives every mode exactly.
  umask(0);

  CopyRun run;
  copy_run_init(&run);
  CopyOptions options;
  set_install_copy_options(&options);
  bool copy_into_self;
  bool ok = copy_path(argv[1], argv[2], false, &options, &run, nullptr,
                      &copy_into_self, nullptr);
  return ok ? 0 : 1;
}
