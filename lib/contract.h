// contract: stopping the program when a caller, or the kernel, breaks a
// contract of the code that checks it.
#pragma once

#include <assert.h>

// Stops the program through the C library's assertion report, "FILE:LINE:
// FUNCTION: Assertion `TEXT' failed.", when CONDITION is false.  The report
// is part of the programs' behaviour, so its texts are fixed output: TEXT is
// given exactly, however the condition is spelled here (assert() would print
// the spelling), and the function is named plainly by __func__ (assert()
// would print its C++ signature).  REQUIRE(false, "0") marks a place that
// control never reaches.
#define REQUIRE(condition, text)                                               \
  ((condition) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))
