#include "test-eval.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "checked-alloc.h"
#include "quote.h"
#include "translate.h"

// The state of one evaluation: the words and the one cursor over them.
struct TestEval {
  // The words as given to main; args[0] is the invocation name and
  // args[arg_count] is null.
  char **args;
  int arg_count;
  // The environment as main received it; its strings lie at the top of
  // the main stack, above the words.
  char **env;
  // Index of the next word to read; it only moves forward.
  int cursor;
  // The lowest frame address the recursion for parentheses may reach,
  // STACK_RESERVE above the lowest address the stack in use can have; 0
  // until the first parenthesis measures the main stack.
  uintptr_t stack_floor;
};

// Room for the 20 digits of the largest unsigned 64-bit number and a NUL.
enum { DECIMAL_BUFFER_SIZE = 21 };

static bool evaluate_by_count(TestEval *ev, int n);

static bool word_is(const char *word, const char *text) {
  return strcmp(word, text) == 0;
}

enum : uintptr_t {
  // Kept free below the deepest parenthesis for what a primary or a
  // diagnostic calls: writing to the unbuffered standard error alone puts
  // a buffer of 8 KiB on the stack.
  STACK_RESERVE = 32 * 1024,
  // A thread's stack for the evaluation: its pages are only taken as the
  // nesting reaches them.
  OWN_STACK_SIZE = 1024 * 1024,
  // With less room than this left on the main stack at the first
  // parenthesis, the nested evaluation runs on a stack of its own, where
  // it can nest deeper.
  MAIN_STACK_MINIMUM = OWN_STACK_SIZE,
  // Assumed when the stack limit is unlimited or unknown.
  USUAL_STACK_LIMIT = 8 * 1024 * 1024,
};

// The lowest address the main stack can grow down to.  The stack limit
// counts from the top of the stack, above the words, the environment and
// the program's file name, which the kernel accepts up to 128 KiB of
// whatever the limit is.  The top is taken as far above the last string of
// the environment as the longest file name reaches, which errs on the safe
// side.
static uintptr_t lowest_main_stack_address(const TestEval *ev, uintptr_t here) {
  const char *last = ev->args[ev->arg_count - 1];
  for (char **e = ev->env; *e != nullptr; e++)
    if (reinterpret_cast<uintptr_t>(*e) > reinterpret_cast<uintptr_t>(last))
      last = *e;
  uintptr_t top = reinterpret_cast<uintptr_t>(last);
  if (top > here)
    top += strlen(last) + 1 + PATH_MAX + sizeof(char *);
  else
    top = here; // the strings are not on this stack
  uintptr_t limit = USUAL_STACK_LIMIT;
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = rl.rlim_cur;
  return top > limit ? top - limit : 0;
}

// A stack of OWN_STACK_SIZE bytes for a thread; the stack limit does not
// bound it.
static void *map_own_stack() {
  void *stack = mmap(nullptr, OWN_STACK_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED)
    report_memory_exhausted(); // ENOMEM, or EAGAIN from a memory limit
  return stack;
}

// Runs WORK(DATA) on a thread on STACK and waits for it.
static void run_on_stack(void *stack, void *(*work)(void *), void *data) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstack(&attr, stack, OWN_STACK_SIZE) != 0)
    abort(); // fail only for a stack below the least a thread needs
  int created = pthread_create(&thread, &attr, work, data);
  (void)pthread_attr_destroy(&attr);
  if (created != 0)
    report_memory_exhausted(); // EAGAIN: no memory for another thread
  if (pthread_join(thread, nullptr) != 0)
    abort(); // fails only for a thread that cannot be joined
}

// Whether a diagnostic is about to be written on a main stack too short for
// it.  Only measured before the first parenthesis, which keeps the room at
// least STACK_RESERVE from then on.
static bool main_stack_short(const TestEval *ev) {
  if (ev->stack_floor != 0)
    return false;
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t lowest = lowest_main_stack_address(ev, here);
  return here < lowest || here - lowest < STACK_RESERVE;
}

