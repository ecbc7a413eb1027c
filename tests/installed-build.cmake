# An installation as a packager or a user makes it, run where it was put.
# Run by ctest as
#
#   cmake -DSOURCE_DIR=... -DWORK=<scratch dir> -DCXX=... -DC=... -DGENERATOR=...
#         -DPROGRAM_PREFIX=... -DEXPECTED=<installed files, one a line>
#         -P installed-build.cmake
#
# Configures the source tree afresh in WORK/build with the tests switched
# off (BUILD_TESTING=OFF) and the install prefix WORK/prefix, builds its
# default target, installs it with `cmake --install` and checks that the
# installation holds the listed files and that nothing of GoogleTest was
# looked for.  Then runs the installed programs in German and in en@quot:
# they find the catalogues that were installed under the prefix, the
# directory compiled into them.  Every diagnostic is compared whole.
# Finally uninstalls it from its install record.

cmake_minimum_required(VERSION 3.25)

set(FAIL_CONTEXT "installed build")
include(${CMAKE_CURRENT_LIST_DIR}/script-steps.cmake)

if(NOT IS_ABSOLUTE "${WORK}" OR WORK MATCHES "^/+$")
  fail("WORK must name a scratch directory, not \"${WORK}\"")
endif()
file(REMOVE_RECURSE "${WORK}")
set(build "${WORK}/build")
set(prefix "${WORK}/prefix")

cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${C}
    -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=${prefix}
    -DFENWOOD_PROGRAM_PREFIX=${PROGRAM_PREFIX})
file(STRINGS "${build}/CMakeCache.txt" gtest REGEX "^GTest_DIR:|^GTEST_")
if(gtest)
  fail("a build without tests looked for GoogleTest: ${gtest}")
endif()
run(${CMAKE_COMMAND} --build ${build} -j ${jobs})
run(${CMAKE_COMMAND} --install ${build})

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
# Where install-info is found, installing adds the manual's entries, under
# the installed names, to the info directory.
if(EXISTS "${prefix}/share/info/dir")
  file(READ "${prefix}/share/info/dir" dir)
  foreach(entry "* fenwood: (fenwood)."
                "* ${PROGRAM_PREFIX}test: (fenwood)${PROGRAM_PREFIX}test invocation."
                "* ${PROGRAM_PREFIX}install: (fenwood)${PROGRAM_PREFIX}install invocation.")
    string(FIND "${dir}" "${entry}" at)
    if(at EQUAL -1)
      fail("the info directory lacks the entry \"${entry}\":\n${dir}")
    endif()
  endforeach()
  list(REMOVE_ITEM found share/info/dir)
endif()
file(STRINGS "${EXPECTED}" expected)
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  string(JOIN "\n  " found ${found})
  string(JOIN "\n  " expected ${expected})
  fail("the installation holds\n  ${found}\nexpected\n  ${expected}")
endif()

# Installed under the tightest umask (staged, as a package is), every
# name is still open to every user: directories and programs 755, the
# other files 644.
set(tight "${WORK}/umask-077")
run(sh -c "umask 077 && DESTDIR=\"$2\" exec \"$0\" --install \"$1\""
    ${CMAKE_COMMAND} ${build} ${tight})
run(find ${tight} -printf "%m %y %p\n")
string(REGEX REPLACE "\n$" "" modes "${run_output}")
string(REPLACE "\n" ";" modes "${modes}")
foreach(line IN LISTS modes)
  if(NOT line MATCHES "^(755 d .*|755 f .*/bin/[^/]+|644 f .*/share/.*)$")
    fail("installed under umask 077, a name not open to every user: ${line}")
  endif()
endforeach()
file(REMOVE_RECURSE "${tight}")

# Runs PROGRAM with ARGS in LANGUAGE (under a UTF-8 locale) and compares
# its exit status, standard output and standard error with the expected
# ones.
function(expect language program status want_out want_err)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LC_MESSAGES --unset=LANG
                          LC_ALL=C.UTF-8 LANGUAGE=${language}
                          ${prefix}/bin/${PROGRAM_PREFIX}${program} ${ARGN}
                  RESULT_VARIABLE got_status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(JOIN " " command ${program} ${ARGN})
  if(NOT got_status STREQUAL status OR NOT out STREQUAL want_out
     OR NOT err STREQUAL want_err)
    fail("LANGUAGE=${language} ${command}: status ${got_status}, output\n"
         "[${out}]\nerror output\n[${err}]\nexpected status ${status}, output\n"
         "[${want_out}]\nerror output\n[${want_err}]")
  endif()
endfunction()

# The programs name themselves as they were invoked, by the full name.
set(test_name "${prefix}/bin/${PROGRAM_PREFIX}test")
set(install_name "${prefix}/bin/${PROGRAM_PREFIX}install")
expect(de test 2 "" "${test_name}: fehlendes Argument nach „b“\n" a b)
expect(de test 2 "" "${test_name}: ungültige ganze Zahl „x“\n" 1 -eq x)
expect(de install 1 ""
       "${install_name}: Dateioperand fehlt\nWeitere Informationen mit „${install_name} --help“.\n")
expect(en@quot test 2 "" "${test_name}: missing argument after ‘b’\n" a b)
expect(en@quot install 1 ""
       "${install_name}: missing file operand\nTry ‘${install_name} --help’ for more information.\n")
# Without a language the messages are the sources' own.
expect("" test 2 "" "${test_name}: missing argument after `b'\n" a b)

# Uninstalling removes what the installation put in place and the
# directories it made, whatever a staged install (as the package tests and
# the packaging make theirs) did meanwhile, and leaves a file of someone
# else's, with the directory it lies in.
set(record "${build}/install-record.txt")
file(READ "${record}" recorded)
run(${CMAKE_COMMAND} -E env DESTDIR=${WORK}/stage ${CMAKE_COMMAND} --install ${build})
file(READ "${record}" after_staging)
if(NOT after_staging STREQUAL recorded)
  fail("a staged install changed the install record:\n${after_staging}")
endif()
file(WRITE "${prefix}/bin/other" "not fenwood's\n")
run(${CMAKE_COMMAND} -DRECORD=${record} -P ${SOURCE_DIR}/cmake/uninstall.cmake)
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${WORK}" "${prefix}/*")
if(NOT left STREQUAL "prefix/bin;prefix/bin/other" OR EXISTS "${record}")
  fail("uninstalling left ${left} (record there: ${record})")
endif()
foreach(line "-- removed ${prefix}/bin/${PROGRAM_PREFIX}test\n"
             "-- removed directory ${prefix}/share\n"
             "-- left ${prefix}/bin: it holds other files\n")
  string(FIND "${run_output}" "${line}" at)
  if(at EQUAL -1)
    fail("uninstalling did not say \"${line}\":\n${run_output}")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
