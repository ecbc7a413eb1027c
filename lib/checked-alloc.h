// checked-alloc: allocation that never returns failure; running out of
// memory ends the program with "memory exhausted".
#pragma once

#include <stddef.h>

// Exit status of fatal library errors ("memory exhausted", the closers of
// frame.h): 1 unless a program sets it, before registering its closer.
extern int exit_failure_status;

// Reports "memory exhausted" and exits with exit_failure_status.
[[noreturn]] void report_memory_exhausted();

// malloc(N); never null unless N is 0.
void *checked_alloc(size_t n);
// realloc(P, N); with N of 0 and P not null, frees P and returns null.
void *checked_realloc(void *p, size_t n);
// A new copy of the N bytes at P.
void *checked_memdup(const void *p, size_t n);
// A new copy of the string S.
char *checked_strdup(const char *s);

// Owns one malloc'd block and frees it on scope exit; decides nothing.
struct FreeOnExit {
  char *p = nullptr;
  FreeOnExit() = default;
  FreeOnExit(const FreeOnExit &) = delete;
  FreeOnExit &operator=(const FreeOnExit &) = delete;
  ~FreeOnExit();
};