// A syntax error's diagnostic, handed over to where it is written.
struct SyntaxError {
  const char *name; // args[0]
  const char *format;
  va_list *words;
};

[[noreturn]] static void *write_syntax_error(void *data) {
  SyntaxError *report = static_cast<SyntaxError *>(data);
  fputs(report->name, stderr);
  fputs(": ", stderr);
  vfprintf(stderr, report->format, *report->words);
  putc('\n', stderr);
  fflush(stderr);
  exit(2);
}

// Writes args[0] exactly as invoked, ": ", the message and a newline, and
// exits with 2.  Not through error(): a syntax error names the command the
// way the user typed it, not the name recorded at start-up.
[[noreturn]] static void report_syntax_error(const TestEval *ev,
                                             const char *format, ...)
    __attribute__((format(printf, 2, 3)));

static void report_syntax_error(const TestEval *ev, const char *format, ...) {
  va_list words;
  va_start(words, format);
  SyntaxError report = {ev->args[0], format, &words};
  // Writing to the unbuffered standard error takes some KiB of stack; the
  // thread reads the words from this frame, which waits for it.
  if (main_stack_short(ev))
    run_on_stack(map_own_stack(), write_syntax_error, &report);
  write_syntax_error(&report);
}

// Always names the last word of the command line, whatever was expected.
[[noreturn]] static void report_missing_argument(TestEval *ev) {
  report_syntax_error(ev, _("missing argument after %s"),
                      quote_name(ev->args[ev->arg_count - 1]));
}

static void step_cursor(TestEval *ev, bool check_end) {
  ev->cursor++;
  if (check_end && ev->cursor >= ev->arg_count)
    report_missing_argument(ev);
}

// Moves past a unary operator and its operand, which is then
// args[cursor - 1].
static void step_past_operand(TestEval *ev) {
  step_cursor(ev, true);
  ev->cursor++;
}

static bool is_binary_op(const char *word) {
  static const char *const operators[] = {"=",   "==",  "!=",  "-nt",
                                          "-ot", "-ef", "-eq", "-ne",
                                          "-lt", "-le", "-gt", "-ge"};
  for (const char *op : operators)
    if (word_is(word, op))
      return true;
  return false;
}

// Scanned here rather than by strchr, which a plain "-n x" would otherwise
// be the one to bind at start-up.
static bool is_unary_op_letter(char c) {
  for (const char *p = "abcdefghknoprstuwxzGLNOS"; *p != '\0'; p++)
    if (*p == c)
      return true;
  return false;
}

// True for a word of exactly two bytes, "-" and one more.
static bool is_dash_letter(const char *word) {
  return word[0] == '-' && word[1] != '\0' && word[2] == '\0';
}

// Validates WORD as an integer and returns its integer text: leading blanks
// and a "+" dropped, a "-" kept, trailing blanks kept.  A word that is not an
// integer is a syntax error.
static const char *check_integer(TestEval *ev, const char *word) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(word);
  while (isblank(*p))
    p++;
  const unsigned char *start;
  if (*p == '+') {
    start = ++p; // a "+" is dropped
  } else {
    start = p;
    if (*p == '-')
      p++; // a "-" is kept
  }
  // ASCII digits only: isdigit might accept more in some locales.
  if (*p >= '0' && *p <= '9') {
    while (*p >= '0' && *p <= '9')
      p++;
    while (isblank(*p))
      p++;
    if (*p == '\0')
      return reinterpret_cast<const char *>(start);
  }
  report_syntax_error(ev, _("invalid integer %s"), quote_name(word));
}

// Writes the decimal text of N at the end of BUFFER and returns its start.
static const char *length_as_decimal(uint64_t n,
                                     char (&buffer)[DECIMAL_BUFFER_SIZE]) {
  char *p = buffer + DECIMAL_BUFFER_SIZE - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return p;
}

static bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

static const char *skip_zeros(const char *p) {
  while (*p == '0')
    p++;
  return p;
}

