# Steps shared by the test scripts run with `cmake -P`: FAIL_CONTEXT names
# the script in its messages.

# Ends the script with the joined arguments as its message.
function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${FAIL_CONTEXT}: ${text}")
endfunction()

# Runs the command of the arguments; a non-zero status fails the script with
# its output, else its standard output is left in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    fail("`${command}` failed (${status}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
