# The directories an installation makes are open to every user (0755),
# whatever the umask of the run: CMake makes them through the umask, and
# under umask 077 the catalogues, pages and manual would be root's alone.
#
# Included twice by the install script (install(SCRIPT) in CMakeLists.txt),
# with FENWOOD_RECORD_STEP "begin" before the first file is installed and
# "end" after the last, and FENWOOD_EXPECTED (the files installing puts in
# place, one a line, relative to the prefix unless absolute) set before.
# Only the directories missing at the beginning get the mode: one that was
# there keeps the one its owner gave it.  Staged installations (DESTDIR)
# too, since a package takes its modes from the staged tree.

if(FENWOOD_RECORD_STEP STREQUAL "begin")
  set(FENWOOD_DIRS_TO_OPEN "")
  file(STRINGS "${FENWOOD_EXPECTED}" expected)
  foreach(file IN LISTS expected)
    if(NOT IS_ABSOLUTE "${file}")
      set(file "${CMAKE_INSTALL_PREFIX}/${file}")
    endif()
    get_filename_component(dir "$ENV{DESTDIR}${file}" DIRECTORY)
    list(FIND FENWOOD_DIRS_TO_OPEN "${dir}" known)
    while(NOT IS_DIRECTORY "${dir}" AND known EQUAL -1)
      list(APPEND FENWOOD_DIRS_TO_OPEN "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
      list(FIND FENWOOD_DIRS_TO_OPEN "${dir}" known)
    endwhile()
  endforeach()
  return()
endif()

foreach(dir IN LISTS FENWOOD_DIRS_TO_OPEN)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
