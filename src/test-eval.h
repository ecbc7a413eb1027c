// test-eval: the conditional expression of test's words, evaluated left to
// right with one forward-only cursor: its grammar, primaries and syntax
// errors.
#pragma once

// Evaluates the expression formed by ARGV[1] to ARGV[ARGC - 1] (ARGV[0] is
// the name a syntax error is reported under) and returns 0 when it is true,
// 1 when it is false or empty.  A malformed expression is reported on
// standard error and exits with 2; running out of memory or stack exits
// through report_memory_exhausted.  ENVP is the environment main received,
// from which the room left on the stack is measured.
int test_eval_run(int argc, char **argv, char **envp);