// Compares the magnitudes X and Y (no sign, no leading zeros); each ends at
// its first byte that is not a digit.
static int compare_magnitudes(const char *x, const char *y) {
  while (*x == *y) {
    if (!is_ascii_digit(*x))
      return 0;
    x++;
    y++;
  }
  size_t dx = 0, dy = 0;
  while (is_ascii_digit(x[dx]))
    dx++;
  while (is_ascii_digit(y[dy]))
    dy++;
  if (dx != dy)
    return dx > dy ? 1 : -1;
  if (dx == 0)
    return 0; // both ended; only their terminators differ
  return static_cast<unsigned char>(*x) - static_cast<unsigned char>(*y);
}

// Negative, 0 or positive as the integer text A is less than, equal to or
// greater than B.  Works on the digits, so any length compares exactly.
static int compare_decimal_strings(const char *a, const char *b) {
  bool a_negative = *a == '-';
  bool b_negative = *b == '-';
  const char *ma = skip_zeros(a + a_negative);
  const char *mb = skip_zeros(b + b_negative);
  bool a_zero = !is_ascii_digit(*ma);
  bool b_zero = !is_ascii_digit(*mb);
  if (!a_negative && !b_negative)
    return compare_magnitudes(ma, mb);
  if (a_negative && !b_negative)
    return a_zero && b_zero ? 0 : -1; // "-0" equals "0"
  if (!a_negative && b_negative)
    return a_zero && b_zero ? 0 : 1;
  return compare_magnitudes(mb, ma);
}

// Stores the modification time of NAME, links followed; false when it
// cannot be had (OUT is then unchanged).
[[nodiscard]] static bool fetch_mtime(const char *name, struct timespec *out) {
  struct stat st;
  if (stat(name, &st) != 0)
    return false; // a missing or unreachable file only makes the test false
  *out = st.st_mtim;
  return true;
}

static int compare_times(const struct timespec &a, const struct timespec &b) {
  if (a.tv_sec != b.tv_sec)
    return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec)
    return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// The unary primary at cursor: a word "-" followed by an accepted letter.
// Long for a reason: one case per letter, a table that reads best whole.
static bool eval_unary(TestEval *ev) {
  char letter = ev->args[ev->cursor][1];
  // These letters name no test of their own; they stay unconsumed so that
  // what follows is judged as the rest of the expression.
  if (letter == 'N' || letter == 'o')
    return false;
  step_past_operand(ev);
  const char *operand = ev->args[ev->cursor - 1];
  struct stat st;
  switch (letter) {
  case 'a':
  case 'e':
    return stat(operand, &st) == 0;
  case 'b':
    return stat(operand, &st) == 0 && S_ISBLK(st.st_mode);
  case 'c':
    return stat(operand, &st) == 0 && S_ISCHR(st.st_mode);
  case 'd':
    return stat(operand, &st) == 0 && S_ISDIR(st.st_mode);
  case 'f':
    return stat(operand, &st) == 0 && S_ISREG(st.st_mode);
  case 'p':
    return stat(operand, &st) == 0 && S_ISFIFO(st.st_mode);
  case 'S':
    return stat(operand, &st) == 0 && S_ISSOCK(st.st_mode);
  case 'h':
  case 'L':
    return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
  case 'g':
    return stat(operand, &st) == 0 && (st.st_mode & S_ISGID) != 0;
  case 'u':
    return stat(operand, &st) == 0 && (st.st_mode & S_ISUID) != 0;
  case 'k':
    return stat(operand, &st) == 0 && (st.st_mode & S_ISVTX) != 0;
  case 'G':
    return stat(operand, &st) == 0 && st.st_gid == getegid();
  case 'O':
    return stat(operand, &st) == 0 && st.st_uid == geteuid();
  case 'r':
    return euidaccess(operand, R_OK) == 0;
  case 'w':
    return euidaccess(operand, W_OK) == 0;
  case 'x':
    return euidaccess(operand, X_OK) == 0;
  case 's':
    return stat(operand, &st) == 0 && st.st_size > 0;
  case 'n':
    return operand[0] != '\0';
  case 'z':
    return operand[0] == '\0';
  case 't': {
    const char *number = check_integer(ev, operand);
    errno = 0;
    long fd = strtol(number, nullptr, 10);
    // ERANGE: more digits than a long holds, certainly no descriptor.
    if (errno == ERANGE || fd < 0 || fd > INT_MAX)
      return false;
    return isatty(static_cast<int>(fd)) != 0;
  }
  }
  abort(); // every letter accepted by is_unary_op_letter is handled above
}

