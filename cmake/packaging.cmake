# Install rules and Debian packages: one package per program.
#   cmake --install build [--prefix /usr]     the programs, the unit, the man pages
#   (cd build && cpack -G DEB)                kelvaro_*.deb, kelvaro-daemon_*.deb
#                                             (and sondar_*.deb when the tester
#                                             installs its "sondar" component)
# Components: probe (kelvaro), daemon (kelvaro-daemon); the tester adds sondar.
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()
include(GNUInstallDirs)

# Where systemd looks for units of packages, relative to the prefix:
# /usr/lib/systemd/system for a package, /usr/local/lib/systemd/system by hand.
set(SONDAR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Install directory of the systemd unit, relative to the prefix")

# Man pages go in compressed, as Debian policy wants them, their header
# carrying the project's version whatever the source page says.
set(man_pages "")
foreach(page kelvaro.1 kelvaro-daemon.8)
  set(source ${PROJECT_SOURCE_DIR}/dist/man/${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE "\"Sondar [^\"]*\"" "\"Sondar ${PROJECT_VERSION}\"" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/man/${page}.in "${text}")
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/man/${page}.in > ${gz}
    DEPENDS ${source})
  list(APPEND man_pages ${gz})
endforeach()
add_custom_target(sondar_man_pages ALL DEPENDS ${man_pages})

if(TARGET kelvaro)
  install(TARGETS kelvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT probe)
  install(FILES ${CMAKE_BINARY_DIR}/man/kelvaro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT probe)
endif()

if(TARGET kelvaro-daemon)
  # In bin/ beside the probe and the dialog, so one PATH finds all three;
  # its manual stays in section 8, the administrator's.
  install(TARGETS kelvaro-daemon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
  install(FILES ${CMAKE_BINARY_DIR}/man/kelvaro-daemon.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
  # The unit names /usr/bin/kelvaro-daemon; any other prefix (also the one
  # cpack installs with) is written in at install time.
  install(CODE "
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/${SONDAR_SYSTEMD_UNIT_DIR}\")
    if(IS_ABSOLUTE \"${SONDAR_SYSTEMD_UNIT_DIR}\")
      set(unit_dir \"${SONDAR_SYSTEMD_UNIT_DIR}\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/dist/kelvaro-daemon.service\" unit)
    string(REPLACE \"/usr/bin/kelvaro-daemon\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kelvaro-daemon\" unit \"\${unit}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit_dir}/kelvaro-daemon.service\")
    file(WRITE \"\$ENV{DESTDIR}\${unit_dir}/kelvaro-daemon.service\" \"\${unit}\")
  " COMPONENT daemon)
endif()

# What Debian wants beside each program in /usr/share/doc/<package>: the
# copyright, a changelog compressed reproducibly (gzip -9n) whose version is
# the project's, and the README that --help points to; lintian overrides,
# each with its reason, where lintian expects what this package cannot give.
# Dated by SOURCE_DATE_EPOCH when set, so that a rebuild gives the same bytes.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
# The Debian revision of the packages: 1 for each project version, as the
# packages are made here rather than from a separate Debian source.
set(SONDAR_DEBIAN_REVISION 1)
foreach(package kelvaro kelvaro-daemon)
  set(component probe)
  set(target kelvaro)
  if(package STREQUAL "kelvaro-daemon")
    set(component daemon)
    set(target kelvaro-daemon)
  endif()
  if(NOT TARGET ${target})
    continue()
  endif()
  set(PACKAGE ${package})
  set(VERSION ${PROJECT_VERSION}-${SONDAR_DEBIAN_REVISION})
  set(DATE "${changelog_date}")
  set(doc ${CMAKE_BINARY_DIR}/doc/${package})
  configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog.in ${doc}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.Debian.gz
    COMMAND gzip -9nc ${doc}/changelog.Debian > ${doc}/changelog.Debian.gz
    DEPENDS ${doc}/changelog.Debian)
  add_custom_target(sondar_changelog_${component} ALL DEPENDS ${doc}/changelog.Debian.gz)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright ${doc}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${doc_dir} COMPONENT ${component})
  if(EXISTS ${PROJECT_SOURCE_DIR}/dist/debian/${package}.lintian-overrides)
    install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  endif()
endforeach()
if(TARGET kelvaro)
  # What scripts reading `kelvaro --json` validate against.
  install(FILES ${PROJECT_SOURCE_DIR}/src/kelvaro/kelvaro-report.schema.json
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelvaro COMPONENT probe)
endif()
if(TARGET kelvaro-daemon)
  # The operator's options, read by the unit (EnvironmentFile=-); a conffile,
  # so an upgrade keeps local changes. /etc whatever the prefix.
  install(FILES ${PROJECT_SOURCE_DIR}/dist/kelvaro-daemon.default DESTINATION /etc/default RENAME kelvaro-daemon
          COMPONENT daemon)
endif()

# --- Debian packages ---------------------------------------------------------
get_cmake_property(defined_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(component probe daemon sondar)
  if(component IN_LIST defined_components)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sondar)
set(CPACK_PACKAGE_VENDOR "Brenvik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SONDAR_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "Sondar developers <sondar@brenvik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # dpkg-shlibdeps (dpkg-dev) fills in Depends
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ProbeHomeUrl}")

set(CPACK_DEBIAN_PROBE_PACKAGE_NAME kelvaro)
# The probe loads libssl only for its TLS test, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PROBE_PACKAGE_RECOMMENDS "libssl3 | libssl3t64")
set(CPACK_COMPONENT_PROBE_DISPLAY_NAME "kelvaro")
set(CPACK_COMPONENT_PROBE_DESCRIPTION "SIP ALG probe
kelvaro sends a SIP INVITE to a kelvaro-daemon mirror over UDP and TCP and
tells, from the request as the mirror received it, whether a router on the
way rewrote it (a SIP application-level gateway).")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME kelvaro-daemon)
# The daemon opens libsystemd under a service manager and libmicrohttpd for
# --metrics only, so dpkg-shlibdeps does not see them.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "libsystemd0, libmicrohttpd12 | libmicrohttpd12t64")
set(CPACK_COMPONENT_DAEMON_DISPLAY_NAME "kelvaro-daemon")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "SIP mirror daemon for the kelvaro SIP ALG probe
kelvaro-daemon answers every SIP INVITE, over UDP and TCP, with the request
exactly as it arrived, Base64-encoded in two SIP responses, and SIP OPTIONS
health checks with 200 OK. Ships a sandboxed systemd unit, not enabled on
install.")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/kelvaro-daemon/conffiles
    ${PROJECT_SOURCE_DIR}/dist/debian/kelvaro-daemon/postinst
    ${PROJECT_SOURCE_DIR}/dist/debian/kelvaro-daemon/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/kelvaro-daemon/postrm)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# The tester's package; its install rules (component "sondar") live with it.
set(CPACK_DEBIAN_SONDAR_PACKAGE_NAME sondar)
set(CPACK_COMPONENT_SONDAR_DISPLAY_NAME "Sondar")
if(NOT CPACK_COMPONENT_SONDAR_DESCRIPTION)
  set(CPACK_COMPONENT_SONDAR_DESCRIPTION "SIP ALG and download speed tester
A one-button dialog that runs the kelvaro probe against the provider's
mirror daemon and measures the download speed.")
endif()

include(CPack)
