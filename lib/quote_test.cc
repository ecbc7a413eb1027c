/*
 * Checks the quoting engine against tables of arguments and expected bytes. Rows go through
 * check_table to quote_case, which quotes into a local buffer, and both sides are rendered by show
 * before they are compared. Two fixtures fix the surroundings: one pins the C locale, where each
 * byte is a character and the marks stay untranslated, the other a UTF-8 locale with a message
 * catalogue. The slot tests instead go through the process-wide result slots, whose buffers
 * outlive a test, so which slot numbers a test picks matters.
 */
#include "quote.h"

#include <errno.h>
#include <libintl.h>
#include <locale.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

using namespace std::string_view_literals;

// Every test here runs in a known locale and puts the caller's back.
class LocaleGuard {
public:
  // With a null locale setlocale only reports the current setting. The string it returns may be
  // overwritten by a later setlocale call, so it is copied into saved_ before a fixture switches
  // locale.
  LocaleGuard() : saved_(setlocale(LC_ALL, nullptr)) {}
  ~LocaleGuard() { setlocale(LC_ALL, saved_.c_str()); }

private:
  std::string saved_;
};

// The set holding only ':' (58: word 1, bit 26).
static const unsigned int colon_set[8] = {0, 1u << (':' % 32)};
// colon_set puts its bit in the second initializer, which is right only while ':' falls in word 1:
// 58 / 32 is 1 and 58 % 32 is 26.
static_assert(':' / 32 == 1);

// One table row. An argument with a NUL inside needs both the sv suffix, since a plain literal
// would be cut at the NUL when converted, and sized set to true, since otherwise the engine stops
// at that NUL. Rows that are not sized rely on arg.data() being NUL-terminated, which string
// literals are.
struct QuoteCase {
  std::string_view arg;
  bool sized; // pass arg.size(); otherwise the size is unknown
  int flags;
  bool colon_too;            // ':' in quote_these_too
  std::string_view expected; // the quoted bytes, without the NUL
};

// Quotes C in STYLE into a roomy buffer and checks the returned length
// against the bytes written and the NUL after them.
static std::string quote_case(QuotingStyle style, const QuoteCase &c,
                              const char *left = nullptr,
                              const char *right = nullptr) {
  char buffer[512];
  // The filler makes the NUL check below meaningful: if the engine left out the terminator,
  // buffer[len] would still hold 'X'.
  memset(buffer, 'X', sizeof buffer);
  size_t len = quote_into_buffer(
      buffer, sizeof buffer, c.arg.data(),
      c.sized ? c.arg.size() : QUOTE_UNKNOWN_SIZE, style, c.flags,
      c.colon_too ? colon_set : nullptr, left, right);
  EXPECT_LT(len, sizeof buffer);
  EXPECT_EQ(buffer[len], '\0');
  // Built from the length rather than from the NUL, so that a NUL kept inside the quoted form, as
  // in the literal and shell rows, takes part in the comparison.
  return std::string(buffer, len);
}

// Renders bytes outside 32..126 as three octal digits, for instance a newline as \012. The
// backslash is rendered too, as \134, so that the four characters \351 in a result cannot be
// mistaken for the single byte 0xe9.
static std::string show(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned char: where char is signed, 0xe9 would be negative, pass the
  // wrong comparisons and print as far more than three octal digits.
  for (unsigned char b : text) {
    if (b >= 32 && b < 127 && b != '\\') {
      out += static_cast<char>(b);
    } else {
      // A backslash, three digits and the NUL take five bytes; the largest byte gives \377.
      char octal[8];
      snprintf(octal, sizeof octal, "\\%03o", b);
      out += octal;
    }
  }
  return out;
}

static void check_table(QuotingStyle style, const QuoteCase *cases,
                        size_t count, const char *left = nullptr,
                        const char *right = nullptr) {
  // EXPECT_EQ does not stop the loop, so one run reports each failing row, named by its index and
  // argument.
  for (size_t i = 0; i < count; i++) {
    const QuoteCase &c = cases[i];
    EXPECT_EQ(show(quote_case(style, c, left, right)), show(c.expected))
        << "style " << style << ", case " << i << ": arg \"" << show(c.arg)
        << "\", flags " << c.flags << (c.sized ? ", sized" : "")
        << (c.colon_too ? ", ':' too" : "");
  }
}

