# The Debian package of the whole suite, made by CPack from the install rules:
#   cmake --build build/<preset> --target deb
# builds what the package holds, then the package into build/<preset>/package and links it as bundles/ombrel-controlcenter.deb, beside
# Firstrun.app, where the setup wizard looks for it.
include(GNUInstallDirs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrel-controlcenter)
set(CPACK_PACKAGE_VENDOR Torvak)
set(CPACK_PACKAGE_CONTACT "Torvak Support <support@torvak.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control center for the Ombrel network appliance")
set(CPACK_PACKAGE_DESCRIPTION "Shares the USB devices plugged into an Ombrel appliance with this computer,
backs the computer up to the appliance's disks (versions that age into daily
and weekly ones), restores whole backups and single files, and configures the
appliance's picture uploads and online backups. Includes the setup wizard for
new appliances, the backup daemon and the uninstaller.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.torvak.example/support")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE OMBREL_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT OMBREL_DEB_ARCH)
  set(OMBREL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${OMBREL_DEB_ARCH})
set(OMBREL_DEB_FILE ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${OMBREL_DEB_ARCH}.deb)
set(CPACK_DEBIAN_FILE_NAME ${OMBREL_DEB_FILE})
# The libraries the programs link, found by dpkg-shlibdeps, and what they start or load by name:
# polkit's daemon reads the actions, pkexec starts the root helpers. xdg-open opens the help
# links, the printer settings page and the setup wizard's package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "udisks2, polkitd, pkexec, cifs-utils, systemd | systemd-standalone-sysusers, systemd | systemd-standalone-tmpfiles")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/resources/package/postinst
  ${PROJECT_SOURCE_DIR}/resources/package/prerm
  ${PROJECT_SOURCE_DIR}/resources/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The install rules name folders outside the prefix (/Applications, /Library): installed under
# DESTDIR, at the prefix the build was configured with (the one its programs know).
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# A Debian package lives in /usr, and the programs look for their files under the prefix they
# were built with: a tree configured with another prefix makes no package (CPack stops, saying
# why) rather than one that puts its files under /usr/local.
cmake_path(SET OMBREL_PACKAGE_PREFIX NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
if(NOT OMBREL_PACKAGE_PREFIX STREQUAL "/usr/")
  set(CPACK_OMBREL_REFUSED "The Debian package needs the install prefix /usr, and this build tree \
has ${CMAKE_INSTALL_PREFIX}: configure it with -DCMAKE_INSTALL_PREFIX=/usr (as every preset does) \
and build it again.")
  message(STATUS "The Debian package cannot be made from this tree: its install prefix is ${CMAKE_INSTALL_PREFIX}, not /usr")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/OmbrelPackageCheck.cmake)
# Two packs of one tree are the same bytes: every time stamp in the package is the changelog's
# date (or SOURCE_DATE_EPOCH, when the environment gives one), never the time of the pack.
file(STRINGS ${PROJECT_SOURCE_DIR}/resources/package/changelog.in OMBREL_CHANGELOG_TRAILER REGEX "^ -- ")
string(REGEX REPLACE "^ -- .*>  " "" OMBREL_CHANGELOG_DATE "${OMBREL_CHANGELOG_TRAILER}")
execute_process(COMMAND date -u -d "${OMBREL_CHANGELOG_DATE}" +%s
  OUTPUT_VARIABLE CPACK_OMBREL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0 OR NOT CPACK_OMBREL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The changelog's date \"${OMBREL_CHANGELOG_DATE}\" cannot be read")
endif()
set(CPACK_STRIP_FILES ON)
# The package manager owns what a package installs: the install writes no receipt of its own
# (the maintainer scripts write one that names the package).
set(CPACK_CUSTOM_INSTALL_VARIABLES "OMBREL_PACKAGING=ON")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# A tree that cannot make the package says so at once, before it builds anything for it.
if(CPACK_OMBREL_REFUSED)
  add_custom_target(deb
    COMMAND ${CMAKE_COMMAND} -E echo "${CPACK_OMBREL_REFUSED}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../package/${OMBREL_DEB_FILE} ${OMBREL_BUNDLE_DIR}/ombrel-controlcenter.deb
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)

# The package holds every bundle and what the other install rules name.
function(ombrel_package_dependencies)
  get_property(targets GLOBAL PROPERTY OMBREL_BUNDLE_TARGETS)
  foreach(t IN LISTS targets ITEMS backupd ZrLocalBackup zrbackup ombrel-share-mount ContextMenuHost ZrTimeline
                                   UninstallHelper ombrel_icons ombrel_changelog ombrel_man_pages)
    if(TARGET ${t})
      add_dependencies(deb ${t})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL ombrel_package_dependencies)
