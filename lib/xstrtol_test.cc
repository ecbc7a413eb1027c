/*
 * Checks xstrtoul mainly through a table: each row gives a text, a base and a suffix list, with
 * the result code, the stored value and the end offset they must produce. Separate tests cover a
 * null end pointer, an errno left over from earlier work, and bases out of range, which end the
 * process. The expected values assume an unsigned long of 64 bits.
 */
#include "xstrtol.h"

#include <errno.h>
#include <limits.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Put into the variable before each row's call, so that a CONVERT_INVALID row can show that
// nothing was stored. No valid row may expect this number.
const unsigned long untouched = 123456789; // what *value_out held before

struct ConvertCase {
  const char *text;
  int base;
  // Null leaves any text after the number unexamined; with a list, such text must be an accepted
  // suffix.
  const char *suffixes;
  ConvertResult result;
  unsigned long value; // untouched for CONVERT_INVALID
  size_t end;          // offset stored in *end_out; ignored for CONVERT_INVALID
};

// In "2kB" the listed "0" lets the B select base 1000, giving 2000 and end 3. In "2Ki" no B
// follows the i, so only K is taken: 2 becomes 2048, the end is 2, and the leftover i makes the
// suffix bad. At the upper limit, 15E is 15 times 2 to the 60th and still fits, while 16E would be
// 2 to the 64th, one more than ULONG_MAX, and saturates.
const ConvertCase convert_cases[] = {
    // base 0 without suffix handling
    {"010", 0, nullptr, CONVERT_OK, 8, 3},
    {"0x10", 0, nullptr, CONVERT_OK, 16, 4},
    {"0X1f", 0, nullptr, CONVERT_OK, 31, 4},
    {"42", 0, nullptr, CONVERT_OK, 42, 2},
    {" \t\n42", 0, nullptr, CONVERT_OK, 42, 5},
    {"+7", 0, nullptr, CONVERT_OK, 7, 2},
    {"0", 0, nullptr, CONVERT_OK, 0, 1},
    {"18446744073709551615", 0, nullptr, CONVERT_OK, ULONG_MAX, 20},
    {"18446744073709551616", 0, nullptr, CONVERT_OVERFLOW, ULONG_MAX, 20},
    {"99999999999999999999", 0, nullptr, CONVERT_OVERFLOW, ULONG_MAX, 20},
    {"7x", 0, nullptr, CONVERT_OK, 7, 1}, // the rest is not looked at
    {"12abc", 0, nullptr, CONVERT_OK, 12, 2},
    {"-1", 0, nullptr, CONVERT_INVALID, untouched, 0},
    {"  -0", 0, nullptr, CONVERT_INVALID, untouched, 0},
    {"", 0, nullptr, CONVERT_INVALID, untouched, 0},
    {"   ", 0, nullptr, CONVERT_INVALID, untouched, 0},
    {"abc", 0, nullptr, CONVERT_INVALID, untouched, 0},
    {"k", 0, nullptr, CONVERT_INVALID, untouched, 0}, // no suffixes accepted
    // other bases
    {"ff", 16, nullptr, CONVERT_OK, 255, 2},
    {"z", 36, nullptr, CONVERT_OK, 35, 1},
    {"0777", 10, nullptr, CONVERT_OK, 777, 4},
    {"102", 2, nullptr, CONVERT_OK, 2, 2},
    {"1", 1, nullptr, CONVERT_INVALID, untouched, 0}, // strtoul refuses base 1
    // suffixes with the "0" that enables the KB and KiB forms
    {"2", 0, "kKmM0", CONVERT_OK, 2, 1},
    {"2k", 0, "kKmM0", CONVERT_OK, 2048, 2},
    {"2kB", 0, "kKmM0", CONVERT_OK, 2000, 3},
    {"2kD", 0, "kKmM0", CONVERT_OK, 2000, 3},
    {"2KiB", 0, "kKmM0", CONVERT_OK, 2048, 4},
    {"2M", 0, "kKmM0", CONVERT_OK, 2097152, 2},
    {"2MB", 0, "kKmM0", CONVERT_OK, 2000000, 3},
    {"2miB", 0, "kKmM0", CONVERT_OK, 2097152, 4},
    {"k", 0, "kKmM0", CONVERT_OK, 1024, 1}, // a bare suffix is one unit
    {"kB", 0, "kKmM0", CONVERT_OK, 1000, 2},
    {"0x10k", 0, "kKmM0", CONVERT_OK, 16384, 5},
    {"2kx", 0, "kKmM0", CONVERT_BAD_SUFFIX, 2048, 2},
    {"2Ki", 0, "kKmM0", CONVERT_BAD_SUFFIX, 2048, 2}, // "i" without "B"
    {"2KiBx", 0, "kKmM0", CONVERT_BAD_SUFFIX, 2048, 4},
    {"2x", 0, "kKmM0", CONVERT_BAD_SUFFIX, 2, 1},
    {"2G", 0, "kKmM0", CONVERT_BAD_SUFFIX, 2, 1}, // not accepted here
    {"x", 0, "kKmM0", CONVERT_INVALID, untouched, 0},
    {"-2k", 0, "kKmM0", CONVERT_INVALID, untouched, 0},
    // without the "0" the second letter is text after the suffix
    {"2kB", 0, "kKmM", CONVERT_BAD_SUFFIX, 2048, 2},
    {"2KiB", 0, "kKmM", CONVERT_BAD_SUFFIX, 2048, 2},
    // the whole table
    {"3b", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 1536, 2},
    {"3B", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 3072, 2},
    {"3c", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 3, 2},
    {"3w", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 6, 2},
    {"1g", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 1UL << 30, 2},
    {"1T", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 1UL << 40, 2},
    {"1P", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 1UL << 50, 2},
    {"15E", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 15UL << 60, 3},
    {"1EB", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 1000000000000000000UL, 3},
    {"16E", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OVERFLOW, ULONG_MAX, 3},
    {"19EB", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OVERFLOW, ULONG_MAX, 4},
    {"1Z", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OVERFLOW, ULONG_MAX, 2},
    {"1YB", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OVERFLOW, ULONG_MAX, 3},
    {"0Y", 0, "bBcwkKmMgGtTPEZY0", CONVERT_OK, 0, 2},
    {"1Zx", 0, "bBcwkKmMgGtTPEZY0", CONVERT_BAD_SUFFIX_OVERFLOW, ULONG_MAX, 2},
    // an overflow already in the digits stays one code, however scaled
    {"99999999999999999999k", 0, "kKmM0", CONVERT_OVERFLOW, ULONG_MAX, 21},
    {"99999999999999999999x", 0, "kKmM0", CONVERT_BAD_SUFFIX_OVERFLOW,
     ULONG_MAX, 20},
    // a listed letter without a factor is still a bad suffix
    {"3q", 0, "kq", CONVERT_BAD_SUFFIX, 3, 1},
};

} // namespace