// Takes the row count from the array type, so rows can be added to a table without touching a
// count. The pointer form above remains for single cases that are not arrays.
template <size_t N>
static void check_table(QuotingStyle style, const QuoteCase (&cases)[N],
                        const char *left = nullptr,
                        const char *right = nullptr) {
  check_table(style, cases, N, left, right);
}

// In the C locale the engine takes its single-byte path and asks isprint about bytes its table
// leaves open, so 0xe9 is unprintable here. The guard is a member, so it is built before SetUp
// runs and records the locale the test started with.
class QuoteInCLocale : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C"), nullptr); }
  LocaleGuard guard_;
};

// Literal style has neither outer texts nor escapes, so the tail's condition for looking at the
// extra set is false and ':' is copied. QUOTE_OMIT_OUTER changes nothing either, as the style's
// setup ignores it.
const QuoteCase literal_cases[] = {
    {"abc", false, 0, false, "abc"},
    {"it's \"x\"\n\t\\", false, 0, false, "it's \"x\"\n\t\\"},
    {"\x01\x7f\xe9", false, 0, false, "\x01\x7f\xe9"},
    {"", false, 0, false, ""},
    {"a\0b"sv, true, 0, false, "a\0b"sv},
    {"a\0b"sv, true, QUOTE_DROP_NUL, false, "ab"},
    {"a b", false, QUOTE_OMIT_OUTER, false, "a b"},
    {"a:b", false, 0, true, "a:b"}, // never consults the extra set
};

TEST_F(QuoteInCLocale, LiteralStyle) {
  check_table(literal_style, literal_cases);
}

// Each row starts on a pass without quotes, and the first byte that needs them restarts it. For
// "it's" the pass gives up at the apostrophe; the second one writes the opening quote, it, then
// '\'' and s with the closing quote. A brace counts only when it is the whole argument, so "{" is
// quoted but "{}" is not. The restart drops the extra set, which is why a:b gains quotes but no
// backslash.
const QuoteCase shell_cases[] = {
    {"abc", false, 0, false, "abc"},
    {"", false, 0, false, "''"},
    {"a b", false, 0, false, "'a b'"},
    {"it's", false, 0, false, "'it'\\''s'"},
    {"a\nb", false, 0, false, "'a\nb'"},
    {"a\\b", false, 0, false, "'a\\b'"},
    {"a\tb", false, 0, false, "'a\tb'"},
    {"{", false, 0, false, "'{'"},
    {"}", false, 0, false, "'}'"},
    {"a{", false, 0, false, "a{"},
    {"{}", false, 0, false, "{}"},
    {"#a", false, 0, false, "'#a'"},
    {"a#", false, 0, false, "a#"},
    {"~", false, 0, false, "'~'"},
    {"a~", false, 0, false, "a~"},
    {"?", false, 0, false, "'?'"},
    {"a$b", false, 0, false, "'a$b'"},
    {"x|y", false, 0, false, "'x|y'"},
    {"%+,-./:]_09AZaz", false, 0, false, "%+,-./:]_09AZaz"},
    {"a@b", false, 0, false, "a@b"},
    {"\x01\xe9", false, 0, false, "\x01\xe9"}, // unescaped, no quotes needed
    {"a:b", false, 0, true, "'a:b'"},          // the extra set forces quotes
    {"a\0b"sv, true, 0, false, "a\0b"sv},
    {"a\0b"sv, true, QUOTE_DROP_NUL, false, "ab"},
    {"ab c", true, 0, false, "'ab c'"},
    {"ab c", false, QUOTE_OMIT_OUTER, false, "'ab c'"},
};

TEST_F(QuoteInCLocale, ShellStyle) {
  check_table(shell_style, shell_cases);
}

// With the quotes always written, the extra set is not consulted, since the style neither escapes
// nor omits. A lone apostrophe yields six bytes: the opening quote, the four of '\'' and the
// closing quote.
const QuoteCase shell_always_cases[] = {
    {"abc", false, 0, false, "'abc'"},
    {"", false, 0, false, "''"},
    {"it's", false, 0, false, "'it'\\''s'"},
    {"'", false, 0, false, "''\\'''"},
    {"a\nb\\", false, 0, false, "'a\nb\\'"},
    {"a:b", false, 0, true, "'a:b'"},
    // With the outer texts omitted it behaves as the shell style.
    {"abc", false, QUOTE_OMIT_OUTER, false, "abc"},
    {"a b", false, QUOTE_OMIT_OUTER, false, "'a b'"},
    {"", false, QUOTE_OMIT_OUTER, false, "''"},
};

