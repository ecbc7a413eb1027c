/* catalogue-redirect: a preload library for tests only, never linked into
 * the programs.  The programs bind their text domain to the configured
 * catalogue directory, a system path where a build's own catalogues are not
 * installed; this library stands in for bindtextdomain and, for the domain
 * "fenwood" alone, hands the C library the directory named by
 *
 *   FENWOOD_TEST_LOCALEDIR   the build's catalogue tree (build/po/locale)
 *
 * instead.  Unset or empty, every call passes through unchanged.  Other
 * domains (the C library's own messages) are never redirected. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <libintl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char *bindtextdomain(const char *domain, const char *directory) {
  static char *(*next)(const char *, const char *);
  if (!next) {
    next = (char *(*)(const char *, const char *))dlsym(RTLD_NEXT,
                                                        "bindtextdomain");
    if (!next) {
      fprintf(stderr, "catalogue-redirect: bindtextdomain not found: %s\n",
              dlerror());
      abort();
    }
  }
  const char *replacement = getenv("FENWOOD_TEST_LOCALEDIR");
  /* A null directory only asks for the current binding: left alone. */
  if (domain && directory && replacement && replacement[0] != '\0' &&
      strcmp(domain, "fenwood") == 0)
    directory = replacement;
  return next(domain, directory);
}