TEST(Xstrtoul, ConvertsTable) {
  for (const ConvertCase &c : convert_cases) {
    std::string label = std::string("\"") + c.text + "\" base " +
                        std::to_string(c.base) + " suffixes " +
                        (c.suffixes ? c.suffixes : "(none)");
    unsigned long value = untouched;
    // Starts as null so that the check below notices a call that stored no end.
    char *end = nullptr;
    EXPECT_EQ(xstrtoul(c.text, &end, c.base, &value, c.suffixes), c.result)
        << label;
    // Compared for failures too, where the value must still be the one set above.
    EXPECT_EQ(value, c.value) << label;
    // After CONVERT_INVALID the end has no fixed meaning: "-1" is refused before strtoul runs and
    // leaves it null, while "abc" leaves it at the start of the text.
    if (c.result != CONVERT_INVALID) {
      // Must stop the test on null, since the subtraction below needs a pointer into the text.
      ASSERT_NE(end, nullptr) << label;
      EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << label;
    }
  }
}

// The suffix is found through the end pointer, so xstrtoul needs one of its own when the caller
// passes null.
TEST(Xstrtoul, EndPointerMayBeNull) {
  unsigned long value = 0;
  EXPECT_EQ(xstrtoul("2k", nullptr, 0, &value, "k"), CONVERT_OK);
  EXPECT_EQ(value, 2048u);
  // The k is applied before the z is found to be left over, so the scaled value is stored although
  // the suffix is bad.
  EXPECT_EQ(xstrtoul("2kz", nullptr, 0, &value, "k"), CONVERT_BAD_SUFFIX);
  EXPECT_EQ(value, 2048u);
}

TEST(Xstrtoul, LeavesNoStaleErrnoEffect) {
  // A failure left in errno by earlier work must not fail this conversion.
  unsigned long value = 0;
  // ERANGE is the telling choice: strtoul reports overflow with it and does not reset errno on
  // success, so without the clearing in xstrtoul this 5 would come back as CONVERT_OVERFLOW.
  errno = ERANGE;
  EXPECT_EQ(xstrtoul("5", nullptr, 0, &value, nullptr), CONVERT_OK);
  EXPECT_EQ(value, 5u);
}

TEST(XstrtoulDeathTest, BadBaseFailsTheAssertion) {
  // The pattern fixes the file's path, the function's name and the text of the condition, so a
  // change to any of these must be made here too; the line number may vary.
  const char *expected = "^prog: lib/xstrtol\\.cc:[0-9]+: xstrtoul: Assertion "
                         "`0 <= strtol_base && "
                         "strtol_base <= 36' failed\\.\n$";
  // The nearest values outside the accepted range of 0 to 36, one on each side.
  for (int base : {-1, 37}) {
    // The statement runs in a child process, so the program name set there for the message's
    // "prog:" does not change the parent's.
    EXPECT_DEATH(
        {
          program_invocation_short_name = const_cast<char *>("prog");
          unsigned long value;
          (void)xstrtoul("1", nullptr, base, &value, nullptr);
        },
        expected)
        << base;
  }
}