TEST_F(QuoteInCLocale, ShellAlwaysStyle) {
  check_table(shell_always_style, shell_always_cases);
}

const QuoteCase c_cases[] = {
    {"abc", false, 0, false, "\"abc\""},
    {"", false, 0, false, "\"\""},
    {"a\"b", false, 0, false, "\"a\\\"b\""},
    {"\a\b\f\v\n\r\t\\", false, 0, false, "\"\\a\\b\\f\\v\\n\\r\\t\\\\\""},
    {"\x01\x7f\xe9", false, 0, false, "\"\\001\\177\\351\""},
    {"a\0b"sv, true, 0, false, "\"a\\0b\""},
    {"a\0"
     "1"sv,
     true, 0, false, "\"a\\0001\""}, // keeps the escape three digits long
    {"a\0"sv, true, 0, false, "\"a\\0\""},
    {"it's `x' a b$*", false, 0, false, "\"it's `x' a b$*\""},
    {"@#~{", false, 0, false, "\"@#~{\""},
    {"?\?=", false, QUOTE_SPLIT_TRIGRAPHS, false, "\"?\"\"?=\""},
    {"a?\?/b", false, QUOTE_SPLIT_TRIGRAPHS, false, "\"a?\"\"?/b\""},
    {"?\?=", false, 0, false, "\"?\?=\""},
    {"?\?x", false, QUOTE_SPLIT_TRIGRAPHS, false, "\"?\?x\""},
    {"?\?", false, QUOTE_SPLIT_TRIGRAPHS, false, "\"?\?\""},
    {"?\?=", true, QUOTE_SPLIT_TRIGRAPHS, false, "\"?\"\"?=\""},
    {"a:b", false, 0, true, "\"a\\:b\""},
    {"abc", false, QUOTE_OMIT_OUTER, false, "abc"},
    {"a\"b", false, QUOTE_OMIT_OUTER, false, "\"a\\\"b\""},
    {"a:b", false, QUOTE_OMIT_OUTER, true, "\"a:b\""},
    // Without the outer texts a backslash passes through as it is.
    {"a\\b", false, QUOTE_OMIT_OUTER, false, "a\\b"},
};

TEST_F(QuoteInCLocale, CStyle) {
  check_table(c_style, c_cases);
}

// Unlike the shell styles, an empty argument stays empty: only those ask for quotes when nothing
// was written. Blanks and apostrophes need no quotes here, while a double quote matches the
// closing text and forces the second pass, which follows c_style.
const QuoteCase c_maybe_cases[] = {
    {"abc", false, 0, false, "abc"},
    {"", false, 0, false, ""},
    {"a\"b", false, 0, false, "\"a\\\"b\""},
    {"a\nb", false, 0, false, "\"a\\nb\""},
    {"\a", false, 0, false, "\"\\a\""},
    {"a\\b", false, 0, false, "a\\b"},
    {"\xe9", false, 0, false, "\"\\351\""},
    {"it's a b", false, 0, false, "it's a b"},
    {"a\0b"sv, true, 0, false, "\"a\\0b\""},
    {"?\?=", false, QUOTE_SPLIT_TRIGRAPHS, false, "\"?\"\"?=\""},
    {"?\?=", false, 0, false, "?\?="},
    {"a:b", false, 0, true, "\"a:b\""},
};

TEST_F(QuoteInCLocale, CMaybeStyle) {
  check_table(c_maybe_style, c_maybe_cases);
}

// This style has no outer texts to fall back on, so its setup never omits them and escapes are
// written on the first pass. That is why the backslash in the last row is doubled, where c_style
// with the same flag leaves it alone.
const QuoteCase escape_cases[] = {
    {"abc", false, 0, false, "abc"},
    {"", false, 0, false, ""},
    {"a b\"'`", false, 0, false, "a b\"'`"},
    {"\n\t\\", false, 0, false, "\\n\\t\\\\"},
    {"\x01\xe9", false, 0, false, "\\001\\351"},
    {"a\0b"sv, true, 0, false, "a\\0b"},
    {"a:b", false, 0, true, "a\\:b"},
    {"a\\b", false, QUOTE_OMIT_OUTER, false, "a\\\\b"}, // no outer texts at all
};

