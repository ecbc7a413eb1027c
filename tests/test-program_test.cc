// Black-box tests of bin/test: argument-count rules, grammar, integers,
// string and file primaries, and its exit through the stream closers.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run-program.h"
#include "scratch-dir.h"
#include "test-files.h"

namespace {

struct ExprCase {
  std::vector<std::string> words; // the words after argv[0]
  int status;
  std::string err; // standard error, byte for byte
};

// Runs every case with argv[0] "test" and checks status, stdout and stderr.
void check_cases(const std::vector<ExprCase> &cases,
                 const RunOptions &options = {}) {
  for (const ExprCase &c : cases) {
    std::vector<std::string> argv = {"test"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunResult r = run_program(program_path("test"), argv, options);
    EXPECT_EQ(r.status, c.status) << r.command;
    EXPECT_EQ(r.err, c.err) << r.command;
    EXPECT_EQ(r.out, "") << r.command;
  }
}

} // namespace

TEST(TestArgumentCount, ZeroAndOneWord) {
  check_cases({
      {{}, 1, ""},
      {{"x"}, 0, ""},
      {{""}, 1, ""},
      // A lone word is a string, whatever it looks like.
      {{"-n"}, 0, ""},
      {{"-z"}, 0, ""},
      {{"!"}, 0, ""},
      {{"("}, 0, ""},
      {{")"}, 0, ""},
      {{"-"}, 0, ""},
      {{"-l"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
  });
}

TEST(TestArgumentCount, TwoWords) {
  check_cases({
      {{"!", "x"}, 1, ""},
      {{"!", ""}, 0, ""},
      {{"!", "-n"}, 1, ""}, // the negation of the word -n
      {{"-n", "x"}, 0, ""},
      {{"-n", ""}, 1, ""},
      {{"-z", ""}, 0, ""},
      {{"-z", "x"}, 1, ""},
      {{"-n", "-n"}, 0, ""},
      {{"-q", "x"}, 2, "test: -q: unary operator expected\n"},
      {{"--", "x"}, 2, "test: --: unary operator expected\n"},
      {{"-l", "abc"}, 2, "test: -l: unary operator expected\n"},
      {{"a", "b"}, 2, "test: missing argument after `b'\n"},
      {{"-ab", "x"}, 2, "test: missing argument after `x'\n"},
      {{"!x", "y"}, 2, "test: missing argument after `y'\n"},
      {{"x", "-a"}, 2, "test: missing argument after `-a'\n"},
      {{"(", "x"}, 2, "test: missing argument after `x'\n"},
      // -N and -o test nothing and leave their operand alone.
      {{"-N", "x"}, 2, "test: extra argument `-N'\n"},
      {{"-o", "x"}, 2, "test: extra argument `-o'\n"},
  });
}

TEST(TestArgumentCount, ThreeWords) {
  check_cases({
      {{"a", "=", "a"}, 0, ""},
      {{"a", "==", "a"}, 0, ""},
      {{"a", "=", "b"}, 1, ""},
      {{"a", "!=", "b"}, 0, ""},
      {{"a", "!=", "a"}, 1, ""},
      {{"", "=", ""}, 0, ""},
      // A binary operator in the middle comes first.
      {{"!", "=", "x"}, 1, ""},
      {{"!", "=", "!"}, 0, ""},
      {{"(", "=", ")"}, 1, ""},
      {{"-n", "=", "-n"}, 0, ""},
      {{"-l", "=", "x"}, 1, ""},
      {{"!", "!", "x"}, 0, ""},
      {{"!", "-n", ""}, 0, ""},
      {{"!", "-z", ""}, 1, ""},
      {{"(", "x", ")"}, 0, ""},
      {{"(", "", ")"}, 1, ""},
      {{"(", ")", ")"}, 0, ""},
      {{"(", "!", ")"}, 0, ""},
      {{"a", "-a", "b"}, 0, ""},
      {{"a", "-a", ""}, 1, ""},
      {{"", "-o", "a"}, 0, ""},
      {{"", "-o", ""}, 1, ""},
      {{"a", "b", "c"}, 2, "test: b: binary operator expected\n"},
      {{"(", "x", "y"}, 2, "test: x: binary operator expected\n"},
      {{"-l", "x", "-eq"}, 2, "test: x: binary operator expected\n"},
      {{"!", "-q", "x"}, 2, "test: -q: unary operator expected\n"},
      {{"!", "a", "b"}, 2, "test: missing argument after `b'\n"},
      {{"x", "-a", "-n"}, 2, "test: missing argument after `-n'\n"},
      {{"x", "-a", "!"}, 2, "test: missing argument after `!'\n"},
      {{"x", "-a", "("}, 2, "test: missing argument after `('\n"},
      {{"x", "-o", "-q"}, 2, "test: -q: unary operator expected\n"},
      {{"!", "-N", "x"}, 2, "test: extra argument `-N'\n"},
  });
}

TEST(TestArgumentCount, FourWords) {
  check_cases({
      {{"!", "a", "=", "b"}, 0, ""},
      {{"!", "a", "=", "a"}, 1, ""},
      {{"!", "!", "!", "x"}, 1, ""},
      {{"(", "!", "x", ")"}, 1, ""},
      {{"(", "!", "", ")"}, 0, ""},
      {{"(", "-n", "x", ")"}, 0, ""},
      {{"(", "-z", "x", ")"}, 1, ""},
      {{"(", "x", "y", ")"}, 2, "test: missing argument after `)'\n"},
      {{"(", "x", ")", ")"}, 2, "test: missing argument after `)'\n"},
      {{"x", "=", "-l", "x"}, 0, ""},
      {{"-l", "x", "=", "x"}, 0, ""},
      {{"-l", "x", "=", "-l"}, 1, ""},
      {{"a", "=", "a", "b"}, 2, "test: extra argument `b'\n"},
      {{"a", "=", "b", "b"}, 2, "test: extra argument `b'\n"},
      {{"(", "x", ")", "y"}, 2, "test: extra argument `y'\n"},
      {{"(", "a", "-a", "b"}, 2, "test: ')' expected\n"},
      {{"x", "-a", "y", "-a"}, 2, "test: missing argument after `-a'\n"},
      {{"x", "-a", "-N", "y"}, 2, "test: extra argument `-N'\n"},
      {{"x", "-a", "y", "z"}, 2, "test: extra argument `z'\n"},
  });
}

TEST(TestArgumentCount, FiveOrMoreWords) {
  check_cases({
      {{"(", "a", "-a", "b", "c"}, 2, "test: ')' expected, found c\n"},
      {{"(", "x", "-a", "y", "z", ")"}, 2, "test: ')' expected, found z\n"},
      // A ")" more than four words on is still found by the inner
      // expression.
      {{"(", "x", "-a", "y", "-a", "z", ")"}, 0, ""},
      {{"(", "x", "-a", "y", "-a", "", ")"}, 1, ""},
      {{"(", "(", "x", "-a", "y", ")", ")"}, 0, ""},
      {{"(", "x", ")", "-a", "(", "", ")"}, 1, ""},
      {{"(", "x", ")", "-o", "(", "", ")"}, 0, ""},
      // Two words inside: the two-word rules see "(" and ")".
      {{"(", "(", "x", ")", ")"}, 2, "test: missing argument after `)'\n"},
      {{"!", "!", "!", "x", "-a", "y"}, 1, ""},
      {{"!", "x", "-o", "!", "y"}, 1, ""},
      {{"!x", "-a", "y", "-a", "z"}, 0, ""},
      {{"x", "-a", "y", "-o"}, 2, "test: missing argument after `-o'\n"},
      {{"x", "-a", "y", "-o", "!"}, 2, "test: missing argument after `!'\n"},
      {{"x", "-a", "(", "y", "-a", "z"}, 2, "test: ')' expected\n"},
      {{"a", "-a", "b", "-a", "c", "d"}, 2, "test: extra argument `d'\n"},
      {{"a", "=", "a", "-a", "it's"}, 0, ""},
      {{"a", "=", "a", "-a", "b", "it's"},
       2,
       "test: extra argument `it\\'s'\n"},
      {{"-l", "abc", "-eq", "3", "-a", "x"}, 0, ""},
  });
}

TEST(TestGrammar, AndBindsTighterThanOr) {
  check_cases({
      // x or (y and ''): true; read left to right it would be false.
      {{"x", "-o", "y", "-a", ""}, 0, ""},
      // ('' and x) or y: true; '' and (x or y) would be false.
      {{"", "-a", "x", "-o", "y"}, 0, ""},
      {{"x", "-a", "", "-o", ""}, 1, ""},
      {{"", "-o", "x", "-a", ""}, 1, ""},
      {{"(", "x", "-o", "y", ")", "-a", ""}, 1, ""},
      {{"!", "", "-a", "!", "", "-a", "x"}, 0, ""},
  });
}

// Words for DEPTH parentheses around an expression of five words, which
// the lookahead of each parenthesis cannot see past.
static std::vector<std::string> nested_words(int depth) {
  std::vector<std::string> words(depth, "(");
  words.insert(words.end(), {"x", "-a", "y", "-a", "z"});
  words.insert(words.end(), depth, ")");
  return words;
}

TEST(TestGrammar, DeepParentheses) {
  check_cases({{nested_words(2000), 0, ""}});
  // Nesting too deep for the stack ends as an exhaustion of memory, not
  // as a crash.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
  std::vector<std::string> argv = {"test"};
  std::vector<std::string> words = nested_words(8000);
  argv.insert(argv.end(), words.begin(), words.end());
  RunResult r = run_program(program_path("test"), argv);
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "test: memory exhausted\n");
}

// The smallest stack limit, in steps of 4 KiB, at which a program that does
// nothing starts with ARGV: below it the kernel refuses the words or the C
// library's own start-up runs out of stack, for any program.  0 if none.
static size_t smallest_starting_limit(const std::vector<std::string> &argv) {
  const size_t step = 4096;
  for (size_t limit = 16 * step; limit <= 1024 * step; limit += step) {
    RunOptions options;
    options.stack_limit = limit;
    // The stack begins at a random offset, so the floor must start several
    // times.
    bool started = true;
    for (int i = 0; i < 20 && started; i++)
      started =
          run_program(helper_path("start-floor"), argv, options).status == 0;
    if (started)
      return limit;
  }
  return 0;
}

TEST(TestGrammar, SmallStackLimitsWithLargeArguments) {
  // Many "(" and one word of 100,000 bytes: the arguments take nearly all
  // that the kernel accepts whatever the stack limit, so the stack left to
  // the program is whatever the limit leaves beyond them.
  const std::string big(100000, 'y');
  std::vector<std::string> unclosed(2000, "(");
  unclosed.insert(unclosed.end(), {"a", "=", "a", big});
  std::vector<std::string> closed(1000, "(");
  closed.insert(closed.end(), {big, "!=", "b"});
  closed.insert(closed.end(), 1000, ")");
  struct Expectation {
    std::vector<std::string> words;
    int status;
    std::string err; // or "memory exhausted" with 2, at any limit
  } expectations[] = {
      {unclosed, 2, "test: ')' expected, found " + big + "\n"},
      {closed, 0, ""},
  };
  for (const Expectation &e : expectations) {
    std::vector<std::string> argv = {"test"};
    argv.insert(argv.end(), e.words.begin(), e.words.end());
    size_t floor_limit = smallest_starting_limit(argv);
    ASSERT_NE(floor_limit, 0u) << "no stack limit starts a program";
    // The stack starts up to 8 KiB below its top, at random: from 8 KiB
    // above the floor's limit on, every start has the floor's room at least.
    size_t lowest = floor_limit + 8192;
    std::vector<size_t> stack_limits = {
        lowest,         lowest + 4096, lowest + 8192, lowest + 16384,
        lowest + 65536, 256 * 1024,    512 * 1024,    1024 * 1024};
    for (size_t limit : stack_limits) {
      RunOptions options;
      options.stack_limit = limit;
      for (int i = 0; i < 5; i++) {
        RunResult r = run_program(program_path("test"), argv, options);
        std::string where = std::to_string(limit / 1024) +
                            " KiB (a program starts from " +
                            std::to_string(floor_limit / 1024) + " KiB), " +
                            std::to_string(argv.size() - 1) + " words";
        if (r.err == "test: memory exhausted\n") {
          EXPECT_EQ(r.status, 2) << where;
        } else {
          EXPECT_EQ(r.status, e.status) << where;
          // The diagnostic holds the word of 100,000 bytes: shown cut short.
          EXPECT_TRUE(r.err == e.err) << where << ": " << r.err.substr(0, 300);
        }
      }
    }
  }
}

TEST(TestGrammar, EveryPrimaryIsEvaluated) {
  // A decided result still evaluates the rest, so a fault later on is
  // reported.
  check_cases({
      {{"x", "-o", "1", "-eq", "a"}, 2, "test: invalid integer `a'\n"},
      {{"", "-a", "1", "-eq", "a"}, 2, "test: invalid integer `a'\n"},
      {{"x", "-o", "y", "-o", "-t", "abc"}, 2, "test: invalid integer `abc'\n"},
      {{"", "-a", "-l", "x", "-nt", "y"}, 2, "test: -nt does not accept -l\n"},
  });
}

TEST(TestIntegers, ComparesTextsOfAnyLength) {
  const std::string a = "12345678901234567890", b = "12345678901234567891";
  check_cases({
      {{a, "-lt", b}, 0, ""},
      {{a, "-gt", b}, 1, ""},
      {{b, "-gt", a}, 0, ""},
      {{a, "-eq", a}, 0, ""},
      {{a, "-ne", b}, 0, ""},
      {{"123456789012345678901234567890", "-gt",
        "123456789012345678901234567889"},
       0,
       ""},
      {{"-123456789012345678901234567890", "-lt",
        "-123456789012345678901234567889"},
       0,
       ""},
      {{"100000000000000000000", "-gt", "99999999999999999999"}, 0, ""},
      {{"-0", "-eq", "0"}, 0, ""},
      {{"0", "-lt", "-0"}, 1, ""},
      {{"-0", "-lt", "0"}, 1, ""},
      {{"-00", "-ge", "000"}, 0, ""},
      {{"007", "-eq", "7"}, 0, ""},
      {{"-007", "-eq", "-7"}, 0, ""},
      {{"-5", "-lt", "-3"}, 0, ""},
      {{"-3", "-lt", "-5"}, 1, ""},
      {{"-10", "-lt", "-9"}, 0, ""},
      {{"-1", "-lt", "0"}, 0, ""},
      {{"0", "-gt", "-1"}, 0, ""},
      {{"1", "-gt", "-0"}, 0, ""},
      {{"10", "-gt", "9"}, 0, ""},
      {{"9", "-gt", "10"}, 1, ""},
      {{"2", "-ne", "2"}, 1, ""},
      {{"3", "-ge", "3"}, 0, ""},
      {{"3", "-le", "3"}, 0, ""},
      {{"3", "-le", "2"}, 1, ""},
      {{"2", "-ge", "3"}, 1, ""},
      {{"2", "-lt", "2"}, 1, ""},
      {{"2", "-gt", "2"}, 1, ""},
  });
}

TEST(TestIntegers, BlanksAndSigns) {
  check_cases({
      {{" 12\t", "-eq", "12"}, 0, ""},
      {{"\t 12  ", "-eq", " 012"}, 0, ""},
      {{"+5", "-eq", "5"}, 0, ""},
      {{" +5", "-eq", "5 "}, 0, ""},
      {{"\t-7", "-eq", "-7\t"}, 0, ""},
      {{"12 ", "-gt", "12\t"}, 1, ""},
  });
}

TEST(TestIntegers, InvalidForms) {
  check_cases({
      {{"- 5", "-eq", "5"}, 2, "test: invalid integer `- 5'\n"},
      {{"+ 5", "-eq", "5"}, 2, "test: invalid integer `+ 5'\n"},
      {{"1e3", "-eq", "1000"}, 2, "test: invalid integer `1e3'\n"},
      {{"0x10", "-eq", "16"}, 2, "test: invalid integer `0x10'\n"},
      {{"", "-eq", "0"}, 2, "test: invalid integer `'\n"},
      {{"-", "-eq", "0"}, 2, "test: invalid integer `-'\n"},
      {{"+", "-eq", "0"}, 2, "test: invalid integer `+'\n"},
      {{"+-5", "-eq", "-5"}, 2, "test: invalid integer `+-5'\n"},
      {{"--5", "-eq", "5"}, 2, "test: invalid integer `--5'\n"},
      {{"1 2", "-eq", "1"}, 2, "test: invalid integer `1 2'\n"},
      {{" ", "-eq", "0"}, 2, "test: invalid integer ` '\n"},
      {{"5", "-eq", "x"}, 2, "test: invalid integer `x'\n"},
      {{"5", "-lt", "5\n"}, 2, "test: invalid integer `5\\n'\n"},
      // The left operand is checked first.
      {{"a", "-eq", "b"}, 2, "test: invalid integer `a'\n"},
      {{"it's", "-ne", "0"}, 2, "test: invalid integer `it\\'s'\n"},
  });
}

TEST(TestIntegers, LengthOperand) {
  check_cases({
      {{"-l", "abc", "-eq", "3"}, 0, ""},
      {{"3", "-eq", "-l", "abc"}, 0, ""},
      {{"-l", "abc", "-eq", "-l", "xyz"}, 0, ""},
      {{"-l", "abc", "-lt", "-l", "wxyz"}, 0, ""},
      {{"-l", "", "-eq", "0"}, 0, ""},
      {{"-l", "12", "-eq", "2"}, 0, ""}, // the length, not the number
      {{"-l", "abc", "-gt", "-4"}, 0, ""},
      {{"x", "-eq", "-l", "abc"}, 2, "test: invalid integer `x'\n"},
      {{"-l", "abc", "-eq", "y"}, 2, "test: invalid integer `y'\n"},
      {{"-l", "x", "-nt", "y"}, 2, "test: -nt does not accept -l\n"},
      {{"x", "-nt", "-l", "y"}, 2, "test: -nt does not accept -l\n"},
      {{"-l", "x", "-ot", "y"}, 2, "test: -ot does not accept -l\n"},
      {{"x", "-ot", "-l", "y"}, 2, "test: -ot does not accept -l\n"},
      {{"-l", "x", "-ef", "y"}, 2, "test: -ef does not accept -l\n"},
      {{"-l", "x", "-ef", "-l", "y"}, 2, "test: -ef does not accept -l\n"},
      // With string operators the "-l" is only skipped.
      {{"-l", "abc", "=", "abc"}, 0, ""},
      {{"-l", "abc", "!=", "-l", "abc"}, 1, ""},
  });
}

TEST(TestIntegers, LengthCountsBytes) {
  // U+00E9 is two bytes and U+20AC three, in every locale.
  const std::vector<ExprCase> cases = {
      {{"-l", "\xc3\xa9", "-eq", "2"}, 0, ""},
      {{"-l", "\xe2\x82\xac\xc3\xa9", "-eq", "5"}, 0, ""},
      {{"-l", "\xe2\x82\xac", "-eq", "1"}, 1, ""},
  };
  check_cases(cases);
  RunOptions utf8;
  utf8.env = {"LC_ALL=C.UTF-8"};
  check_cases(cases, utf8);
}

TEST(TestTerminal, DescriptorNumbers) {
  check_cases({
      {{"-t", "0"}, 1, ""}, // /dev/null
      {{"-t", "2"}, 1, ""},
  });
  std::string why = terminal_unavailable();
  if (!why.empty())
    GTEST_SKIP() << why;
  RunOptions tty;
  tty.in = STREAM_TTY;
  check_cases(
      {
          {{"-t", "0"}, 0, ""},
          {{"-t", " +0 "}, 0, ""},
          {{"-t", "-0"}, 0, ""},
          {{"-t", "1"}, 1, ""}, // a pipe
          {{"-t", "9"}, 1, ""}, // not open
          {{"-t", "2147483648"}, 1, ""},
          {{"-t", "4294967296"}, 1, ""}, // 0 once truncated to 32 bits
          {{"-t", "-1"}, 1, ""},
          {{"-t", "99999999999999999999999"}, 1, ""},
          {{"-t", "abc"}, 2, "test: invalid integer `abc'\n"},
          {{"-t", ""}, 2, "test: invalid integer `'\n"},
          {{"-t"}, 0, ""},
          {{"!", "-t", "0"}, 1, ""},
      },
      tty);
}

// Fixtures of every file type and mode bit that the unary tests look at.
class TestFiles : public ::testing::Test {
protected:
  ScratchDir dir;
  RunOptions in_dir;

  void SetUp() override {
    in_dir.cwd = dir.path;
    write_file(dir / "empty", "");
    write_file(dir / "one", "x");
    write_file(dir / "exec", "#!/bin/sh\n", 0755);
    write_file(dir / "noperm", "secret", 0000);
    write_file(dir / "suid", "", 04755);
    write_file(dir / "sgid", "", 02755);
    make_dir(dir / "sub", 0755);
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("one", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(link((dir / "one").c_str(), (dir / "hard").c_str()), 0);

    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socket_path = dir / "sock";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(
        bind(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address),
        0);
    close(s);
  }
};

TEST_F(TestFiles, FileTypes) {
  check_cases(
      {
          {{"-e", "one"}, 0, ""},
          {{"-a", "one"}, 0, ""},
          {{"-e", "missing"}, 1, ""},
          {{"-a", "missing"}, 1, ""},
          {{"-e", ""}, 1, ""},
          {{"-f", "one"}, 0, ""},
          {{"-f", "link"}, 0, ""}, // followed
          {{"-f", "sub"}, 1, ""},
          {{"-f", "fifo"}, 1, ""},
          {{"-f", "missing"}, 1, ""},
          {{"-d", "sub"}, 0, ""},
          {{"-d", "dirlink"}, 0, ""},
          {{"-d", "one"}, 1, ""},
          {{"-p", "fifo"}, 0, ""},
          {{"-p", "one"}, 1, ""},
          {{"-p", "sock"}, 1, ""},
          {{"-S", "sock"}, 0, ""},
          {{"-S", "fifo"}, 1, ""},
          {{"-c", "/dev/null"}, 0, ""},
          {{"-c", "one"}, 1, ""},
          {{"-b", "/dev/null"}, 1, ""},
          {{"-b", "sub"}, 1, ""},
          {{"-h", "link"}, 0, ""},
          {{"-L", "link"}, 0, ""},
          {{"-h", "dangling"}, 0, ""},
          {{"-L", "dangling"}, 0, ""},
          {{"-e", "dangling"}, 1, ""},
          {{"-f", "dangling"}, 1, ""},
          {{"-h", "one"}, 1, ""},
          {{"-L", "sub"}, 1, ""},
          {{"-L", "missing"}, 1, ""},
          {{"-s", "empty"}, 1, ""},
          {{"-s", "one"}, 0, ""},
          {{"-s", "missing"}, 1, ""},
          {{"-s", "link"}, 0, ""},
          // Unary tests inside larger expressions.
          {{"-f", "one", "-a", "-d", "sub", "-a", "!", "-e", "missing"}, 0, ""},
          {{"(", "-p", "fifo", ")"}, 0, ""},
          {{"-e", "missing", "-o", "-S", "sock"}, 0, ""},
      },
      in_dir);
}

TEST_F(TestFiles, BlockDevice) {
  std::string device;
  if (DIR *d = opendir("/dev")) {
    while (struct dirent *e = readdir(d)) {
      struct stat st;
      std::string path = std::string("/dev/") + e->d_name;
      if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        device = path;
        break;
      }
    }
    closedir(d);
  }
  if (device.empty())
    GTEST_SKIP() << "no block device under /dev";
  check_cases({
      {{"-b", device}, 0, ""},
      {{"-c", device}, 1, ""},
      {{"-f", device}, 1, ""},
  });
}

TEST_F(TestFiles, ModeBitsAndOwners) {
  check_cases(
      {
          {{"-u", "suid"}, 0, ""},
          {{"-u", "sgid"}, 1, ""},
          {{"-u", "one"}, 1, ""},
          {{"-g", "sgid"}, 0, ""},
          {{"-g", "suid"}, 1, ""},
          {{"-k", "sticky"}, 0, ""},
          {{"-k", "sub"}, 1, ""},
          {{"-k", "suid"}, 1, ""},
          {{"-u", "missing"}, 1, ""},
          // The tests run as the owner of the files they made.
          {{"-O", "one"}, 0, ""},
          {{"-G", "one"}, 0, ""},
          {{"-O", "missing"}, 1, ""},
          {{"-G", "missing"}, 1, ""},
      },
      in_dir);
}

TEST_F(TestFiles, OwnersAsAnotherUser) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to run as another user";
  write_file(dir / "mine", "x");
  ASSERT_EQ(chown((dir / "mine").c_str(), 65534, 65534), 0);
  RunOptions nobody = in_dir;
  nobody.as_nobody = true;
  check_cases(
      {
          {{"-O", "one"}, 1, ""},
          {{"-G", "one"}, 1, ""},
          {{"-O", "mine"}, 0, ""},
          {{"-G", "mine"}, 0, ""},
      },
      nobody);
}

TEST_F(TestFiles, AccessAsRoot) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root";
  // The super-user reads and writes anything, but executes only what
  // someone may execute.
  check_cases(
      {
          {{"-r", "noperm"}, 0, ""},
          {{"-w", "noperm"}, 0, ""},
          {{"-x", "noperm"}, 1, ""},
          {{"-x", "exec"}, 0, ""},
          {{"-x", "one"}, 1, ""},
          {{"-r", "missing"}, 1, ""},
          {{"-w", "missing"}, 1, ""},
          {{"-x", "missing"}, 1, ""},
      },
      in_dir);
}

