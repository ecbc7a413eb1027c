# The record of what an installation on this system put in place, which
# `make uninstall` (cmake/uninstall.cmake) reads and nothing else writes,
# and the check that an installation replaces no file it did not put there.
#
# Included twice by the install script (install(SCRIPT) in CMakeLists.txt),
# with FENWOOD_RECORD_STEP "begin" before the first file is installed and
# "end" after the last; FENWOOD_RECORD (the record's file), FENWOOD_EXPECTED
# (the files installing puts in place, one a line, relative to the prefix
# unless absolute), FENWOOD_INFO_DIR_FILE (the info directory file, under
# the prefix unless absolute) and FENWOOD_REPLACE_SYSTEM_PROGRAMS (the build
# option) are set before.  Only an installation as the user makes it is
# checked and recorded: a staged one (DESTDIR, as the package tests and the
# packaging stage theirs) replaces nothing of the system's, and it and an
# install of one component leave the record alone.
#
# The record holds one entry a line: "file SHA256 PATH" for each installed
# file, with the digest of what was put there, "dir PATH" for each
# directory this installation made, and "info-dir PATH" when it made the
# info directory file.  An entry of an earlier record that is still in
# place is kept, so that installing again before uninstalling loses nothing
# of what the first installation made.
#
# A file of one of the names installing puts in place that is there before
# and is not in the record as it was put there (the system's own programs
# of the same names, the files of an installed package, another tree's
# installation, a file changed since) stops the installation before the
# first file, unless FENWOOD_REPLACE_SYSTEM_PROGRAMS says to replace them:
# uninstalling would then remove what the system needs.

if(NOT "$ENV{DESTDIR}" STREQUAL "" OR CMAKE_INSTALL_COMPONENT)
  return()
endif()

set(recorded "")
if(EXISTS "${FENWOOD_RECORD}")
  file(STRINGS "${FENWOOD_RECORD}" recorded)
endif()

# PATH made absolute under the install prefix.
function(fenwood_under_prefix path out_var)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

# Whether FILE is what an installation recorded put there: its digest is
# the recorded one.
function(fenwood_is_recorded file out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  if(IS_SYMLINK "${file}" OR IS_DIRECTORY "${file}")
    return()
  endif()
  foreach(entry IN LISTS recorded)
    # (The match is read in a command of its own: a quoted reference in the
    # same if() would be expanded before the match is made.)
    if(NOT entry MATCHES "^file ([0-9a-f]+) (/.*)$")
      continue()
    endif()
    if("${CMAKE_MATCH_2}" STREQUAL "${file}")
      set(digest "${CMAKE_MATCH_1}")
      file(SHA256 "${file}" now)
      if(now STREQUAL digest)
        set(${out_var} TRUE PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

if(FENWOOD_RECORD_STEP STREQUAL "begin")
  file(STRINGS "${FENWOOD_EXPECTED}" expected)
  set(foreign "")
  foreach(file IN LISTS expected)
    fenwood_under_prefix("${file}" file)
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      fenwood_is_recorded("${file}" ours)
      if(NOT ours)
        # The package manager names the package that owns it, if any.
        set(owner "")
        find_program(FENWOOD_DPKG_QUERY dpkg-query)
        if(FENWOOD_DPKG_QUERY)
          execute_process(COMMAND ${FENWOOD_DPKG_QUERY} -S "${file}"
                          OUTPUT_VARIABLE owner ERROR_QUIET)
          if(owner MATCHES "^([^:\n]+): ")
            set(owner " (of the package ${CMAKE_MATCH_1})")
          else()
            set(owner "")
          endif()
        endif()
        string(APPEND foreign "\n  ${file}${owner}")
      endif()
    endif()
  endforeach()
  if(NOT foreign STREQUAL "" AND NOT FENWOOD_REPLACE_SYSTEM_PROGRAMS)
    message(FATAL_ERROR
      "not installing over files that no installation from this build tree "
      "put there:${foreign}\n"
      "They belong to the system or to another installation, and "
      "`make uninstall` would remove them.  Configure another install "
      "prefix (CMAKE_INSTALL_PREFIX, now ${CMAKE_INSTALL_PREFIX}) or a "
      "prefix of the program names (FENWOOD_PROGRAM_PREFIX, e.g. "
      "-DFENWOOD_PROGRAM_PREFIX=fw-); -DFENWOOD_REPLACE_SYSTEM_PROGRAMS=ON "
      "replaces them all the same.")
  elseif(NOT foreign STREQUAL "")
    message(STATUS "Replacing, as FENWOOD_REPLACE_SYSTEM_PROGRAMS says:"
                   "${foreign}")
  endif()
  # The directories that are missing now are the ones this installation
  # makes: the ancestors of the files it will put in place.
  set(FENWOOD_DIRS_MADE "")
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

# An earlier entry of a file installed again gives way to the new one.
set(entries "")
foreach(entry IN LISTS recorded)
  if(NOT entry MATCHES "^(file [0-9a-f]+|file|dir|info-dir) (/.*)$")
    continue()
  endif()
  set(path "${CMAKE_MATCH_2}")
  list(FIND CMAKE_INSTALL_MANIFEST_FILES "${path}" again)
  if((EXISTS "${path}" OR IS_SYMLINK "${path}") AND again EQUAL -1)
    list(APPEND entries "${entry}")
  endif()
endforeach()
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(SHA256 "${file}" digest)
  list(APPEND entries "file ${digest} ${file}")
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
