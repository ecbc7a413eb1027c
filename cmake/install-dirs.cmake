# Where installing puts the message catalogues, and where the programs look
# for them.
#
# The programs look for their catalogues in FENWOOD_CATALOGUE_DIR, an
# absolute directory compiled in: FENWOOD_LOCALEDIR when that is set, else
# the locale directory under the configured install prefix
# (/usr/share/locale for a /usr build, /usr/local/share/locale for the
# default prefix).  A directory under the configured prefix is installed
# relative to the prefix, so that a staged installation (DESTDIR, the
# package's staging tree) keeps the catalogues inside the tree being filled;
# any other directory is installed to as it stands, under DESTDIR when that
# is set.  Installing with another --prefix than the configured one puts the
# catalogues where the programs do not look: the prefix is chosen when
# configuring.
if(FENWOOD_LOCALEDIR STREQUAL "")
  set(FENWOOD_CATALOGUE_DIR "${CMAKE_INSTALL_FULL_LOCALEDIR}")
else()
  if(NOT IS_ABSOLUTE "${FENWOOD_LOCALEDIR}")
    message(FATAL_ERROR "FENWOOD_LOCALEDIR must be an absolute directory: ${FENWOOD_LOCALEDIR}")
  endif()
  set(FENWOOD_CATALOGUE_DIR "${FENWOOD_LOCALEDIR}")
endif()
cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${FENWOOD_CATALOGUE_DIR}" NORMALIZE
           FENWOOD_CATALOGUE_DIR_UNDER_PREFIX)
if(FENWOOD_CATALOGUE_DIR_UNDER_PREFIX)
  cmake_path(RELATIVE_PATH FENWOOD_CATALOGUE_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE FENWOOD_LOCALE_INSTALL_DIR)
  set(FENWOOD_LOCALE_INSTALL_SUMMARY "PREFIX/${FENWOOD_LOCALE_INSTALL_DIR}")
else()
  set(FENWOOD_LOCALE_INSTALL_DIR "${FENWOOD_CATALOGUE_DIR}")
  set(FENWOOD_LOCALE_INSTALL_SUMMARY "${FENWOOD_LOCALE_INSTALL_DIR}")
endif()

# bash loads a command's completion on demand from the file of the command's
# name in this directory.
set(FENWOOD_COMPLETION_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "where the completion of install is installed (under the install prefix unless absolute)")
