// closer-probe: a test-only program that runs the frame's start-up, does a
// little stdio work chosen by its options and exits through the closers.
//
//   closer-probe [--failure-status=N] [--stdin-closer] [--stdin-fd=N]
//                [--read=N] [--unget=C] [--write=TEXT] [--exit=N]
//
// --stdin-closer registers flush_and_close_stdin instead of
// flush_and_close_stdout; --stdin-fd=N first makes descriptor N standard
// input; --read=N reads N bytes through stdin's buffer; --unget=C pushes C
// back afterwards.

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "frame.h"
#include "translate.h"

static const char *option_value(const char *arg, const char *name) {
  size_t length = strlen(name);
  return strncmp(arg, name, length) == 0 ? arg + length : nullptr;
}

int main(int argc, char **argv) {
  init_program_name(argv[0]);
  setlocale(LC_ALL, "");
  bindtextdomain(PACKAGE_DOMAIN, LOCALEDIR);
  textdomain(PACKAGE_DOMAIN);

  bool stdin_closer = false;
  long read_count = 0;
  int unget = EOF;
  int status = 0;
  const char *text = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *v;
    if ((v = option_value(argv[i], "--failure-status=")))
      exit_failure_status = atoi(v);
    else if (strcmp(argv[i], "--stdin-closer") == 0)
      stdin_closer = true;
    else if ((v = option_value(argv[i], "--stdin-fd="))) {
      int fd = atoi(v);
      if (dup2(fd, 0) != 0 || close(fd) != 0)
        return 99;
    } else if ((v = option_value(argv[i], "--read=")))
      read_count = atol(v);
    else if ((v = option_value(argv[i], "--unget=")))
      unget = static_cast<unsigned char>(v[0]);
    else if ((v = option_value(argv[i], "--write=")))
      text = v;
    else if ((v = option_value(argv[i], "--exit=")))
      status = atoi(v);
    else
      return 98; // a mistake in the test, not a behaviour under test
  }
  atexit(stdin_closer ? flush_and_close_stdin : flush_and_close_stdout);

  for (long i = 0; i < read_count; i++)
    if (getchar() == EOF)
      return 97;
  if (unget != EOF && ungetc(unget, stdin) == EOF)
    return 96;
  if (text)
    fputs(text, stdout);
  exit(status);
}