// -ef: whether LEFT and RIGHT name one file, links followed; ANY_LENGTH
// (an operand given as -l) is a syntax error, which ends the program.
static bool eval_same_file(TestEval *ev, const char *left, const char *right,
                           bool any_length) {
  if (any_length)
    // TRANSLATORS: -ef and -l are operator words, kept as they are.
    report_syntax_error(ev, _("-ef does not accept -l"));
  struct stat left_st, right_st;
  return stat(left, &left_st) == 0 && stat(right, &right_st) == 0 &&
         left_st.st_dev == right_st.st_dev && left_st.st_ino == right_st.st_ino;
}

// -nt (NEWER) or -ot: the comparison of the two modification times; ANY_LENGTH
// (an operand given as -l) is a syntax error, which ends the program.
static bool eval_time_order(TestEval *ev, const char *left, const char *right,
                            bool newer, bool any_length) {
  if (any_length)
    // TRANSLATORS: -nt, -ot and -l are operator words, kept as they are.
    report_syntax_error(ev, newer ? _("-nt does not accept -l")
                                  : _("-ot does not accept -l"));
  // Both times are fetched, left first, whatever the outcome.
  struct timespec left_time, right_time;
  bool have_left = fetch_mtime(left, &left_time);
  bool have_right = fetch_mtime(right, &right_time);
  if (newer)
    return have_left &&
           (!have_right || compare_times(left_time, right_time) > 0);
  return have_right && (!have_left || compare_times(left_time, right_time) < 0);
}

// The integer comparison OP of LEFT and RIGHT, each taken as its length when
// flagged so; a word that is no integer ends the program.
static bool eval_integer_order(TestEval *ev, const char *op, const char *left,
                               bool left_is_length, const char *right,
                               bool right_is_length) {
  // The left operand is validated first.
  char left_buffer[DECIMAL_BUFFER_SIZE], right_buffer[DECIMAL_BUFFER_SIZE];
  const char *left_text = left_is_length
                              ? length_as_decimal(strlen(left), left_buffer)
                              : check_integer(ev, left);
  const char *right_text = right_is_length
                               ? length_as_decimal(strlen(right), right_buffer)
                               : check_integer(ev, right);
  int c = compare_decimal_strings(left_text, right_text);
  if (word_is(op, "-eq"))
    return c == 0;
  if (word_is(op, "-ne"))
    return c != 0;
  if (word_is(op, "-lt"))
    return c < 0;
  if (word_is(op, "-le"))
    return c <= 0;
  if (word_is(op, "-gt"))
    return c > 0;
  if (word_is(op, "-ge"))
    return c >= 0;
  abort(); // is_binary_op admits no other operator
}

// The binary primary whose operator is args[cursor + 1], or with
// LEFT_IS_LENGTH whose words are "-l", a string, the operator and the right
// operand.
static bool eval_binary(TestEval *ev, bool left_is_length) {
  if (left_is_length)
    step_cursor(ev, false);
  int p = ev->cursor + 1;
  const char *op = ev->args[p];
  const char *left = ev->args[p - 1];
  const char *right = ev->args[p + 1];
  bool right_is_length = false;
  if (p < ev->arg_count - 2 && word_is(ev->args[p + 1], "-l")) {
    right_is_length = true;
    step_cursor(ev, false);
    right = ev->args[p + 2];
  }
  ev->cursor += 3;

  if (word_is(op, "=") || word_is(op, "=="))
    return strcmp(left, right) == 0;
  if (word_is(op, "!="))
    return strcmp(left, right) != 0;
  bool any_length = left_is_length || right_is_length;
  if (word_is(op, "-ef"))
    return eval_same_file(ev, left, right, any_length);
  if (word_is(op, "-nt") || word_is(op, "-ot"))
    return eval_time_order(ev, left, right, op[1] == 'n', any_length);
  return eval_integer_order(ev, op, left, left_is_length, right,
                            right_is_length);
}

