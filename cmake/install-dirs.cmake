# Where installing puts the message catalogues.
#
# The programs look for their catalogues in FENWOOD_LOCALEDIR, an absolute
# directory compiled in.  Left at its default (the locale directory of a /usr
# installation, where the Debian package puts everything) or set to a
# directory under the configured install prefix, the catalogues are installed
# relative to the prefix, so that `cmake --install --prefix DIR` and the
# package's staging tree keep them inside the tree being filled.  Any other
# directory is installed to as it stands; DESTDIR still applies to it.
set(FENWOOD_DEFAULT_LOCALEDIR "/usr/${CMAKE_INSTALL_LOCALEDIR}")
cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${FENWOOD_LOCALEDIR}" NORMALIZE
           FENWOOD_LOCALEDIR_UNDER_PREFIX)
if(FENWOOD_LOCALEDIR STREQUAL FENWOOD_DEFAULT_LOCALEDIR)
  set(FENWOOD_LOCALE_INSTALL_DIR "${CMAKE_INSTALL_LOCALEDIR}")
elseif(FENWOOD_LOCALEDIR_UNDER_PREFIX)
  cmake_path(RELATIVE_PATH FENWOOD_LOCALEDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             OUTPUT_VARIABLE FENWOOD_LOCALE_INSTALL_DIR)
else()
  set(FENWOOD_LOCALE_INSTALL_DIR "${FENWOOD_LOCALEDIR}")
endif()
if(IS_ABSOLUTE "${FENWOOD_LOCALE_INSTALL_DIR}")
  set(FENWOOD_LOCALE_INSTALL_SUMMARY "${FENWOOD_LOCALE_INSTALL_DIR}")
else()
  set(FENWOOD_LOCALE_INSTALL_SUMMARY "PREFIX/${FENWOOD_LOCALE_INSTALL_DIR}")
endif()

# bash loads a command's completion on demand from the file of the command's
# name in this directory.
set(FENWOOD_COMPLETION_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
