# The Debian package (cpack -G DEB in a build folder): every installed file under
# /usr, the library dependencies found by dpkg-shlibdeps, and a post-install step
# that gives the probe helper, and only the helper, the raw-socket right, and the
# close helper the network-admin right.
set(KV_PACKAGE_PREFIX /usr)
set(KV_PACKAGE_HELPER ${KV_PACKAGE_PREFIX}/${KV_HELPER_INSTALL_DIR}/hoplark-probe)
set(KV_PACKAGE_CLOSE_HELPER ${KV_PACKAGE_PREFIX}/${KV_HELPER_INSTALL_DIR}/portlume-close)
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_BINARY_DIR}/package/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvory)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "route tracer and connection viewer for the desktop")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Hoplark traces the route to a host and pings it, with a live table of hops,\n"
       "reverse names and a headless report. Portlume shows the machine's TCP\n"
       "connections and UDP listeners as they come and go, with a change log.\n"
       "Only the small probe helper holds the raw-socket right.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KV_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelvory network tools")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap for the post-install step.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
