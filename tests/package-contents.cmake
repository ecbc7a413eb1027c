# What installing and packaging put in place, against the list of installed
# files (cmake/installed-files.cmake).  Run by ctest as
#
#   cmake -DMODE=staged|deb|source -DBUILD_DIR=... -DSOURCE_DIR=...
#         -DEXPECTED=<file, one installed file a line> -DWORK=<scratch dir>
#         -DBINDIR=bin -DPROGRAM_PREFIX=... -DPACKAGE_NAME=...
#         -DCONFIGURED_PREFIX=... [-DDPKG_DEB=... -DLINTIAN=... -DGIT=...]
#         -P package-contents.cmake
#
# staged: `cmake --install` with DESTDIR and --prefix /usr/local holds exactly
#         the listed files, and the installed programs run.
# deb:    the Debian package lists exactly the files of a staged /usr
#         installation, which are the listed ones, with their modes, is named
#         after the program prefix, declares its library dependencies and
#         maintainer and passes lintian without errors; a tree configured
#         for another prefix than /usr refuses to make it.
# source: the source tarball holds exactly the source tree's files.
# A test whose tools are missing prints the skip line ctest looks for.

cmake_minimum_required(VERSION 3.25)

set(FAIL_CONTEXT "${MODE}")
include(${CMAKE_CURRENT_LIST_DIR}/script-steps.cmake)

# Fails unless the sorted lists named by ACTUAL_VAR and EXPECTED_VAR agree,
# naming every extra and every missing entry.
function(compare_lists what actual_var expected_var)
  set(actual ${${actual_var}})
  set(expected ${${expected_var}})
  list(SORT actual)
  list(SORT expected)
  if(actual STREQUAL expected)
    return()
  endif()
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  list(JOIN extra "\n  " extra)
  list(JOIN missing "\n  " missing)
  list(JOIN actual "\n  " actual)
  fail("${what} differs from the expected list\n"
       "unexpected:\n  ${extra}\nmissing:\n  ${missing}\nfound:\n  ${actual}")
endfunction()

# The expected files of an installation under PREFIX, without the leading
# slash, as a staging tree or a package archive holds them.
function(expected_files prefix out_var)
  file(STRINGS "${EXPECTED}" lines)
  string(REGEX REPLACE "^/" "" prefix "${prefix}")
  set(files "")
  foreach(line IN LISTS lines)
    if(IS_ABSOLUTE "${line}")
      string(REGEX REPLACE "^/" "" line "${line}")
      list(APPEND files "${line}")
    else()
      list(APPEND files "${prefix}/${line}")
    endif()
  endforeach()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# The tests stage with lists of their own: every rule belongs to the
# component Unspecified, and an install of that component (as cpack makes
# its packages, packaging.cmake) writes install_manifest_Unspecified.txt,
# leaving the build tree's install_manifest.txt and install record to the
# user's own installation.
set(component Unspecified)

# Installs the build tree into STAGE as an installation under PREFIX and
# returns the files found there, relative to STAGE.
function(staged_install stage prefix out_var)
  file(REMOVE_RECURSE "${stage}")
  run(${CMAKE_COMMAND} -E env DESTDIR=${stage}
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
      --component ${component})
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

