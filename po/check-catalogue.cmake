# cmake -DMSGCMP=PROGRAM -DMODE=template|translation -DKEPT=FILE
#       -DFRESH=FILE -DNAME=TEXT -DFIX=TEXT -P check-catalogue.cmake
#
# Compares a file kept in the tree, KEPT (the template or a language's
# catalogue, named NAME in messages), with the template FRESH extracted
# from the sources, through msgcmp: in mode template every message of FRESH
# must be in KEPT; in mode translation every one must be translated there,
# and none fuzzy.  msgcmp names each gap with its place; on a gap this also
# says what to run, FIX.
cmake_minimum_required(VERSION 3.25)
set(options --no-fuzzy-matching)
if(MODE STREQUAL "template")
  list(APPEND options --use-untranslated)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
                        ${MSGCMP} ${options} ${KEPT} ${FRESH}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  if(MODE STREQUAL "template")
    message(FATAL_ERROR "${NAME} lacks messages of the sources: ${FIX}")
  endif()
  message(FATAL_ERROR "${NAME} leaves messages of the sources untranslated "
                      "or fuzzy: ${FIX}")
endif()
