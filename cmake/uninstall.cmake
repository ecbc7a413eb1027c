# Removes what the installations recorded in RECORD put in place (see
# install-record.cmake), saying what it removed, and then the record.  Run as
#
#   cmake -DRECORD=build/install-record.txt -P cmake/uninstall.cmake
#
# Each recorded file is removed when it still is what the installation put
# there (its digest is the recorded one); one that is not (replaced since
# by a package or another program, changed, a link or a directory now) is
# kept and said so, as is a missing name.  The manual's entries are taken
# out of the info directory first, with install-info, and an info directory
# file the installation made is removed once it lists nothing.  Then each
# directory the installation made is removed, the deepest first, when it is
# empty; one that holds something else now stays.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "no installation is recorded in ${RECORD}: nothing was "
                      "installed from this tree since the last uninstall")
endif()
file(STRINGS "${RECORD}" entries)
set(files "")
set(dirs "")
set(info_dir_files "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^file ([0-9a-f]+) (/.*)$")
    # Only what is still the installed file goes.
    set(file "${CMAKE_MATCH_2}")
    set(digest "${CMAKE_MATCH_1}")
    if(NOT EXISTS "${file}" AND NOT IS_SYMLINK "${file}")
      message(STATUS "not there any more: ${file}")
      continue()
    endif()
    set(now "")
    if(NOT IS_SYMLINK "${file}" AND NOT IS_DIRECTORY "${file}")
      file(SHA256 "${file}" now)
    endif()
    if(now STREQUAL digest)
      list(APPEND files "${file}")
    else()
      message(STATUS "kept ${file}: it was changed or replaced since it was "
                     "installed")
    endif()
  elseif(entry MATCHES "^file (/.*)$")
    # An entry of an earlier record, without a digest to check.
    message(STATUS "kept ${CMAKE_MATCH_1}: its installed contents are not "
                   "recorded")
  elseif(entry MATCHES "^dir (/.*)$")
    list(APPEND dirs "${CMAKE_MATCH_1}")
  elseif(entry MATCHES "^info-dir (/.*)$")
    list(APPEND info_dir_files "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "${RECORD}: unreadable entry \"${entry}\"")
  endif()
endforeach()

find_program(INSTALL_INFO install-info)
foreach(file IN LISTS files)
  if(file MATCHES "\\.info(\\.gz)?$" AND INSTALL_INFO AND EXISTS "${file}")
    get_filename_component(info_dir "${file}" DIRECTORY)
    if(EXISTS "${info_dir}/dir")
      execute_process(COMMAND ${INSTALL_INFO} --delete --quiet
                              --info-dir=${info_dir} ${file}
                      RESULT_VARIABLE status)
      if(status EQUAL 0)
        message(STATUS "removed the manual's entries from ${info_dir}/dir")
      endif()
    endif()
  endif()
endforeach()

set(failed FALSE)
foreach(file IN LISTS files)
  file(REMOVE "${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "cannot remove ${file}")
    set(failed TRUE)
  else()
    message(STATUS "removed ${file}")
  endif()
endforeach()

# An info directory file that lists no manual is only the header that
# install-info wrote.
foreach(dir_file IN LISTS info_dir_files)
  if(EXISTS "${dir_file}")
    file(READ "${dir_file}" text)
    if(text MATCHES "\n\\* Menu:[ \t\n]*$")
      file(REMOVE "${dir_file}")
      message(STATUS "removed ${dir_file}")
    endif()
  endif()
endforeach()

list(SORT dirs ORDER DESCENDING) # a directory after everything beneath it
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    # rmdir removes only an empty directory, in one step: whatever another
    # program put there meanwhile stays.
    execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE status
                    ERROR_QUIET)
    if(status EQUAL 0)
      message(STATUS "removed directory ${dir}")
    else()
      message(STATUS "left ${dir}: it holds other files")
    endif()
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "some files could not be removed; ${RECORD} is kept")
endif()
file(REMOVE "${RECORD}")
