# Packages: `make package` in the build tree makes the Debian package of an
# installation under /usr, `make package_source` the source tarball.

set(CPACK_PACKAGE_NAME fenwood)
set(CPACK_PACKAGE_VERSION ${FENWOOD_VERSION})
set(CPACK_PACKAGE_VENDOR "${FENWOOD_AUTHOR}")
set(CPACK_PACKAGE_CONTACT "${FENWOOD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${FENWOOD_HOME_PAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "test and install: evaluate conditions, copy files into place")
set(CPACK_PACKAGE_DESCRIPTION
    "test evaluates a conditional expression given as its words and answers
through its exit status.  install copies files into place and gives them
mode, owner, group, times and security context, makes directories, backs up
what it replaces and skips identical copies.")

set(CPACK_GENERATOR DEB)
# Everything goes under /usr, FENWOOD_LOCALEDIR's default included.  The
# staging goes through DESTDIR, so that an install rule with an absolute
# directory lands inside the package too.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FENWOOD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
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
