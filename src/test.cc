// test: evaluates the conditional expression formed by its words and answers
// through the exit status alone: 0 true, 1 false, 2 a malformed expression.

#include "frame.h"
#include "test-eval.h"

int main(int argc, char **argv, char **envp) {
  start_program(argv[0], 2, flush_and_close_stdout);
  return test_eval_run(argc, argv, envp);
}
