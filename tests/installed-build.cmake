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
# Finally uninstalls it from its install record.  A program of an installed
# name that this tree did not put there (as the system's own, or a
# package's) stops the installation, and one that replaced an installed
# file survives uninstalling, unless the build option says to replace it.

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

# Installs with the arguments as options of `cmake --install` and expects it
# to fail, saying each line of EXPECTED_LINES (a list); it leaves the output
# in install_output.
function(expect_refused)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message is wrapped at spaces: compared with its spaces and line
  # breaks as one.
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(status EQUAL 0)
    fail("installing over files of others succeeded:\n${out}${err}")
  endif()
  foreach(line IN LISTS ARGN)
    string(FIND "${said}" "${line}" at)
    if(at EQUAL -1)
      fail("a refused installation did not say \"${line}\":\n${out}${err}")
    endif()
  endforeach()
endfunction()

# The system's own program of an installed name, and a file of another
# package, are there before: installing stops before its first file, names
# them and the options that choose other names, and leaves them alone.
set(system_program "${prefix}/bin/${PROGRAM_PREFIX}test")
set(other_page "${prefix}/share/man/man1/${PROGRAM_PREFIX}test.1.gz")
file(WRITE "${system_program}" "the system's own\n")
file(WRITE "${other_page}" "another package's\n")
expect_refused("not installing over files that no installation from this "
               "build tree put there: ${system_program} ${other_page} They"
               "Configure another install prefix (CMAKE_INSTALL_PREFIX, now "
               "${prefix}) or a prefix of the program names "
               "(FENWOOD_PROGRAM_PREFIX, e.g. -DFENWOOD_PROGRAM_PREFIX=fw-); "
               "-DFENWOOD_REPLACE_SYSTEM_PROGRAMS=ON replaces them all the "
               "same.")
file(GLOB_RECURSE there RELATIVE "${prefix}" "${prefix}/*")
file(READ "${system_program}" program_text)
file(READ "${other_page}" page_text)
if(NOT there STREQUAL "bin/${PROGRAM_PREFIX}test;share/man/man1/${PROGRAM_PREFIX}test.1.gz"
   OR NOT program_text STREQUAL "the system's own\n"
   OR NOT page_text STREQUAL "another package's\n"
   OR EXISTS "${build}/install-record.txt")
  fail("a refused installation left ${there}, the program holding "
       "[${program_text}] and the page [${page_text}]")
endif()
file(REMOVE_RECURSE "${prefix}")

run(${CMAKE_COMMAND} --install ${build})
# Installing again replaces what the first installation put there.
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
# A package installed since replaced an installed program: uninstalling
# keeps it and says so.
file(WRITE "${prefix}/bin/other" "not fenwood's\n")
file(WRITE "${system_program}" "a package's own\n")
run(${CMAKE_COMMAND} -DRECORD=${record} -P ${SOURCE_DIR}/cmake/uninstall.cmake)
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${WORK}" "${prefix}/*")
file(READ "${system_program}" program_text)
set(should_be_left prefix/bin prefix/bin/${PROGRAM_PREFIX}test prefix/bin/other)
list(SORT should_be_left)
if(NOT left STREQUAL should_be_left
   OR NOT program_text STREQUAL "a package's own\n" OR EXISTS "${record}")
  fail("uninstalling left ${left}, ${system_program} holding [${program_text}] "
       "(record there: ${record})")
endif()
foreach(line "-- removed ${prefix}/bin/${PROGRAM_PREFIX}install\n"
             "-- kept ${system_program}: it was changed or replaced since it "
             "-- removed directory ${prefix}/share\n"
             "-- left ${prefix}/bin: it holds other files\n")
  string(FIND "${run_output}" "${line}" at)
  if(at EQUAL -1)
    fail("uninstalling did not say \"${line}\":\n${run_output}")
  endif()
endforeach()

# Only the build option lets installing replace that program, and then
# uninstalling removes what replaced it.
run(${CMAKE_COMMAND} -DFENWOOD_REPLACE_SYSTEM_PROGRAMS=ON ${build})
run(${CMAKE_COMMAND} --install ${build})
string(FIND "${run_output}" "Replacing, as FENWOOD_REPLACE_SYSTEM_PROGRAMS says:" at)
if(at EQUAL -1)
  fail("installing with FENWOOD_REPLACE_SYSTEM_PROGRAMS did not say what it "
       "replaced:\n${run_output}")
endif()
run(${CMAKE_COMMAND} -DRECORD=${record} -P ${SOURCE_DIR}/cmake/uninstall.cmake)
if(EXISTS "${system_program}")
  fail("uninstalling kept ${system_program}, which the installation put there")
endif()

file(REMOVE_RECURSE "${WORK}")