TEST_F(QuoteInCLocale, EscapeStyle) {
  check_table(escape_style, escape_cases);
}

// Untranslated, the marks are ` and '. Only the closing one is escaped inside the argument, since
// only it could be taken for the end: "it's" gets a backslash, "a`b" does not.
const QuoteCase locale_cases[] = {
    {"foo", false, 0, false, "`foo'"},
    {"it's", false, 0, false, "`it\\'s'"},
    {"a`b", false, 0, false, "`a`b'"},
    {"\n\t\\", false, 0, false, "`\\n\\t\\\\'"},
    {"\x01", false, 0, false, "`\\001'"},
    {"\x7f", false, 0, false, "`\\177'"},
    {"\xe9", false, 0, false, "`\\351'"},
    {"", false, 0, false, "`'"},
    {" $*", false, 0, false, "` $*'"},
    {"a\"b", false, 0, false, "`a\"b'"},
    {"a:b", false, 0, true, "`a\\:b'"},
    {"foo", false, QUOTE_OMIT_OUTER, false, "foo"},
    {"it's", false, QUOTE_OMIT_OUTER, false, "`it\\'s'"},
    {"a\\b", false, QUOTE_OMIT_OUTER, false, "a\\b"},
    {"a\tb", false, QUOTE_OMIT_OUTER, false, "`a\\tb'"},
};

TEST_F(QuoteInCLocale, LocaleStyle) {
  check_table(locale_style, locale_cases);
}

// With no translation both marks become a double quote, so the apostrophe is now plain and the
// double quote is the byte that gets escaped.
const QuoteCase clocale_cases[] = {
    {"foo", false, 0, false, "\"foo\""},
    {"it's", false, 0, false, "\"it's\""},
    {"a\"b", false, 0, false, "\"a\\\"b\""},
    {"", false, 0, false, "\"\""},
};

TEST_F(QuoteInCLocale, ClocaleStyle) {
  check_table(clocale_style, clocale_cases);
}

// For "a>>b" the closing text matches at index 1 and puts a backslash before the first '>'. At
// index 2 the bytes are ">b", which do not match, so the second '>' is copied bare.
const QuoteCase custom_cases[] = {
    {"ab", false, 0, false, "<<ab>>"},
    {"a>>b", false, 0, false, "<<a\\>>b>>"},
    {"a>b>", false, 0, false, "<<a>b>>>"}, // the closing text needs both bytes
    {"a>", true, 0, false, "<<a>>>"},      // "a>" sized: no room for ">>"
    {"a\n", false, 0, false, "<<a\\n>>"},
    {"ab", false, QUOTE_OMIT_OUTER, false, "ab"},
    {"a>>b", false, QUOTE_OMIT_OUTER, false, "<<a\\>>b>>"},
};

TEST_F(QuoteInCLocale, CustomStyle) {
  check_table(custom_style, custom_cases, "<<", ">>");
}

