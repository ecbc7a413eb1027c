// xstrtol: unsigned numbers from argument texts, with overflow detection and
// optional multiplier suffixes (k, M, G, ... and the KB and KiB forms).
#pragma once

// Result of xstrtoul.  The two low bits combine: a value that overflowed and
// is followed by a bad suffix gives CONVERT_BAD_SUFFIX_OVERFLOW.
enum ConvertResult {
  CONVERT_OK = 0,
  CONVERT_OVERFLOW = 1,   // saturated at the largest unsigned long
  CONVERT_BAD_SUFFIX = 2, // text follows that is not an accepted suffix
  CONVERT_BAD_SUFFIX_OVERFLOW = 3,
  CONVERT_INVALID = 4, // no number, a minus sign, or another conversion error
};

// Converts TEXT (leading white space allowed) in STRTOL_BASE, 0 meaning
// decimal, 0-prefixed octal or 0x-prefixed hexadecimal.  VALID_SUFFIXES is
// null (text after the number is not looked at) or the accepted suffix
// letters; a "0" among them also accepts KiB (1024) and KB or KD (1000)
// forms, and a bare suffix letter stands for one unit.  Stores the value in
// *VALUE_OUT unless the result is CONVERT_INVALID, and the end of the number
// (or of its suffix) in *END_OUT when END_OUT is not null.  Prints nothing.
// REQUIRES: 0 <= STRTOL_BASE <= 36.
[[nodiscard]] ConvertResult xstrtoul(const char *text, char **end_out,
                                     int strtol_base, unsigned long *value_out,
                                     const char *valid_suffixes);
