# The record of what an installation on this system put in place, which
# `make uninstall` (cmake/uninstall.cmake) reads and nothing else writes.
#
# Included twice by the install script (install(SCRIPT) in CMakeLists.txt),
# with FENWOOD_RECORD_STEP "begin" before the first file is installed and
# "end" after the last; FENWOOD_RECORD (the record's file), FENWOOD_EXPECTED
# (the files installing puts in place, one a line, relative to the prefix
# unless absolute) and FENWOOD_INFO_DIR_FILE (the info directory file, under
# the prefix unless absolute) are set before.  Only an installation as the
# user makes it is recorded: a staged one (DESTDIR, as the package tests and
# the packaging stage theirs) and an install of one component leave the
# record alone.
#
# The record holds one entry a line: "file PATH" for each installed file,
# "dir PATH" for each directory this installation made, and "info-dir PATH"
# when it made the info directory file.  An entry of an earlier record that
# is still in place is kept, so that installing again before uninstalling
# loses nothing of what the first installation made.

if(NOT "$ENV{DESTDIR}" STREQUAL "" OR CMAKE_INSTALL_COMPONENT)
  return()
endif()

# PATH made absolute under the install prefix.
function(fenwood_under_prefix path out_var)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

if(FENWOOD_RECORD_STEP STREQUAL "begin")
  # The directories that are missing now are the ones this installation
  # makes: the ancestors of the files it will put in place.
  set(FENWOOD_DIRS_MADE "")
  file(STRINGS "${FENWOOD_EXPECTED}" expected)
  foreach(file IN LISTS expected)
    fenwood_under_prefix("${file}" file)
    get_filename_component(dir "${file}" DIRECTORY)
    # (list(FIND) rather than IN_LIST: the install script sets no policies.)
    list(FIND FENWOOD_DIRS_MADE "${dir}" known)
    while(NOT IS_DIRECTORY "${dir}" AND known EQUAL -1)
      list(APPEND FENWOOD_DIRS_MADE "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
      list(FIND FENWOOD_DIRS_MADE "${dir}" known)
    endwhile()
  endforeach()
  fenwood_under_prefix("${FENWOOD_INFO_DIR_FILE}" FENWOOD_INFO_DIR_PATH)
  set(FENWOOD_INFO_DIR_WAS_THERE FALSE)
  if(EXISTS "${FENWOOD_INFO_DIR_PATH}")
    set(FENWOOD_INFO_DIR_WAS_THERE TRUE)
  endif()
  return()
endif()

set(entries "")
if(EXISTS "${FENWOOD_RECORD}")
  file(STRINGS "${FENWOOD_RECORD}" earlier)
  foreach(entry IN LISTS earlier)
    if(entry MATCHES "^(file|dir|info-dir) (.*)$" AND EXISTS "${CMAKE_MATCH_2}")
      list(APPEND entries "${entry}")
    endif()
  endforeach()
endif()
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  list(APPEND entries "file ${file}")
endforeach()
foreach(dir IN LISTS FENWOOD_DIRS_MADE)
  if(IS_DIRECTORY "${dir}")
    list(APPEND entries "dir ${dir}")
  endif()
endforeach()
if(NOT FENWOOD_INFO_DIR_WAS_THERE AND EXISTS "${FENWOOD_INFO_DIR_PATH}")
  list(APPEND entries "info-dir ${FENWOOD_INFO_DIR_PATH}")
endif()
list(REMOVE_DUPLICATES entries)
list(JOIN entries "\n" text)
file(WRITE "${FENWOOD_RECORD}" "${text}\n")
message(STATUS "Recorded for `make uninstall`: ${FENWOOD_RECORD}")
