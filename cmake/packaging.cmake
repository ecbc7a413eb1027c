# Packages: the targets `package` (the Debian package of an installation
# under /usr) and `package_source` (the source tarball).  The Makefile's
# `make package` builds both in a tree of its own, configured for /usr.
# cpack stages through DESTDIR, so the package never writes the build
# tree's install record (install-record.cmake).

# The package's name follows the program prefix, so that the package of
# fw-test and fw-install (fw-fenwood) is told apart from one of test and
# install (fenwood), which a Debian system cannot install beside its own
# programs.  Debian allows lower-case letters, digits and + - . in names.
string(TOLOWER "${FENWOOD_PROGRAM_PREFIX}fenwood" FENWOOD_PACKAGE_FILE_NAME)
string(REPLACE "_" "-" FENWOOD_PACKAGE_FILE_NAME "${FENWOOD_PACKAGE_FILE_NAME}")
string(REGEX REPLACE "^[^a-z0-9]+" "" FENWOOD_PACKAGE_FILE_NAME "${FENWOOD_PACKAGE_FILE_NAME}")

# Every installation carries the terms the programs are distributed under,
# where a Debian package keeps them.
set(FENWOOD_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/doc/${FENWOOD_PACKAGE_FILE_NAME})
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CMAKE_BINARY_DIR}/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${FENWOOD_DOC_INSTALL_DIR})
# ... and the changes of the release, in the form Debian reads for a package
# made from its own source (dated by SOURCE_DATE_EPOCH when that is set).
find_program(GZIP gzip REQUIRED)
string(TIMESTAMP FENWOOD_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
  "${FENWOOD_PACKAGE_FILE_NAME} (${FENWOOD_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${FENWOOD_VERSION} of fenwood.\n\n"
  " -- ${FENWOOD_PACKAGE_MAINTAINER}  ${FENWOOD_CHANGELOG_DATE}\n")
execute_process(COMMAND ${GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/changelog
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${FENWOOD_DOC_INSTALL_DIR})

# `cmake --install --strip`, and cpack for the package, strip the installed
# programs of their symbols as a distribution ships them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${FENWOOD_PROGRAM_PREFIX}test ${FENWOOD_PROGRAM_PREFIX}install)
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
      message(STATUS \"Stripping: \${file}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                              --remove-section=.note \"\${file}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
")
set(CPACK_STRIP_FILES ON)

set(CPACK_PACKAGE_NAME ${FENWOOD_PACKAGE_FILE_NAME})
set(CPACK_PACKAGE_VERSION ${FENWOOD_VERSION})
set(CPACK_PACKAGE_VENDOR "${FENWOOD_AUTHOR}")
set(CPACK_PACKAGE_CONTACT "${FENWOOD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${FENWOOD_HOME_PAGE}")
set(test_name ${FENWOOD_PROGRAM_PREFIX}test)
set(install_name ${FENWOOD_PROGRAM_PREFIX}install)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "${test_name} and ${install_name}: evaluate conditions, copy files into place")
set(CPACK_PACKAGE_DESCRIPTION
    "${test_name} evaluates a conditional expression given as its words and answers
through its exit status.  ${install_name} copies files into place and gives them
mode, owner, group, times and security context, makes directories, backs up
what it replaces and skips identical copies.")

set(CPACK_GENERATOR DEB)
# Everything goes under /usr.  The programs look for their catalogues under
# the prefix the tree was configured with, so the Debian package is made
# only from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr
# (package-checks.cmake refuses any other).  The staging goes through
# DESTDIR, so that an install rule with an absolute directory lands inside
# the package too.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
# cpack installs the one component every rule belongs to, so that its
# staging writes install_manifest_Unspecified.txt and leaves the tree's
# install_manifest.txt to the user's own installation.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FENWOOD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-checks.cmake)
set(CPACK_FENWOOD_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The package declares the run-time libraries the programs link
# (libselinux, libacl, libattr when found, and the C library).
find_program(FENWOOD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(FENWOOD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the Debian package will not "
                 "declare its library dependencies (install dpkg-dev)")
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME fenwood-${FENWOOD_VERSION})
# The source tree less its build trees and version-control files (a git
# worktree has a .git file rather than a directory).
set(CPACK_SOURCE_IGNORE_FILES
  "^${PROJECT_SOURCE_DIR}/build"
  "/\\\\.git$"
  "/\\\\.git/"
  "/__pycache__/"
  "~$"
  "\\\\.swp$"
)

include(CPack)
