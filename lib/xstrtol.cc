#include "xstrtol.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "contract.h"

// Multiplies *VALUE by FACTOR, saturating at the largest unsigned long;
// returns CONVERT_OVERFLOW when it saturated.
static int scale(unsigned long *value, unsigned long factor) {
  if (*value > ULONG_MAX / factor) {
    *value = ULONG_MAX;
    return CONVERT_OVERFLOW;
  }
  *value *= factor;
  return CONVERT_OK;
}

// Multiplies *VALUE by BASE to the POWER, one factor at a time, so that an
// intermediate overflow stays saturated.
static int scale_power(unsigned long *value, unsigned long base, int power) {
  int result = CONVERT_OK;
  for (int i = 0; i < power; i++)
    result |= scale(value, base);
  return result;
}

// Scales *VALUE by the suffix LETTER with the multiplier BASE (1024 or
// 1000); returns the overflow bit, or -1 for a letter that names no unit.
// The letters: b a block of 512 bytes, B a unit of 1024 whatever the base,
// c one byte, w a two-byte word; k to Y successive powers of BASE, where
// only the four smallest also have a lower-case form.  A letter a caller
// accepts but that has no factor here is still a bad suffix, so that a
// wrong suffix list cannot silently turn "5x" into 5.
static int scale_by_suffix(unsigned long *value, char letter,
                           unsigned long base) {
  switch (letter) {
  case 'b':
    return scale(value, 512);
  case 'B':
    return scale(value, 1024);
  case 'c':
    return CONVERT_OK;
  case 'w':
    return scale(value, 2);
  case 'K':
  case 'k':
    return scale_power(value, base, 1);
  case 'M':
  case 'm':
    return scale_power(value, base, 2);
  case 'G':
  case 'g':
    return scale_power(value, base, 3);
  case 'T':
  case 't':
    return scale_power(value, base, 4);
  case 'P':
    return scale_power(value, base, 5);
  case 'E':
    return scale_power(value, base, 6);
  case 'Z':
    return scale_power(value, base, 7);
  case 'Y':
    return scale_power(value, base, 8);
  default:
    return -1;
  }
}

// The result bits combine; every combination is a named value.
static ConvertResult code(int bits) {
  return static_cast<ConvertResult>(bits);
}

// Scales *VALUE by the suffix at *END, one of VALID_SUFFIXES, and steps *END
// past it; the CONVERT_OVERFLOW and CONVERT_BAD_SUFFIX bits it adds.
static int apply_suffix(char **end, unsigned long *value,
                        const char *valid_suffixes) {
  char letter = **end;
  if (!strchr(valid_suffixes, letter))
    return CONVERT_BAD_SUFFIX;

  unsigned long base = 1024;
  int suffix_length = 1;
  if (strchr(valid_suffixes, '0')) {
    // Callers that list "0" also take the two-letter decimal forms (KB, KD:
    // powers of 1000) and the binary form KiB.
    if ((*end)[1] == 'i' && (*end)[2] == 'B') {
      suffix_length = 3;
    } else if ((*end)[1] == 'B' || (*end)[1] == 'D') {
      base = 1000;
      suffix_length = 2;
    }
  }

  int overflow = scale_by_suffix(value, letter, base);
  if (overflow < 0)
    return CONVERT_BAD_SUFFIX;

  *end += suffix_length;
  if (**end != '\0')
    overflow |= CONVERT_BAD_SUFFIX;
  return overflow;
}

ConvertResult xstrtoul(const char *text, char **end_out, int strtol_base,
                       unsigned long *value_out, const char *valid_suffixes) {
  // A base out of range is the caller's mistake.
  REQUIRE(0 <= strtol_base && strtol_base <= 36,
          "0 <= strtol_base && strtol_base <= 36");

  char *local_end;
  char **end = end_out ? end_out : &local_end;

  // strtoul would accept "-1" as the largest value; a negative count is an
  // error, never a huge one.
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p)))
    p++;
  if (*p == '-')
    return CONVERT_INVALID;

  errno = 0;
  unsigned long value = strtoul(text, end, strtol_base);
  int result = CONVERT_OK;

  if (*end == text) {
    // A bare suffix stands for one unit: "k" is 1024.
    if (valid_suffixes && *text && strchr(valid_suffixes, *text))
      value = 1;
    else
      return CONVERT_INVALID;
  }

  if (errno != 0) {
    if (errno != ERANGE) // only overflow still leaves a usable value
      return CONVERT_INVALID;
    result = CONVERT_OVERFLOW;
  }

  if (!valid_suffixes || **end == '\0') {
    *value_out = value;
    return code(result);
  }

  result |= apply_suffix(end, &value, valid_suffixes);
  *value_out = value;
  return code(result);
}
