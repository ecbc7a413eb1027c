#include "test-eval.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child-output.h"
#include "frame.h"

namespace {

struct GrammarCase {
  std::vector<std::string> words; // after argv[0], which is "test"
  int status;                     // 0 true, 1 false, 2 a syntax error
  const char *err;                // standard error, byte for byte
};

// Evaluates WORDS in a child, since a syntax error exits, with the status
// of fatal errors that test's main sets.  With STACK_ROOM, the stack limit
// leaves the child only that much more stack than it uses already.
ChildOutput evaluate(const std::vector<std::string> &words,
                     size_t stack_room = 0) {
  std::vector<std::string> storage = {"test"};
  storage.insert(storage.end(), words.begin(), words.end());
  return run_in_child([&] {
    std::vector<char *> argv;
    for (std::string &w : storage)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    if (stack_room != 0) {
      // The stack's top lies just above the program's file name.
      uintptr_t top = getauxval(AT_EXECFN);
      uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      struct rlimit rl;
      ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);
      rl.rlim_cur = top - here + stack_room;
      ASSERT_EQ(setrlimit(RLIMIT_STACK, &rl), 0);
    }
    exit_failure_status = 2;
    // The environment's strings lie on this process's stack, as a
    // program's do.
    int status =
        test_eval_run(static_cast<int>(storage.size()), argv.data(), environ);
    fflush(stderr);
    _exit(status);
  });
}

std::string shown(const std::vector<std::string> &words) {
  std::string line = "test";
  for (const std::string &w : words)
    line += " '" + w + "'";
  return line;
}

void check_cases(const std::vector<GrammarCase> &cases) {
  for (const GrammarCase &c : cases) {
    ChildOutput r = evaluate(c.words);
    EXPECT_EQ(r.status, c.status) << shown(c.words);
    EXPECT_EQ(r.err, c.err) << shown(c.words);
    EXPECT_EQ(r.out, "") << shown(c.words);
  }
}

// DEPTH parentheses around five words, past what the lookahead of each
// parenthesis sees.
std::vector<std::string> nested(int depth, const char *last = "z") {
  std::vector<std::string> words(depth, "(");
  words.insert(words.end(), {"x", "-a", "y", "-a", last});
  words.insert(words.end(), depth, ")");
  return words;
}

} // namespace

TEST(TestEvalGrammar, ShortExpressionsByWordCount) {
  check_cases({
      {{}, 1, ""},
      {{"-n"}, 0, ""},
      {{""}, 1, ""},
      {{"!", ""}, 0, ""},
      {{"!", "-n"}, 1, ""},
      {{"-z", ""}, 0, ""},
      {{"-q", "x"}, 2, "test: -q: unary operator expected\n"},
      {{"a", "b"}, 2, "test: missing argument after `b'\n"},
      {{"!", "=", "x"}, 1, ""}, // the operator in the middle comes first
      {{"(", ")", ")"}, 0, ""},
      {{"!", "!", "x"}, 0, ""},
      {{"a", "b", "c"}, 2, "test: b: binary operator expected\n"},
      {{"!", "a", "=", "a"}, 1, ""},
      {{"(", "-z", "x", ")"}, 1, ""},
      {{"(", "x", "y", ")"}, 2, "test: missing argument after `)'\n"},
      {{"-l", "x", "=", "x"}, 0, ""},
  });
}

TEST(TestEvalGrammar, OperatorsAndParentheses) {
  check_cases({
      {{"x", "-o", "y", "-a", ""}, 0, ""}, // -a binds tighter
      {{"", "-a", "x", "-o", "y"}, 0, ""},
      {{"!", "x", "-o", "!", "y"}, 1, ""},
      {{"(", "x", ")", "-a", "(", "", ")"}, 1, ""},
      {{"(", "x", "-a", "y", "-a", "z", ")"}, 0, ""},
      {{"(", "a", "-a", "b"}, 2, "test: ')' expected\n"},
      {{"(", "a", "-a", "b", "c"}, 2, "test: ')' expected, found c\n"},
      {{"a", "-a", "b", "-a", "c", "d"}, 2, "test: extra argument `d'\n"},
      {{"x", "-a", "y", "-o"}, 2, "test: missing argument after `-o'\n"},
      {{"-N", "x"}, 2, "test: extra argument `-N'\n"},
      // Every primary is evaluated, so a later fault is still found.
      {{"x", "-o", "1", "-eq", "a"}, 2, "test: invalid integer `a'\n"},
      {{"", "-a", "-l", "x", "-nt", "y"}, 2, "test: -nt does not accept -l\n"},
      {nested(300), 0, ""},
      {nested(300, ""), 1, ""},
  });
}

TEST(TestEvalGrammar, NestingPastTheStackIsMemoryExhausted) {
  // Under the default limit the guard stops the recursion long before the
  // stack ends.
  ChildOutput deep = evaluate(nested(200000));
  EXPECT_EQ(deep.status, 2);
  EXPECT_EQ(deep.err, "prog: memory exhausted\n");
}

TEST(TestEvalGrammar, LittleStackLeftRunsOnAStackOfItsOwn) {
  // A limit that leaves this process only a little more stack than it
  // already uses: the evaluation still answers, and nesting that does not
  // fit ends as an exhaustion of memory.
  const GrammarCase cases[] = {
      {nested(100), 0, ""},
      {nested(100, ""), 1, ""},
      {{"(", "a", "-a", "b", "c"}, 2, "test: ')' expected, found c\n"},
      {nested(100000), 2, "prog: memory exhausted\n"},
  };
  for (const GrammarCase &c : cases) {
    ChildOutput r = evaluate(c.words, 40 * 1024);
    EXPECT_EQ(r.status, c.status) << c.words.size() << " words";
    EXPECT_EQ(r.err, c.err) << c.words.size() << " words";
  }
}
