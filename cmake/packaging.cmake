# Debian packages (./dev package): update-tools from a build of this machine
# (the package builder, its manual page, the READMEs), update-board from the
# armhf build (whatever update it builds, at /usr/sbin/update, with the
# applet links beside it), for builders of board root file systems.
set(UPDATE_PACKAGE_MAINTAINER "update maintainers <update-maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")
set(UPDATE_PACKAGE_VERSION ${PROJECT_VERSION})
set(UPDATE_PKG_DIR ${CMAKE_BINARY_DIR}/packaging)

# Manual pages and the changelog compressed as Debian wants them (no name,
# no time stamp: the same bytes every build).
function(update_gzip src dst)
  add_custom_command(OUTPUT ${dst} COMMAND gzip -9nc ${src} > ${dst} DEPENDS ${src} VERBATIM)
endfunction()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${UPDATE_PKG_DIR}/changelog @ONLY)
update_gzip(${UPDATE_PKG_DIR}/changelog ${UPDATE_PKG_DIR}/changelog.gz)
update_gzip(${PROJECT_SOURCE_DIR}/man/mkpackage.1 ${UPDATE_PKG_DIR}/mkpackage.1.gz)
update_gzip(${PROJECT_SOURCE_DIR}/man/update.8 ${UPDATE_PKG_DIR}/update.8.gz)
add_custom_target(update_package_files ALL
  DEPENDS ${UPDATE_PKG_DIR}/changelog.gz ${UPDATE_PKG_DIR}/mkpackage.1.gz ${UPDATE_PKG_DIR}/update.8.gz)

foreach(component tools board)
  set(doc share/doc/update-${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${UPDATE_PKG_DIR}/changelog.gz
          DESTINATION ${doc} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
endforeach()

install(FILES ${UPDATE_PKG_DIR}/mkpackage.1.gz DESTINATION share/man/man1 COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/mkpackage/README.md DESTINATION share/doc/update-tools COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/update-tools RENAME README.update.md
        COMPONENT tools)

install(TARGETS update RUNTIME DESTINATION sbin COMPONENT board)
install(FILES ${UPDATE_PKG_DIR}/update.8.gz DESTINATION share/man/man8 COMPONENT board)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/update-board.lintian-overrides DESTINATION share/lintian/overrides
        RENAME update-board COMPONENT board)
# The applets are the one executable under their names, as on the board.
foreach(applet flashcp flash_eraseall aes_decrypt)
  install(CODE "file(CREATE_LINK update \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/${applet} SYMBOLIC)
                file(CREATE_LINK update.8.gz \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/man/man8/${applet}.8.gz SYMBOLIC)"
          COMPONENT board)
endforeach()

if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL board)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_COMPONENTS_ALL tools)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME update)
set(CPACK_PACKAGE_VERSION ${UPDATE_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${UPDATE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/installed-size.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME update-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "firmware package builder for the update firmware updater
mkpackage makes, inspects and verifies the firmware packages (Program.bin)
that the update firmware updater of the network video recorder installs:
key pairs, signed and encrypted packages, and the checks a board's
check-only run makes, as text or JSON, for build servers and CI.")
# verify runs the second stage of the updater a package carries: emulated
# (qemu-arm-static), in a sandbox (bwrap).
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "qemu-user-static, bubblewrap")
set(CPACK_DEBIAN_BOARD_PACKAGE_NAME update-board)
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_BOARD_DESCRIPTION "firmware updater of the network video recorder board
update fetches a firmware package (local, TFTP, FTP or HTTP), checks board,
version, CRC and signature, writes each flash partition and reboots; the
applets flashcp, flash_eraseall and aes_decrypt are links to it. For
builders of the board's root file systems: it reboots the machine it runs
on and is of no use on any other.")
include(CPack)

# The build machine's package is made with every build of this machine (the
# install test takes it from here: cpack writes into the build tree, which
# tests see read-only).
if(NOT CMAKE_CROSSCOMPILING AND TARGET mkpackage)
  set(UPDATE_TOOLS_DEB ${CMAKE_BINARY_DIR}/packages/update-tools_${UPDATE_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
  add_custom_command(OUTPUT ${UPDATE_TOOLS_DEB}
    COMMAND cpack --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${CMAKE_BINARY_DIR}/packages > packages.log
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/packages/_CPack_Packages
    DEPENDS mkpackage update_package_files ${PROJECT_SOURCE_DIR}/tools/mkpackage/README.md
            ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
            ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${PROJECT_SOURCE_DIR}/packaging/installed-size.cmake
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
  add_custom_target(update_tools_deb ALL DEPENDS ${UPDATE_TOOLS_DEB})
endif()
