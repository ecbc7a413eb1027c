# Detects libselinux, libacl, libattr, libcrypto and libmd.  Each has a switch FENWOOD_<NAME>
# of AUTO (use it when found), ON (fail without it) or OFF (never use it);
# the result is HAVE_<NAME> (0 or 1) in config.h, an imported target
# fenwood::<name> and a line of the configure summary.
#
# A target whose property FENWOOD_STATIC_OPTIONAL is true (the programs)
# links the static archives of these libraries, unless FENWOOD_SHARED_LIBS
# is ON; every other target (the tests, whose preloaded fault injector must
# be able to stand in for the libraries' functions) links the shared ones.
include(CheckIncludeFileCXX)

option(FENWOOD_SHARED_LIBS
  "link the programs with the shared libselinux, libacl and libattr" OFF)

# The static archive of LIBRARY in STATIC_OUT, or NOTFOUND.
function(fenwood_find_static_archive library static_out)
  find_library(FENWOOD_${library}_STATIC_ARCHIVE
    NAMES ${CMAKE_STATIC_LIBRARY_PREFIX}${library}${CMAKE_STATIC_LIBRARY_SUFFIX})
  set(${static_out} ${FENWOOD_${library}_STATIC_ARCHIVE} PARENT_SCOPE)
endfunction()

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
    set(shared ${FENWOOD_${upper}_LIBRARY})
    set(static "")
    set(linking "shared (${FENWOOD_${upper}_LIBRARY})")
    if(NOT FENWOOD_SHARED_LIBS)
      fenwood_find_static_archive(${library} archive)
      if(archive)
        set(static ${archive})
        # What the archive itself needs, static as well when it can be.
        foreach(needed ${ARGN})
          fenwood_find_static_archive(${needed} needed_archive)
          if(needed_archive)
            list(APPEND static ${needed_archive})
          else()
            list(APPEND static ${needed})
          endif()
        endforeach()
        list(JOIN static ", " archives)
        set(linking "linked statically into the programs (${archives})")
      endif()
    endif()
    add_library(fenwood::${name} INTERFACE IMPORTED GLOBAL)
    set_target_properties(fenwood::${name} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${FENWOOD_${upper}_INCLUDE})
    if(static)
      set_target_properties(fenwood::${name} PROPERTIES INTERFACE_LINK_LIBRARIES
        "$<IF:$<BOOL:$<TARGET_PROPERTY:FENWOOD_STATIC_OPTIONAL>>,${static},${shared}>")
    else()
      set_target_properties(fenwood::${name} PROPERTIES
        INTERFACE_LINK_LIBRARIES ${shared})
    endif()
    set(FENWOOD_${upper}_SUMMARY "on, ${linking}" PARENT_SCOPE)
  elseif(FENWOOD_${upper} STREQUAL "OFF")
    set(FENWOOD_${upper}_SUMMARY "off (FENWOOD_${upper}=OFF)" PARENT_SCOPE)
  else()
    set(FENWOOD_${upper}_SUMMARY "off (${header} not found; packages/optional.txt)" PARENT_SCOPE)
  endif()
  set(HAVE_${upper} ${found} PARENT_SCOPE)
endfunction()

# libselinux's archive needs the regular-expression library it was built
# with.
fenwood_optional_library(selinux selinux/selinux.h selinux pcre2-8)
fenwood_optional_library(acl sys/acl.h acl)
fenwood_optional_library(attr attr/libattr.h attr)
# The message digests of install's manifest: libcrypto, whose SHA-256 takes
# the processor's SHA instructions where it has them, else libmd's portable
# code.
fenwood_optional_library(crypto openssl/sha.h crypto)
fenwood_optional_library(md sha2.h md)