TEST_F(TestFiles, AccessAsUnprivilegedUser) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to run as another user";
  write_file(dir / "writeonly", "x", 0200);
  ASSERT_EQ(chown((dir / "writeonly").c_str(), 65534, 65534), 0);
  RunOptions nobody = in_dir;
  nobody.as_nobody = true;
  check_cases(
      {
          {{"-r", "one"}, 0, ""},
          {{"-w", "one"}, 1, ""},
          {{"-x", "one"}, 1, ""},
          {{"-r", "noperm"}, 1, ""},
          {{"-w", "noperm"}, 1, ""},
          {{"-x", "exec"}, 0, ""},
          {{"-r", "writeonly"}, 1, ""},
          {{"-w", "writeonly"}, 0, ""},
          {{"-x", "sub"}, 0, ""},
          {{"-w", "sub"}, 1, ""},
          {{"-w", "sticky"}, 0, ""},
      },
      nobody);
  // Under setpriv the program sees its path as argv[0], and a syntax error
  // names it so.
  RunResult r =
      run_program(program_path("test"), {"test", "x", "-a", "-r"}, nobody);
  EXPECT_EQ(r.status, 2) << r.command;
  EXPECT_EQ(r.err, copy_for_other_users(program_path("test")) +
                       ": missing argument after `-r'\n")
      << r.command;
}

