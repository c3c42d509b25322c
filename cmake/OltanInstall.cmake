# How the suite installs and packages: programs in bin, shared libraries in lib, each with a
# RUNPATH relative to itself so an installed tree works wherever it lands; man pages made from
# each program's --help and --version by help2man; docs; systemd units; a .deb through CPack.
#
# A program or library joins by being named in a list below; one not built is skipped.

include(GNUInstallDirs)

set(OLTAN_INSTALL_PROGRAMS
  plcsim linkcli plccli plcreg ddeclient ddehost linkdemo netbridge
  ddegate progload modcfg enetsim)
set(OLTAN_INSTALL_LIBRARIES platform plclink ddecore)

# One line for each man page's NAME section.
set(OLTAN_SUMMARY_plcsim "simulated PLC on a pseudo-terminal")
set(OLTAN_SUMMARY_linkcli "read PLC devices with plain link exchanges")
set(OLTAN_SUMMARY_plccli "read, write and watch PLC devices through plclink")
set(OLTAN_SUMMARY_plcreg "register a component library for the current user")
set(OLTAN_SUMMARY_ddeclient "talk to a data-exchange server from the shell")
set(OLTAN_SUMMARY_ddehost "host libddecore from the command line")
set(OLTAN_SUMMARY_linkdemo "example client window of the plclink component")
set(OLTAN_SUMMARY_netbridge "gateway from UDP, TCP and Modbus TCP to a PLC on a serial port")
set(OLTAN_SUMMARY_ddegate "data-exchange server of PLC values")
set(OLTAN_SUMMARY_progload "PLC program loader")
set(OLTAN_SUMMARY_modcfg "configurator of network modules")
set(OLTAN_SUMMARY_enetsim "simulated network module")

# Libraries sit in lib; the programs find them there, the libraries find each other beside
# themselves. RUNPATH (new dtags) leaves LD_LIBRARY_PATH in charge where a user sets it.
set(OLTAN_LIBDIR lib)
set(OLTAN_MANDIR ${CMAKE_INSTALL_DATAROOTDIR}/man/man1)
set(OLTAN_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/oltan-suite)

foreach(lib IN LISTS OLTAN_INSTALL_LIBRARIES)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    target_link_options(${lib} PRIVATE -Wl,--enable-new-dtags)
    install(TARGETS ${lib} LIBRARY DESTINATION ${OLTAN_LIBDIR} COMPONENT runtime)
  endif()
endforeach()

find_program(HELP2MAN help2man)
set(OLTAN_MANPAGES)
foreach(program IN LISTS OLTAN_INSTALL_PROGRAMS)
  if(NOT TARGET ${program})
    continue()
  endif()
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${OLTAN_LIBDIR}")
  target_link_options(${program} PRIVATE -Wl,--enable-new-dtags)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(HELP2MAN AND NOT OLTAN_FUZZ)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    # The program runs without a display and with settings in the build tree, so making the
    # page touches nothing of the user's.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/config
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/man/config
              XDG_DATA_HOME=${CMAKE_BINARY_DIR}/man/config
              ASAN_OPTIONS=detect_leaks=0
              ${HELP2MAN} --no-info --no-discard-stderr
              "--name=${OLTAN_SUMMARY_${program}}" --section=1
              --source=Oltan --manual=Oltan\ PLC\ tools
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program}
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND OLTAN_MANPAGES ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${OLTAN_MANDIR} COMPONENT runtime)
  endif()
endforeach()
if(OLTAN_MANPAGES)
  add_custom_target(manpages ALL DEPENDS ${OLTAN_MANPAGES})
elseif(NOT OLTAN_FUZZ)
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/windows.md
  DESTINATION ${OLTAN_DOCDIR} COMPONENT runtime)

# Services: a system unit template per gateway settings file with its service user, and a
# user unit for the data-exchange server where its folder brings one.
set(OLTAN_UNITDIR lib/systemd)
install(FILES ${CMAKE_SOURCE_DIR}/systemd/netbridge@.service
  DESTINATION ${OLTAN_UNITDIR}/system COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/systemd/oltan-netbridge.sysusers
  DESTINATION lib/sysusers.d RENAME oltan-netbridge.conf COMPONENT runtime)
if(EXISTS ${CMAKE_SOURCE_DIR}/ddegate/ddegate.service)
  install(FILES ${CMAKE_SOURCE_DIR}/ddegate/ddegate.service
    DESTINATION ${OLTAN_UNITDIR}/user COMPONENT runtime)
endif()

# The .deb: `bash scripts/package.sh` (cpack -G DEB in the release build).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME oltan-suite)
set(CPACK_PACKAGE_VENDOR Oltan)
set(CPACK_PACKAGE_CONTACT "Oltan PLC tools maintainers <maintainers@oltan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC tools for small PLCs: link gateway, Modbus TCP, data exchange, simulators")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The libraries come from dpkg-shlibdeps; the window programs need Qt's display plugins too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/systemd/postinst)
include(CPack)