// The words inside a parenthesis, handed over to a thread.
struct NestedRun {
  TestEval *ev;
  int n;
  bool value;
};

static void *evaluate_nested_on_own_stack(void *data) {
  NestedRun *run = static_cast<NestedRun *>(data);
  run->value = evaluate_by_count(run->ev, run->n);
  return nullptr;
}

// Evaluates the N words inside a parenthesis.  Every open parenthesis
// recurses, and a command line of many "(" words would run off the end of
// the stack: the first one measures the room left, and from then on
// running out is reported like any other exhaustion of memory, while the
// stack still holds the diagnostic.  When the stack limit leaves the main
// stack too little room beyond the words, the nested words are evaluated
// on a thread's stack.
static bool evaluate_nested(TestEval *ev, int n) {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (ev->stack_floor == 0) {
    uintptr_t lowest = lowest_main_stack_address(ev, here);
    if (here < lowest || here - lowest < MAIN_STACK_MINIMUM) {
      void *stack = map_own_stack();
      ev->stack_floor = reinterpret_cast<uintptr_t>(stack) + STACK_RESERVE;
      NestedRun run = {ev, n, false};
      run_on_stack(stack, evaluate_nested_on_own_stack, &run);
      (void)munmap(stack, OWN_STACK_SIZE); // fails only for a bad range
      ev->stack_floor = 0; // back on the main stack, still unmeasured
      return run.value;
    }
    ev->stack_floor = lowest + STACK_RESERVE;
  }
  if (here < ev->stack_floor)
    report_memory_exhausted();
  return evaluate_by_count(ev, n);
}

// Any number of "!", then a parenthesised expression, a binary or unary
// primary, or a single word.
static bool parse_primary(TestEval *ev) {
  if (ev->cursor >= ev->arg_count)
    report_missing_argument(ev);
  bool negate = false;
  while (word_is(ev->args[ev->cursor], "!")) {
    step_cursor(ev, true);
    negate = !negate;
  }
  const char *w = ev->args[ev->cursor];
  int r = ev->arg_count - ev->cursor;
  bool value;
  if (word_is(w, "(")) {
    step_cursor(ev, true);
    // The inner expression ends at the first ")" among the next four words;
    // the word at cursor itself is never the closing one.
    int n = ev->arg_count - ev->cursor;
    for (int i = 1; i <= 4 && ev->cursor + i < ev->arg_count; i++) {
      if (word_is(ev->args[ev->cursor + i], ")")) {
        n = i;
        break;
      }
    }
    value = evaluate_nested(ev, n);
    if (ev->cursor >= ev->arg_count)
      report_syntax_error(ev, _("')' expected"));
    if (!word_is(ev->args[ev->cursor], ")"))
      // TRANSLATORS: %s is the word found where the closing parenthesis
      // should have been.
      report_syntax_error(ev, _("')' expected, found %s"),
                          ev->args[ev->cursor]);
    step_cursor(ev, false);
  } else if (r >= 4 && word_is(w, "-l") &&
             is_binary_op(ev->args[ev->cursor + 2])) {
    value = eval_binary(ev, true);
  } else if (r >= 3 && is_binary_op(ev->args[ev->cursor + 1])) {
    value = eval_binary(ev, false);
  } else if (is_dash_letter(w)) {
    if (!is_unary_op_letter(w[1]))
      report_syntax_error(ev, _("%s: unary operator expected"), w);
    value = eval_unary(ev);
  } else {
    value = w[0] != '\0';
    step_cursor(ev, false);
  }
  return negate ? !value : value;
}

