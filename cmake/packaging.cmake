# The Debian package of the server (`cpack` in a Release tree; scripts/package builds and checks
# it): the binary, a hardened systemd unit with a system user of its own (made by postinst), the
# settings file /etc/quillmoor/quillmoor.env as a conffile without secrets, and the dependencies
# that dpkg-shlibdeps finds for the binary (so dpkg-dev is needed to pack).

install(TARGETS quillmoor_server RUNTIME DESTINATION bin)
# Debian 12 ships units in /lib (the same folder as /usr/lib on a merged /usr).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/quillmoor.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/quillmoor.env DESTINATION /etc/quillmoor
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/quillmoor)

set(QUILLMOOR_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the Debian package")
if(NOT QUILLMOOR_PACKAGE_VERSION)
  set(QUILLMOOR_PACKAGE_VERSION 0.1.0)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
set(CPACK_PACKAGE_VERSION ${QUILLMOOR_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillmoor developers <quillmoor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmoor, the back end of a team detective game")
set(CPACK_PACKAGE_DESCRIPTION "One server process: gRPC on port 8080 and, on port 8090, the same API as
JSON over HTTP, the MCP endpoint and the web pages. It keeps its data in PostgreSQL, its files in an
S3-compatible object store and sends account letters over SMTP; see /etc/quillmoor/quillmoor.env.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries: postinst makes the user; TLS to the mail server and an https object
# store trust the system's CAs; /etc/mime.types names the media types of files by extension.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "media-types")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
