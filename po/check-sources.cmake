# cmake -DSOURCE_DIR=DIR -DXGETTEXT=PROGRAM -DOPTIONS=LIST -P check-sources.cmake
#
# Fails when a source under DIR/lib or DIR/src (not a test) has texts marked
# for translation, as xgettext with OPTIONS finds them, but is not listed in
# DIR/po/POTFILES: the template is extracted from the listed files only.
# Names every such source.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${SOURCE_DIR}/po/POTFILES" listed REGEX "^[^#]")
file(GLOB sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/lib/*.cc" "${SOURCE_DIR}/lib/*.h"
     "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/src/*.h")
list(SORT sources)
set(unlisted 0)
foreach(source IN LISTS sources)
  if(source MATCHES "_test\\.cc$" OR source IN_LIST listed)
    continue()
  endif()
  # xgettext writes nothing at all for a file without marked texts.
  execute_process(COMMAND ${XGETTEXT} ${OPTIONS} --output=- "--directory=${SOURCE_DIR}" "${source}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE template ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "xgettext failed on ${source} (${status}):\n${errors}")
  endif()
  if(NOT template STREQUAL "")
    message("po/POTFILES: ${source} has texts for translation but is not listed")
    math(EXPR unlisted "${unlisted} + 1")
  endif()
endforeach()
if(unlisted GREATER 0)
  message(FATAL_ERROR "${unlisted} unlisted sources; add them to po/POTFILES")
endif()