TEST_F(TestFiles, ModificationTimes) {
  write_file(dir / "old", "");
  write_file(dir / "new", "");
  write_file(dir / "later", "");
  // old and new differ only in their nanoseconds; later has more seconds
  // and fewer nanoseconds than new.
  set_mtime(dir / "old", 1000000000, 100);
  set_mtime(dir / "new", 1000000000, 200);
  set_mtime(dir / "later", 1000000001, 0);
  ASSERT_EQ(symlink("old", (dir / "oldlink").c_str()), 0);
  check_cases(
      {
          {{"new", "-nt", "old"}, 0, ""},
          {{"old", "-nt", "new"}, 1, ""},
          {{"old", "-ot", "new"}, 0, ""},
          {{"new", "-ot", "old"}, 1, ""},
          {{"new", "-nt", "new"}, 1, ""},
          {{"new", "-ot", "new"}, 1, ""},
          {{"later", "-nt", "new"}, 0, ""},
          {{"new", "-ot", "later"}, 0, ""},
          {{"new", "-nt", "later"}, 1, ""},
          // A missing left file is never newer; against a missing right
          // file an existing one is.
          {{"missing", "-nt", "old"}, 1, ""},
          {{"old", "-nt", "missing"}, 0, ""},
          {{"missing", "-ot", "old"}, 0, ""},
          {{"old", "-ot", "missing"}, 1, ""},
          {{"missing", "-nt", "absent"}, 1, ""},
          {{"missing", "-ot", "absent"}, 1, ""},
          // The link is followed: its own time is the present.
          {{"oldlink", "-nt", "new"}, 1, ""},
          {{"oldlink", "-ot", "new"}, 0, ""},
          {{"!", "new", "-nt", "old"}, 1, ""},
      },
      in_dir);
}

