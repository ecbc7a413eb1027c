# The sanitizer build's reports (see sanitizer-reports.cmake), run by ctest
# as `cmake -DMODE=clear|check -DDIR=... -P sanitizer-reports-check.cmake`.
# clear: DIR is made empty.  check: fails with the text of every report in
# DIR, one for each process that met a fault (the notes of refused
# allocations the unit tests provoke are not reports).
cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  return()
endif()
file(GLOB files LIST_DIRECTORIES false "${DIR}/*")
# The unit tests ask for impossible sizes on purpose, with
# allocator_may_return_null=1; the address checker notes each such refusal,
# which is no finding.
set(refusal "==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n")
set(reports "")
set(text "")
foreach(file IN LISTS files)
  file(READ "${file}" body)
  string(REGEX REPLACE "${refusal}" "" finding "${body}")
  if(NOT finding STREQUAL "")
    list(APPEND reports "${file}")
    string(APPEND text "---- ${file}\n${body}\n")
  endif()
endforeach()
if(NOT reports)
  message("no sanitizer reports in ${DIR}")
  return()
endif()
list(LENGTH reports count)
message(FATAL_ERROR "${count} sanitizer reports in ${DIR}:\n${text}")
