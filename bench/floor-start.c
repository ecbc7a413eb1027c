/* floor-start: the programs' start-up frame and nothing else, in C, as the
 * floor that bench/per-file measures `test -n x` against: the program name,
 * the user's locale, the catalogue, and a closer of the standard streams
 * registered at exit.  With the words "-n TEXT" it answers as test would. */
#define _GNU_SOURCE
#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"

static void close_streams(void) {
  if (fclose(stdout) != 0 && errno != EBADF)
    _exit(2);
  if (fclose(stderr) != 0 && errno != EBADF)
    _exit(2);
}

int main(int argc, char **argv) {
  program_invocation_name = argv[0];
  setlocale(LC_ALL, "");
  bindtextdomain(PACKAGE_DOMAIN, LOCALEDIR);
  textdomain(PACKAGE_DOMAIN);
  atexit(close_streams);
  if (argc == 3 && strcmp(argv[1], "-n") == 0)
    return argv[2][0] == '\0';
  return argc == 1 ? 0 : 2;
}