TEST_F(TestFiles, SameFile) {
  check_cases(
      {
          {{"one", "-ef", "hard"}, 0, ""},
          {{"one", "-ef", "link"}, 0, ""},
          {{"link", "-ef", "hard"}, 0, ""},
          {{"one", "-ef", "one"}, 0, ""},
          {{"sub", "-ef", "dirlink"}, 0, ""},
          {{"one", "-ef", "empty"}, 1, ""},
          {{"one", "-ef", "missing"}, 1, ""},
          {{"missing", "-ef", "one"}, 1, ""},
          {{"missing", "-ef", "missing"}, 1, ""},
          {{"dangling", "-ef", "dangling"}, 1, ""},
      },
      in_dir);
}

TEST(TestSameFile, EqualInodesOnDifferentDevices) {
  // The roots of several kernel file systems share an inode number.
  const char *candidates[] = {"/proc",    "/sys", "/dev", "/dev/pts",
                              "/dev/shm", "/run", "/"};
  std::string first, second;
  for (const char *a : candidates)
    for (const char *b : candidates) {
      struct stat sa, sb;
      if (first.empty() && stat(a, &sa) == 0 && stat(b, &sb) == 0 &&
          sa.st_ino == sb.st_ino && sa.st_dev != sb.st_dev) {
        first = a;
        second = b;
      }
    }
  if (first.empty())
    GTEST_SKIP() << "no two file systems here share a root inode number";
  check_cases({
      {{first, "-ef", second}, 1, ""},
      {{first, "-ef", first}, 0, ""},
  });
}

