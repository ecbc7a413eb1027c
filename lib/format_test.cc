/*
 * Checks the text builders and the stream printer at their edges: empty input, lengths around the
 * largest int and the local buffer, characters the C locale cannot write, exhausted memory and a
 * full device. Small variadic wrappers turn each test's arguments into the va_list that the
 * functions under test take. Tests that read errno on a failure set it beforehand, so a stale
 * value cannot pass for the expected one. New memory is released by the test, or by text_of once
 * it has copied the text.
 */
#include "format.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "frame.h"
#include "test-files.h"

namespace {

// Not marked as printf-like, so that an empty format draws no warning.
char *message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *result = format_message(format, args);
  va_end(args);
  return result;
}

[[gnu::format(printf, 2, 3)]] int to_new_string(char **result,
                                                const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = format_to_new_string(result, format, args);
  va_end(args);
  return length;
}

[[gnu::format(printf, 2, 3)]] int print(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = print_formatted(stream, format, args);
  va_end(args);
  return length;
}

// The message text, or "(null)" when format_message gave none.
std::string text_of(char *message_text) {
  // A std::string must not be built from null, so a failed message becomes a visible text instead.
  if (!message_text)
    return "(null)";
  std::string result = message_text;
  free(message_text);
  return result;
}

// A read-only string of 2^30 'a' bytes that costs one mebibyte of memory: a
// one-mebibyte memory file mapped over and over, then a page of zeros.
struct HugeString {
  static constexpr size_t chunk = size_t{1} << 20;
  static constexpr size_t length = size_t{1} << 30;
  // Stays null until every mapping is in place, so one null check tells a test whether the string
  // is usable.
  char *base = nullptr;
  size_t mapped = length + 4096;

  HugeString() {
    int fd = memfd_create("huge-string", 0);
    if (fd < 0 || ftruncate(fd, chunk) != 0)
      return;
    void *chunk_map =
        mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    memset(chunk_map, 'a', chunk);
    munmap(chunk_map, chunk);
    // Reserves the whole range first: the MAP_FIXED calls below then replace only addresses this
    // object already holds, never another mapping.
    void *area = mmap(nullptr, mapped, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
      close(fd);
      return;
    }
    char *p = static_cast<char *>(area);
    // 1024 passes, each showing the same one-mebibyte file at the next address.
    for (size_t offset = 0; offset < length; offset += chunk)
      if (mmap(p + offset, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) ==
          MAP_FAILED) {
        close(fd);
        munmap(area, mapped);
        return;
      }
    // The mappings keep the memory file alive without its descriptor.
    close(fd);
    // Fresh anonymous memory reads as zero, so strlen stops after exactly 2^30 bytes.
    if (mmap(p + length, 4096, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
      munmap(area, mapped);
      return;
    }
    base = p;
  }
  ~HugeString() {
    if (base)
      munmap(base, mapped);
  }
};

} // namespace

TEST(ConcatStrings, JoinsInOrder) {
  const char *parts[] = {"ab", "", "c", "def"};
  struct {
    size_t count;
    const char *expected;
  } cases[] = {{0, ""}, {1, "ab"}, {2, "ab"}, {4, "abcdef"}};
  for (const auto &c : cases) {
    char *joined = concat_strings(c.count, parts);
    ASSERT_NE(joined, nullptr) << c.count;
    EXPECT_STREQ(joined, c.expected) << c.count;
    free(joined);
  }
}

TEST(ConcatStrings, RefusesResultsBeyondTheLargestInt) {
  HugeString huge;
  ASSERT_NE(huge.base, nullptr) << "cannot map the test string";
  const char *twice[] = {huge.base, huge.base}; // 2^31 bytes: one too many
  errno = 0;
  // The first string leaves 2147483647 - 1073741824 = 1073741823 bytes, one less than the second
  // needs, so the refusal comes before any allocation.
  EXPECT_EQ(concat_strings(2, twice), nullptr);
  EXPECT_EQ(errno, EOVERFLOW);

  // The plain "%s" form meets the same limit without formatting.
  errno = 0;
  EXPECT_EQ(message("%s%s", huge.base, huge.base), nullptr);
  EXPECT_EQ(errno, EOVERFLOW);
}