// The length returned must not depend on the buffer size, because quote_into_slot uses it to size
// its second attempt.
TEST_F(QuoteInCLocale, ReturnsFullLengthWhenBufferIsSmall) {
  struct SizeCase {
    size_t buffer_size;
    std::string_view written; // bytes present afterwards, then 'X' sentinels
  };
  // The quoted form of foo is five bytes. A size of 5 therefore holds all the text but no NUL, and
  // 6 is the first size that gets one; with 0 the buffer stays untouched.
  const SizeCase cases[] = {
      {0, ""}, {1, "`"}, {4, "`foo"}, {5, "`foo'"}, {6, "`foo'\0"sv},
  };
  for (const SizeCase &c : cases) {
    char buffer[16];
    memset(buffer, 'X', sizeof buffer);
    size_t len =
        quote_into_buffer(buffer, c.buffer_size, "foo", QUOTE_UNKNOWN_SIZE,
                          locale_style, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(len, 5u) << "buffer size " << c.buffer_size;
    std::string expected(c.written);
    expected.append(sizeof buffer - expected.size(), 'X');
    EXPECT_EQ(show(std::string_view(buffer, sizeof buffer)), show(expected))
        << "buffer size " << c.buffer_size;
  }
  // A null buffer is fine with size 0, as nothing is stored. This argument also restarts: the byte
  // counted before the quote mark was met must not be added to the final six, which are two outer
  // quotes, a, the escaped quote and b.
  EXPECT_EQ(quote_into_buffer(nullptr, 0, "a\"b", QUOTE_UNKNOWN_SIZE,
                              c_maybe_style, 0, nullptr, nullptr, nullptr),
            6u);
}

TEST_F(QuoteInCLocale, NamedEntryPoints) {
  EXPECT_STREQ(quote_name("foo"), "`foo'");
  EXPECT_STREQ(quote_name_n(1, "it's"), "`it\\'s'");
  EXPECT_STREQ(quote_name_style_n(0, shell_style, "a b"), "'a b'");
  EXPECT_STREQ(quote_name_style_n(2, c_maybe_style, "abc"), "abc");
  // quote_for_colon uses the literal style, where the bit it sets for ':' has no effect.
  EXPECT_STREQ(quote_for_colon("a:b"), "a:b");
  EXPECT_STREQ(quote_for_colon("a b\n"), "a b\n");

  // Slots drop NUL bytes where the style does not escape them.
  QuotingOptions shell = options_for_style(shell_style);
  // quote_into_slot adds QUOTE_DROP_NUL itself, though these options carry no flags. Were the NUL
  // kept, the string built here would end after "a".
  EXPECT_EQ(std::string(quote_into_slot(0, "a\0b", 3, &shell)), "ab");
  QuotingOptions locale = options_for_style(locale_style);
  EXPECT_EQ(std::string(quote_into_slot(0, "a\0b", 3, &locale)), "`a\\0b'");
}

TEST(OptionsForStyle, ZeroesAllButTheStyle) {
  // custom_style is missing from the list because options_for_style aborts for it, which the next
  // test covers.
  for (QuotingStyle style :
       {literal_style, shell_style, shell_always_style, c_style, c_maybe_style,
        escape_style, locale_style, clocale_style}) {
    QuotingOptions o = options_for_style(style);
    EXPECT_EQ(o.style, style);
    EXPECT_EQ(o.flags, 0) << style;
    for (unsigned int word : o.quote_these_too)
      EXPECT_EQ(word, 0u) << style;
    EXPECT_EQ(o.left_quote, nullptr) << style;
    EXPECT_EQ(o.right_quote, nullptr) << style;
  }
}

TEST(OptionsForStyle, CustomStyleAborts) {
  // The statement runs in a child process, so the abort does not end the test run. The pattern
  // "^$" also requires that nothing was printed to standard error.
  EXPECT_EXIT((void)options_for_style(custom_style),
              ::testing::KilledBySignal(SIGABRT), "^$");
}

TEST_F(QuoteInCLocale, SlotsKeepTheirTexts) {
  const char *first = quote_name_n(0, "first");
  const char *second = quote_name_n(1, "second");
  EXPECT_STREQ(first, "`first'");
  EXPECT_STREQ(second, "`second'");
  // Slot 0 again, so the pointer kept in first now shows the new text, while slot 1 is left alone.
  const char *third = quote_name("third");
  EXPECT_EQ(third, first); // the same slot, reused
  EXPECT_STREQ(first, "`third'");
  EXPECT_STREQ(second, "`second'");
}

TEST_F(QuoteInCLocale, GrowingTheSlotArrayKeepsSlotZero) {
  const char *zero = quote_name("kept");
  // Index 40 needs an array of at least 41 slots. Growing it may move the slot records, but not
  // the text buffers they point to, so zero stays valid.
  const char *far = quote_name_n(40, "far");
  EXPECT_STREQ(far, "`far'");
  EXPECT_STREQ(zero, "`kept'");
  EXPECT_EQ(quote_name_n(0, "again"), zero); // slot 0's buffer came along
  EXPECT_STREQ(quote_name_n(40, "far"), "`far'");
}

TEST_F(QuoteInCLocale, LongTextGetsAnExactBuffer) {
  // No other test here uses slot 7, so none of them can have left it a larger buffer, which would
  // upset the exact size checked below.
  const int slot = 7;
  std::string name(300, 'x');
  const char *text = quote_name_n(slot, name.c_str());
  EXPECT_EQ(std::string(text), "`" + name + "'");
  size_t usable = malloc_usable_size(const_cast<char *>(text));
  // The 300 letters, two marks and the NUL make 303 bytes. An ordinary allocator may round the
  // block up, hence only a lower bound in general.
  EXPECT_GE(usable, name.size() + 3);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator reports exactly the size asked for.
  EXPECT_EQ(usable, name.size() + 3);
#endif
  // A shorter text fits in the same buffer; a longer one gets a new one.
  EXPECT_EQ(quote_name_n(slot, "short"), text);
  // This needs 403 bytes, more than the 303 the slot has, so its buffer is freed and replaced;
  // text must not be used from here on.
  std::string longer(400, 'y');
  EXPECT_EQ(std::string(quote_name_n(slot, longer.c_str())),
            "`" + longer + "'");

  // Slot 0 leaves its static buffer for a long text too.
  std::string long_zero(1000, 'z');
  // The quoted form is 1002 bytes, well beyond the 256 of the static buffer. That buffer must be
  // left without being passed to free.
  EXPECT_EQ(std::string(quote_name(long_zero.c_str())), "`" + long_zero + "'");
  EXPECT_STREQ(quote_name("s"), "`s'");
}

TEST_F(QuoteInCLocale, KeepsErrno) {
  std::string long_name(600, 'e');
  struct ErrnoCase {
    int slot;
    const char *arg;
  };
  // One case for each path through quote_into_slot: a text that fits at once, one of 602 bytes
  // quoted that needs a new buffer, and a slot number that makes the array grow.
  const ErrnoCase cases[] = {{0, "x"}, {3, long_name.c_str()}, {60, "y"}};
  for (const ErrnoCase &c : cases) {
    errno = EXDEV;
    (void)quote_name_n(c.slot, c.arg);
    EXPECT_EQ(errno, EXDEV) << "slot " << c.slot;
  }
  // quote_for_colon reaches the slot code with its own options instead of through quote_name_n, so
  // it is checked separately.
  errno = ENOENT;
  (void)quote_for_colon("a");
  EXPECT_EQ(errno, ENOENT);
}

// The sign has to be tested before the number is converted to size_t, where -1 would turn into the
// largest index.
TEST(QuoteIntoSlot, NegativeSlotAborts) {
  QuotingOptions o = options_for_style(locale_style);
  EXPECT_EXIT((void)quote_into_slot(-1, "x", QUOTE_UNKNOWN_SIZE, &o),
              ::testing::KilledBySignal(SIGABRT), "^$");
}

// A UTF-8 locale with the test catalogue, whose language "xx" translates the
// marks into U+2018 and U+2019.  The plain "C" locale would ignore LANGUAGE;
// C.UTF-8 honours it.
class QuoteInUtf8 : public ::testing::Test {
protected:
  // Everything TearDown puts back is saved before the first assertion, because TearDown runs even
  // when SetUp fails or skips. Strings are copied, as the pointers belong to the environment and
  // the message library.
  void SetUp() override {
    const char *language = getenv("LANGUAGE");
    // An unset LANGUAGE is kept apart from an empty one, so that TearDown can remove the variable
    // instead of setting it to nothing.
    had_language_ = language != nullptr;
    if (had_language_)
      saved_language_ = language;
    // A null argument makes textdomain, and bindtextdomain below, report the current value without
    // changing it.
    saved_domain_ = textdomain(nullptr);
    saved_dir_ = bindtextdomain("fenwood", nullptr);
    ASSERT_NE(bindtextdomain("fenwood", FENWOOD_TEST_LOCALE_DIR), nullptr);
    ASSERT_NE(textdomain("fenwood"), nullptr);
    use_language("xx");
  }
  void TearDown() override {
    if (had_language_)
      setenv("LANGUAGE", saved_language_.c_str(), 1);
    else
      unsetenv("LANGUAGE");
    bindtextdomain("fenwood", saved_dir_.c_str());
    textdomain(saved_domain_.c_str());
  }
  // Selects the catalogue language (null: none); setting the locale again
  // makes the catalogue lookups forget what they found before.
  void use_language(const char *language) {
    if (language != nullptr)
      setenv("LANGUAGE", language, 1);
    else
      unsetenv("LANGUAGE");
    // GTEST_SKIP returns from this helper only. After SetUp the framework itself leaves out the
    // test body, but a test that calls this directly has to look at IsSkipped.
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr)
      GTEST_SKIP() << "the C.UTF-8 locale is not available";
  }

  LocaleGuard guard_; // restored after TearDown
  bool had_language_ = false;
  std::string saved_language_, saved_domain_, saved_dir_;
};