TEST(TestDiagnostics, NameArgv0AsInvoked) {
  struct {
    const char *argv0;
    std::vector<std::string> words;
    const char *err;
  } cases[] = {
      {"./bin/test", {"a", "b"}, "./bin/test: missing argument after `b'\n"},
      {"/usr/local/bin/test",
       {"-q", "x"},
       "/usr/local/bin/test: -q: unary operator expected\n"},
      // The name recorded at start-up drops the build-tree directory; a
      // syntax error does not.
      {"x/.libs/lt-test",
       {"a", "b", "c"},
       "x/.libs/lt-test: b: binary operator expected\n"},
      {"[", {"x", "]"}, "[: missing argument after `]'\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {c.argv0};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    RunResult r = run_program(program_path("test"), argv);
    EXPECT_EQ(r.status, 2) << r.command;
    EXPECT_EQ(r.err, c.err) << r.command;
  }
}

TEST(TestDiagnostics, QuotesWordsThatNeedIt) {
  check_cases({
      {{"a", "=", "a", "tab\there"}, 2, "test: extra argument `tab\\there'\n"},
      {{"a", "\x01"}, 2, "test: missing argument after `\\001'\n"},
      {{"a", ""}, 2, "test: missing argument after `'\n"},
      // Words before a colon stand as given.
      {{"-\x01", "x"}, 2, "test: -\x01: unary operator expected\n"},
      {{"a", "it's", "c"}, 2, "test: it's: binary operator expected\n"},
  });
}

TEST(TestClosers, StandardStreams) {
  RunOptions closed_out;
  closed_out.out = STREAM_CLOSED;
  check_cases(
      {
          {{"x"}, 0, ""},
          {{""}, 1, ""},
          {{"a", "b"}, 2, "test: missing argument after `b'\n"},
      },
      closed_out);
  RunOptions full_out;
  full_out.out = STREAM_DEV_FULL;
  check_cases({{{"x"}, 0, ""}, {{""}, 1, ""}}, full_out);
  // With standard error closed the message is lost, but the status stays.
  RunOptions closed_err;
  closed_err.err = STREAM_CLOSED;
  check_cases({{{"x"}, 0, ""}, {{"a", "b"}, 2, ""}}, closed_err);
}
