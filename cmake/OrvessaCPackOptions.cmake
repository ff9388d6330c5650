# Read by cpack once per generator: the TGZ is the portable folder, the .deb the system layout below /usr.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL system)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Debian's first line of a description must not begin with the package's name.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ledger of measuring instruments (计量器具台账)")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # orvessa_<version>_<arch>.deb
else()
  set(CPACK_COMPONENTS_ALL portable)
endif()
