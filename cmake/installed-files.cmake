# Every file that installing puts in place, relative to the install prefix
# (absolute for a catalogue directory outside the prefix).  The tests
# package_contents_staged and package_contents_deb compare a staged installation and the
# package with this list, so each new install rule adds its files here.
set(FENWOOD_INSTALLED_FILES
  ${CMAKE_INSTALL_BINDIR}/${FENWOOD_PROGRAM_PREFIX}install
  ${CMAKE_INSTALL_BINDIR}/${FENWOOD_PROGRAM_PREFIX}test
  ${FENWOOD_COMPLETION_INSTALL_DIR}/${FENWOOD_PROGRAM_PREFIX}install
  ${FENWOOD_DOC_INSTALL_DIR}/changelog.gz
  ${FENWOOD_DOC_INSTALL_DIR}/copyright
)
if(MAKEINFO)
  list(APPEND FENWOOD_INSTALLED_FILES ${FENWOOD_INFODIR}/fenwood.info.gz)
endif()
list(APPEND FENWOOD_INSTALLED_FILES
     ${CMAKE_INSTALL_MANDIR}/man1/${FENWOOD_PROGRAM_PREFIX}test.1.gz)
if(HELP2MAN)
  list(APPEND FENWOOD_INSTALLED_FILES
       ${CMAKE_INSTALL_MANDIR}/man1/${FENWOOD_PROGRAM_PREFIX}install.1.gz)
endif()
foreach(lang IN LISTS FENWOOD_LANGUAGES ITEMS en@quot)
  list(APPEND FENWOOD_INSTALLED_FILES
       ${FENWOOD_LOCALE_INSTALL_DIR}/${lang}/LC_MESSAGES/fenwood.mo)
endforeach()