// Kept as literals so they join with their neighbours. Escapes are read before literals are
// joined, so in LQ "caf" the c is not taken as a further hex digit.
#define LQ "\xe2\x80\x98" // U+2018
#define RQ "\xe2\x80\x99" // U+2019

// An invalid or cut-short sequence is escaped byte by byte, and so is a valid but unprintable
// character: 0xc2 0x85 becomes \302\205. In a\xe9b only the bad byte is escaped and the b is read
// afresh; its literal is split because b is a hex digit. A closing mark inside the argument gets
// one backslash before its three bytes, not one before each.
const QuoteCase utf8_locale_cases[] = {
    {"caf\xc3\xa9", false, 0, false, LQ "caf\xc3\xa9" RQ},
    {"\xe9", false, 0, false, LQ "\\351" RQ},
    {"a\xe9"
     "b",
     false, 0, false, LQ "a\\351b" RQ},
    {"\xc2\x85", false, 0, false, LQ "\\302\\205" RQ}, // valid, unprintable
    {"a\xc3", false, 0, false, LQ "a\\303" RQ},        // cut short
    {"a\xe2\x80", true, 0, false, LQ "a\\342\\200" RQ},
    {"it" RQ "s", false, 0, false, LQ "it\\" RQ "s" RQ},
    {"it's `x'", false, 0, false, LQ "it's `x'" RQ},
    {"a\tb", false, 0, false, LQ "a\\tb" RQ},
    {"", false, 0, false, LQ RQ},
    {"caf\xc3\xa9", false, QUOTE_OMIT_OUTER, false, "caf\xc3\xa9"},
    {"\xc2\x85", false, QUOTE_OMIT_OUTER, false, LQ "\\302\\205" RQ},
};

