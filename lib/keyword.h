// keyword: matching an argument against a table of keywords, where a unique
// abbreviation is enough, and the standard complaint when none matches.
//
// A table is a null-terminated array of keywords and, optionally, a parallel
// array of values of VALUE_SIZE bytes each.  Keywords with equal values are
// synonyms; they are expected to stand next to each other.
#pragma once

#include <stddef.h>

// Run by the caller of match_keyword_or_die after a bad keyword has been
// reported.  Initially prints "Try `NAME --help' for more information." and
// exits with status 1, which is what the programs' usage routines do for a
// command-line error.
extern void (*keyword_failure_hook)();

// The index of the keyword that ARG is or abbreviates; -1 when none, -2 when
// ARG abbreviates keywords of different values (of different keywords when
// VALUES is null).  An exact match wins over abbreviations.
[[nodiscard]] ptrdiff_t match_keyword(const char *arg,
                                      const char *const *keywords,
                                      const void *values, size_t value_size);

// Reports ARG as invalid (PROBLEM -1) or ambiguous (PROBLEM -2) for CONTEXT.
void report_bad_keyword(const char *context, const char *arg,
                        ptrdiff_t problem);

// Writes the valid keywords to standard error, synonyms on one line.
void list_valid_keywords(const char *const *keywords, const void *values,
                         size_t value_size);

// match_keyword, or on failure: report, list, run FAILURE_ACTION and return
// -1 should it come back.
ptrdiff_t match_keyword_or_die(const char *context, const char *arg,
                               const char *const *keywords, const void *values,
                               size_t value_size, void (*failure_action)());