// Primaries joined by "-a".  Every primary is evaluated, even once the
// result is decided, so that each syntax error is found.
static bool parse_and(TestEval *ev) {
  bool value = true;
  for (;;) {
    bool primary = parse_primary(ev);
    value = value && primary;
    if (ev->cursor >= ev->arg_count || !word_is(ev->args[ev->cursor], "-a"))
      return value;
    step_cursor(ev, false);
  }
}

// And-groups joined by "-o", all of them evaluated.
static bool parse_or(TestEval *ev) {
  bool result = false;
  for (;;) {
    bool group = parse_and(ev);
    result = result || group;
    if (ev->cursor >= ev->arg_count || !word_is(ev->args[ev->cursor], "-o"))
      return result;
    step_cursor(ev, false);
  }
}

static bool eval_two_words(TestEval *ev) {
  const char *w = ev->args[ev->cursor];
  if (word_is(w, "!")) {
    step_cursor(ev, false);
    bool value = ev->args[ev->cursor][0] == '\0';
    ev->cursor++;
    return value;
  }
  if (is_dash_letter(w)) {
    if (!is_unary_op_letter(w[1]))
      report_syntax_error(ev, _("%s: unary operator expected"), w);
    return eval_unary(ev);
  }
  report_missing_argument(ev);
}

static bool eval_three_words(TestEval *ev) {
  // A binary operator in the middle wins over everything else: "! = x"
  // compares the word "!" with "x".
  if (is_binary_op(ev->args[ev->cursor + 1]))
    return eval_binary(ev, false);
  if (word_is(ev->args[ev->cursor], "!")) {
    step_cursor(ev, true);
    return !eval_two_words(ev);
  }
  if (word_is(ev->args[ev->cursor], "(") &&
      word_is(ev->args[ev->cursor + 2], ")")) {
    step_cursor(ev, false);
    bool value = ev->args[ev->cursor][0] != '\0';
    ev->cursor++;
    step_cursor(ev, false);
    return value;
  }
  if (word_is(ev->args[ev->cursor + 1], "-a") ||
      word_is(ev->args[ev->cursor + 1], "-o"))
    return parse_or(ev);
  report_syntax_error(ev, _("%s: binary operator expected"),
                      ev->args[ev->cursor + 1]);
}

// Evaluates the N words from cursor (N >= 1; they all exist).  Short
// expressions follow fixed rules by their length, so that an operand that
// looks like an operator is still taken as an operand.
static bool evaluate_by_count(TestEval *ev, int n) {
  switch (n) {
  case 1: {
    bool value = ev->args[ev->cursor][0] != '\0';
    ev->cursor++;
    return value;
  }
  case 2:
    return eval_two_words(ev);
  case 3:
    return eval_three_words(ev);
  case 4:
    if (word_is(ev->args[ev->cursor], "!")) {
      step_cursor(ev, true);
      return !eval_three_words(ev);
    }
    if (word_is(ev->args[ev->cursor], "(") &&
        word_is(ev->args[ev->cursor + 3], ")")) {
      step_cursor(ev, false);
      bool value = eval_two_words(ev);
      step_cursor(ev, false);
      return value;
    }
    break;
  }
  if (ev->cursor >= ev->arg_count)
    report_missing_argument(ev);
  return parse_or(ev);
}

// Evaluates the words of EV and returns the exit status of main.
static int evaluate_words(TestEval *ev) {
  if (ev->arg_count < 2)
    return EXIT_FAILURE; // an empty expression is false
  bool value = evaluate_by_count(ev, ev->arg_count - 1);
  if (ev->cursor == ev->arg_count)
    return value ? EXIT_SUCCESS : EXIT_FAILURE;
  report_syntax_error(ev, _("extra argument %s"),
                      quote_name(ev->args[ev->cursor]));
}

int test_eval_run(int argc, char **argv, char **envp) {
  TestEval ev = {argv, argc, envp, 1, 0};
  return evaluate_words(&ev);
}