TEST(FormatMessage, FormatsOrJoins) {
  struct {
    std::string got;
    const char *expected;
  } cases[] = {
      {text_of(message("%s%s", "ab", "cd")), "abcd"},
      {text_of(message("%s", "%d")), "%d"},
      {text_of(message("")), ""},
      {text_of(message("%s-%s", "a", "b")), "a-b"},
      {text_of(message("%%s")), "%s"},
      {text_of(message("%5s|%d", "ab", 42)), "   ab|42"},
      {text_of(message("%s%s%s%s%s%s%s%s%s%s", "1", "2", "3", "4", "5", "6",
                       "7", "8", "9", "10")),
       "12345678910"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.expected) << c.expected;
}

TEST(FormatMessage, BadConversionGivesNull) {
  // A wide character that the C locale cannot write is not fatal.
  errno = 0;
  EXPECT_EQ(message("%ls", L"\x100"), nullptr);
  EXPECT_EQ(errno, EILSEQ);
}

// Formats a text larger than the address space left to the process.
static void format_beyond_the_memory_limit() {
  program_invocation_name = const_cast<char *>("prog");
  exit_failure_status = 1;
  struct rlimit limit = {256 << 20, 256 << 20};
  if (setrlimit(RLIMIT_AS, &limit) != 0)
    abort();
  // The width of 400000000 is below the largest int but above the limit of 268435456 bytes, so the
  // failure is ENOMEM and not EOVERFLOW.
  free(message("x%400000000d", 1));
}

TEST(FormatMessageDeathTest, RunningOutOfMemoryIsFatal) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer needs more address space than the "
                  "limit this test sets";
#else
  // The statement runs in a child process, which keeps the lowered limit and the changed globals
  // away from the other tests.
  EXPECT_EXIT(format_beyond_the_memory_limit(), testing::ExitedWithCode(1),
              "^prog: memory exhausted\n$");
#endif
}

TEST(FormatToNewString, StoresTextAndLength) {
  char *result = nullptr;
  EXPECT_EQ(to_new_string(&result, "%d-%s", 12, "ab"), 5);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "12-ab");
  free(result);

  // A marker address, compared as a pointer, shows that a failure leaves the caller's result
  // alone.
  char *untouched = const_cast<char *>("untouched");
  result = untouched;
  errno = 0;
  EXPECT_EQ(to_new_string(&result, "x%ls", L"\x100"), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(result, untouched);
}

TEST(PrintFormatted, WritesShortAndLongTexts) {
  // 1999 bytes fit the local buffer with their NUL; 2000 need new memory.
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{1999}, size_t{2000}, size_t{5000}}) {
    std::string expected(length, 'x');
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    EXPECT_EQ(print(stream, "%s", expected.c_str()), static_cast<int>(length))
        << length;
    EXPECT_FALSE(ferror(stream)) << length;
    // Closing flushes the stream and brings text and size up to date, so it has to come before
    // they are read.
    fclose(stream);
    EXPECT_EQ(std::string(text, size), expected) << length;
    free(text);
  }
}

TEST(PrintFormatted, ShortWriteFails) {
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the write meets the full device inside print; otherwise the short text would
  // fail only when flushed.
  setvbuf(full, nullptr, _IONBF, 0);
  // Longer than the local buffer, so errno must also survive the release of the allocated text.
  std::string long_text(3000, 'y');
  for (const char *text : {"short", long_text.c_str()}) {
    errno = 0;
    EXPECT_EQ(print(full, "%s", text), -1) << strlen(text);
    EXPECT_EQ(errno, ENOSPC) << strlen(text);
  }
  fclose(full);
}

TEST(PrintFormatted, BadConversionMarksTheStream) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  EXPECT_EQ(print(stream, "%ls", L"\x100"), -1);
  EXPECT_TRUE(ferror(stream));
  fclose(stream);
  free(text);
}

TEST(MarkStreamError, ClosingReportsTheLoss) {
  FILE *stream = memory_stream();
  ASSERT_NE(stream, nullptr);
  ASSERT_GE(fputs("kept", stream), 0);
  EXPECT_FALSE(ferror(stream));
  mark_stream_error(stream);
  EXPECT_TRUE(ferror(stream));
  // A nonzero start value proves that the 0 expected below was stored during the close.
  errno = EBADF;
  EXPECT_EQ(close_stream_reporting(stream), -1);
  EXPECT_EQ(errno, 0); // the loss has no known cause
}