function(expect_status program status)
  execute_process(COMMAND ${program} ${ARGN} RESULT_VARIABLE actual
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT actual STREQUAL status)
    string(JOIN " " command ${program} ${ARGN})
    fail("`${command}` exited with ${actual}, expected ${status}:\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Every installation here goes below WORK, never into the machine's own tree.
if(NOT IS_ABSOLUTE "${WORK}" OR WORK MATCHES "^/+$")
  fail("WORK must name a scratch directory, not \"${WORK}\"")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# What the user's own installation left for uninstalling, which no test
# may change.
set(user_lists "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install-record.txt")
set(user_lists_before "")
foreach(list IN LISTS user_lists)
  set(text "absent")
  if(EXISTS "${list}")
    file(SHA256 "${list}" text)
  endif()
  list(APPEND user_lists_before "${text}")
endforeach()

if(MODE STREQUAL "staged")
  set(stage "${WORK}/stage")
  staged_install("${stage}" /usr/local found)
  expected_files(/usr/local expected)
  compare_lists("the staged installation under /usr/local" found expected)
  # The installed files are the programs, not copies of something else.
  set(test_program "${stage}/usr/local/${BINDIR}/${PROGRAM_PREFIX}test")
  expect_status("${test_program}" 0 -n x)
  expect_status("${test_program}" 1 -z x)
  expect_status("${test_program}" 1 a = b)
  set(install_program "${stage}/usr/local/${BINDIR}/${PROGRAM_PREFIX}install")
  expect_status("${install_program}" 0 --version)
  # It names itself by its installed name.
  if(NOT out MATCHES "^${PROGRAM_PREFIX}install \\(")
    fail("`${install_program} --version` printed:\n${out}")
  endif()
  expect_status("${install_program}" 0 -m 644 "${EXPECTED}" "${WORK}/copied")
  file(READ "${EXPECTED}" original)
  file(READ "${WORK}/copied" copied)
  if(NOT copied STREQUAL original)
    fail("the installed install did not copy ${EXPECTED}")
  endif()

elseif(MODE STREQUAL "deb")
  if(NOT DPKG_DEB OR NOT DPKG_SHLIBDEPS)
    message("package test skipped: dpkg-deb or dpkg-shlibdeps not found (install dpkg-dev)")
    return()
  endif()
  if(NOT CONFIGURED_PREFIX STREQUAL "/usr")
    execute_process(COMMAND ${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
                    ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/out
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(GLOB debs "${WORK}/out/*.deb")
    set(refusal "the Debian package installs under /usr, but this tree is configured "
                "for ${CONFIGURED_PREFIX}: configure it with -DCMAKE_INSTALL_PREFIX=/usr")
    string(JOIN "" refusal ${refusal})
    # CMake wraps the message's lines.
    string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
    string(FIND "${said}" "${refusal}" at)
    if(status EQUAL 0 OR debs OR at EQUAL -1)
      fail("cpack in a tree for ${CONFIGURED_PREFIX} did not refuse the Debian package "
           "(status ${status}, packages ${debs}):\n${out}${err}")
    endif()
    file(REMOVE_RECURSE "${WORK}")
    return()
  endif()
  # CPack's Debian generator runs `file` on every packaged file.
  find_program(FILE_PROGRAM file)
  if(NOT FILE_PROGRAM)
    message("package test skipped: the file program was not found (packages/package.txt)")
    return()
  endif()
  run(${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
      ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/out)
  file(GLOB debs "${WORK}/out/*.deb")
  list(LENGTH debs count)
  if(NOT count EQUAL 1)
    fail("cpack made ${count} packages, expected one: ${debs}")
  endif()

  run(${DPKG_DEB} --contents ${debs})
  string(REGEX REPLACE "\n$" "" listing "${run_output}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(packaged "")
  foreach(entry IN LISTS listing)
    # "-rwxr-xr-x root/root 12345 2026-01-01 00:00 ./usr/bin/test"
    if(NOT entry MATCHES "^([-dl][-rwxsStT]+) ([^ ]+) +[0-9]+ [-0-9]+ [0-9:]+ \\./(.*)$")
      fail("unreadable line of dpkg-deb --contents: ${entry}")
    endif()
    set(mode "${CMAKE_MATCH_1}")
    set(owner "${CMAKE_MATCH_2}")
    set(name "${CMAKE_MATCH_3}")
    if(NOT owner STREQUAL "root/root")
      fail("${name} is owned by ${owner} in the package, expected root/root")
    endif()
    if(mode MATCHES "^d")
      continue()
    endif()
    if(name MATCHES "/${BINDIR}/[^/]+$")
      set(wanted "-rwxr-xr-x")
    else()
      set(wanted "-rw-r--r--")
    endif()
    if(NOT mode STREQUAL wanted)
      fail("${name} has mode ${mode} in the package, expected ${wanted}")
    endif()
    list(APPEND packaged "${name}")
  endforeach()

  staged_install("${WORK}/stage" /usr installed)
  compare_lists("the package's file list" packaged installed)
  expected_files(/usr expected)
  compare_lists("the package's file list" packaged expected)

  run(${DPKG_DEB} --field ${debs} Package Maintainer Depends)
  set(fields "${run_output}")
  if(NOT fields MATCHES "^Package: ${PACKAGE_NAME}\n")
    fail("the package is not named ${PACKAGE_NAME}:\n${fields}")
  endif()
  if(NOT fields MATCHES "Maintainer: [^\n]+ <[^@>\n]+@fenwood\\.invalid>\n")
    fail("the package's maintainer is not a fenwood.invalid address:\n${fields}")
  endif()
  # Every program links the C library, so a dependency list found by
  # dpkg-shlibdeps names at least libc6 with a version.
  if(NOT fields MATCHES "Depends: ([^\n]+, )?libc6 \\(>= [0-9.~]+\\)")
    fail("the package does not declare its library dependencies:\n${fields}")
  endif()

  # Debian's own checks of a package: errors fail, warnings are shown.
  if(NOT LINTIAN)
    message("package test skipped: lintian not found (packages/package.txt); "
            "the rest of the package was checked")
    return()
  endif()
  # lintian leaves files of its own (mldbm-elf-*) in its TMPDIR: it gets
  # one in the test's work directory, removed after it.
  set(lintian_tmp "${WORK}/lintian-tmp")
  file(REMOVE_RECURSE "${lintian_tmp}")
  file(MAKE_DIRECTORY "${lintian_tmp}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${lintian_tmp}
                          ${LINTIAN} --fail-on error --no-tag-display-limit ${debs}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${lintian_tmp}")
  message("lintian ${debs}:\n${out}${err}")
  if(NOT status EQUAL 0)
    fail("lintian found errors in the package (status ${status}):\n${out}${err}")
  endif()

elseif(MODE STREQUAL "source")
  if(NOT GIT OR NOT EXISTS "${SOURCE_DIR}/.git")
    message("package test skipped: the source tree is not a git checkout")
    return()
  endif()
  run(${CMAKE_COMMAND} -E chdir ${BUILD_DIR}
      ${CPACK} --config ${BUILD_DIR}/CPackSourceConfig.cmake -B ${WORK}/out)
  file(GLOB tarballs "${WORK}/out/*.tar.gz")
  list(LENGTH tarballs count)
  if(NOT count EQUAL 1)
    fail("cpack made ${count} source tarballs, expected one: ${tarballs}")
  endif()
  get_filename_component(top "${tarballs}" NAME)
  string(REGEX REPLACE "\\.tar\\.gz$" "" top "${top}")
  file(MAKE_DIRECTORY "${WORK}/unpacked")
  run(${CMAKE_COMMAND} -E chdir ${WORK}/unpacked ${CMAKE_COMMAND} -E tar xzf ${tarballs})
  file(GLOB_RECURSE packed LIST_DIRECTORIES false RELATIVE "${WORK}/unpacked/${top}"
       "${WORK}/unpacked/${top}/*")

  # The tree's files: those git tracks or would track, as they are on disk.
  run(${GIT} -C ${SOURCE_DIR} ls-files --cached --others --exclude-standard)
  string(REGEX REPLACE "\n$" "" tree "${run_output}")
  string(REPLACE "\n" ";" tree "${tree}")
  set(present "")
  foreach(name IN LISTS tree)
    if(EXISTS "${SOURCE_DIR}/${name}")
      list(APPEND present "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES present)
  compare_lists("the source tarball" packed present)

else()
  fail("unknown mode")
endif()

foreach(list IN LISTS user_lists)
  set(text "absent")
  if(EXISTS "${list}")
    file(SHA256 "${list}" text)
  endif()
  list(POP_FRONT user_lists_before before)
  if(NOT text STREQUAL before)
    fail("${list} was changed by the test")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