TEST_F(QuoteInUtf8, LocaleStyleUsesTranslatedMarks) {
  check_table(locale_style, utf8_locale_cases);
  // The same rows serve clocale_style, since it falls back to double quotes only when the
  // catalogue has no translation.
  check_table(clocale_style, utf8_locale_cases);
  EXPECT_STREQ(quote_name("caf\xc3\xa9"), LQ "caf\xc3\xa9" RQ);
}

// Shell style uses no backslash escapes, so unprintable and invalid bytes are copied as they are,
// and none of them calls for quotes.
const QuoteCase utf8_other_cases[] = {
    {"caf\xc3\xa9", false, 0, false, "caf\xc3\xa9"},
    {"\xc2\x85", false, 0, false, "\xc2\x85"},
    {"\xe9", false, 0, false, "\xe9"},
};

TEST_F(QuoteInUtf8, KeepsErrnoOverInvalidBytes) {
  // The conversion of an invalid or cut-short sequence sets errno itself.
  for (const char *arg : {"\xff", "\xe9z", "a\xc3"}) {
    errno = EXDEV;
    (void)quote_name(arg);
    EXPECT_EQ(errno, EXDEV) << show(arg);
  }
}

TEST_F(QuoteInUtf8, ShellStyleCopiesCharacters) {
  check_table(shell_style, utf8_other_cases);
}

// A printable multibyte character passes without quotes, whereas an octal escape needs them and
// restarts the scan.
const QuoteCase utf8_c_maybe_cases[] = {
    {"caf\xc3\xa9", false, 0, false, "caf\xc3\xa9"},
    {"\xc2\x85", false, 0, false, "\"\\302\\205\""},
    {"\xe9z", false, 0, false, "\"\\351z\""},
};

TEST_F(QuoteInUtf8, CMaybeStyleEscapesUnprintableCharacters) {
  check_table(c_maybe_style, utf8_c_maybe_cases);
}

TEST_F(QuoteInUtf8, UntranslatedMarks) {
  // Only the translation goes away; the locale is still UTF-8, so é continues to be read as one
  // printable character.
  use_language(nullptr);
  // A skip raised inside use_language does not leave this function, so the test has to return by
  // itself.
  if (IsSkipped())
    return;
  const QuoteCase locale_case = {"caf\xc3\xa9", false, 0, false,
                                 "`caf\xc3\xa9'"};
  const QuoteCase clocale_case = {"caf\xc3\xa9", false, 0, false,
                                  "\"caf\xc3\xa9\""};
  check_table(locale_style, &locale_case, 1);
  check_table(clocale_style, &clocale_case, 1);
  // And the translation comes back with the language.
  use_language("xx");
  EXPECT_STREQ(quote_name("x"), LQ "x" RQ);
}
