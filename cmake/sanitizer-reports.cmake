# Where the sanitizer build's reports go, and the tests that look at them.
#
# Every test of a sanitizer build runs with ASAN_OPTIONS and UBSAN_OPTIONS
# whose log_path points into FENWOOD_SANITIZER_REPORT_DIR, so that a report
# is written to a file there whatever the program did with its standard
# error (the tests close it and compare it byte for byte), and passes the
# variables on to the programs it starts.  The test sanitizer_reports_clear,
# a setup of the fixture test_ground that every test requires, empties the
# directory before the others run; sanitizer_reports, its cleanup, after
# them all, fails with every report found there.  Other builds set nothing.

set(FENWOOD_SANITIZER_REPORT_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
set(FENWOOD_SANITIZER_ENV "")
if(FENWOOD_SANITIZE)
  set(FENWOOD_SANITIZER_ENV
      "ASAN_OPTIONS=log_path=${FENWOOD_SANITIZER_REPORT_DIR}/asan"
      "UBSAN_OPTIONS=log_path=${FENWOOD_SANITIZER_REPORT_DIR}/ubsan")
  foreach(mode clear check)
    set(name sanitizer_reports_${mode})
    if(mode STREQUAL "check")
      set(name sanitizer_reports)
    endif()
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DDIR=${FENWOOD_SANITIZER_REPORT_DIR}
              -P ${CMAKE_CURRENT_LIST_DIR}/sanitizer-reports-check.cmake)
  endforeach()
  set_tests_properties(sanitizer_reports_clear PROPERTIES
                       FIXTURES_SETUP test_ground)
  set_tests_properties(sanitizer_reports PROPERTIES
                       FIXTURES_CLEANUP test_ground)
endif()

# Runs the tests of the GoogleTest program TARGET (and its listing of them)
# with the sanitizers' variables; ASAN_EXTRA (NAME=VALUE: ...) adds options
# of the address checker.  A launcher rather than the ENVIRONMENT property,
# which the discovered tests cannot be given with two variables.
function(fenwood_sanitizer_launcher target asan_extra)
  if(FENWOOD_SANITIZE)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env
      "ASAN_OPTIONS=${asan_extra}log_path=${FENWOOD_SANITIZER_REPORT_DIR}/asan"
      "UBSAN_OPTIONS=log_path=${FENWOOD_SANITIZER_REPORT_DIR}/ubsan")
  endif()
endfunction()

# The tests named, run by ctest as scripts, get the variables directly.
function(fenwood_sanitizer_tests)
  if(FENWOOD_SANITIZE)
    set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT "${FENWOOD_SANITIZER_ENV}")
  endif()
endfunction()
