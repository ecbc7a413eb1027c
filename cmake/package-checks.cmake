# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
#
# The programs look for their message catalogues under the prefix the tree
# was configured with; a Debian package installs under /usr, so it is made
# only from a tree configured for /usr.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_FENWOOD_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the Debian package installs under /usr, but this tree is "
                      "configured for ${CPACK_FENWOOD_CONFIGURED_PREFIX}: configure it "
                      "with -DCMAKE_INSTALL_PREFIX=/usr")
endif()
