# Detects libselinux, libacl and libattr.  Each has a switch FENWOOD_<NAME>
# of AUTO (use it when found), ON (fail without it) or OFF (never use it);
# the result is HAVE_<NAME> (0 or 1) in config.h, an imported target
# fenwood::<name> and a line of the configure summary.
include(CheckIncludeFileCXX)

function(fenwood_optional_library name header library)
  string(TOUPPER ${name} upper)
  set(FENWOOD_${upper} AUTO CACHE STRING "use ${library}: AUTO, ON or OFF")
  set_property(CACHE FENWOOD_${upper} PROPERTY STRINGS AUTO ON OFF)
  set(found 0)
  if(NOT FENWOOD_${upper} STREQUAL "OFF")
    find_path(FENWOOD_${upper}_INCLUDE ${header})
    find_library(FENWOOD_${upper}_LIBRARY ${library})
    if(FENWOOD_${upper}_INCLUDE AND FENWOOD_${upper}_LIBRARY)
      set(found 1)
    elseif(FENWOOD_${upper} STREQUAL "ON")
      message(FATAL_ERROR "FENWOOD_${upper}=ON but ${header} or lib${library} was not found "
                          "(install the -dev package, see packages/optional.txt)")
    endif()
  endif()
  if(found)
    add_library(fenwood::${name} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(fenwood::${name} PROPERTIES
      IMPORTED_LOCATION ${FENWOOD_${upper}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${FENWOOD_${upper}_INCLUDE})
    set(FENWOOD_${upper}_SUMMARY "on (${FENWOOD_${upper}_LIBRARY})" PARENT_SCOPE)
  elseif(FENWOOD_${upper} STREQUAL "OFF")
    set(FENWOOD_${upper}_SUMMARY "off (FENWOOD_${upper}=OFF)" PARENT_SCOPE)
  else()
    set(FENWOOD_${upper}_SUMMARY "off (${header} not found; `make deps` installs it)" PARENT_SCOPE)
  endif()
  set(HAVE_${upper} ${found} PARENT_SCOPE)
endfunction()

fenwood_optional_library(selinux selinux/selinux.h selinux)
fenwood_optional_library(acl sys/acl.h acl)
fenwood_optional_library(attr attr/libattr.h attr)
