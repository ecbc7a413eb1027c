#include "checked-alloc.h"

#include <error.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "translate.h"

int exit_failure_status = EXIT_FAILURE;

void report_memory_exhausted() {
  error(exit_failure_status, 0, "%s", _("memory exhausted"));
  abort(); // error returns only if the status was 0, which is a bug
}

FreeOnExit::~FreeOnExit() {
  free(p);
}

void *checked_alloc(size_t n) {
  void *p = malloc(n);
  if (!p && n != 0)
    report_memory_exhausted();
  return p;
}

void *checked_realloc(void *p, size_t n) {
  if (n == 0 && p) {
    free(p);
    return nullptr;
  }
  p = realloc(p, n);
  if (!p && n != 0)
    report_memory_exhausted();
  return p;
}

void *checked_memdup(const void *p, size_t n) {
  void *copy = checked_alloc(n);
  if (n != 0) // with n of 0 the copy may be null
    memcpy(copy, p, n);
  return copy;
}

char *checked_strdup(const char *s) {
  return static_cast<char *>(checked_memdup(s, strlen(s) + 1));
}

// The C++ allocation functions of every program end like checked_alloc: a
// standard container that runs out of memory reports "memory exhausted"
// with the program's failure status instead of terminating without a word.
// They pair with free, so the deallocation functions are replaced as well.
void *operator new(size_t n) {
  return checked_alloc(n ? n : 1);
}
void *operator new[](size_t n) {
  return checked_alloc(n ? n : 1);
}
void operator delete(void *p) noexcept {
  free(p);
}
void operator delete[](void *p) noexcept {
  free(p);
}
void operator delete(void *p, size_t) noexcept {
  free(p);
}
void operator delete[](void *p, size_t) noexcept {
  free(p);
}
