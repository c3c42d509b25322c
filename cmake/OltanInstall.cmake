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

# The libraries are the suite's own, used by its programs only: they live in a private folder
# under the multiarch library folder (no ldconfig, no sonames to promise), the programs find
# them there through their RUNPATH, the libraries find each other beside themselves. RUNPATH
# (new dtags) leaves LD_LIBRARY_PATH in charge where a user sets it. An installed tree works
# wherever it is copied.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(OLTAN_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/oltan-suite)
else()
  set(OLTAN_LIBDIR lib/oltan-suite)
endif()
set(OLTAN_MANDIR ${CMAKE_INSTALL_DATAROOTDIR}/man/man1)
set(OLTAN_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/oltan-suite)
# Where a program of an installed tree looks for the libraries it loads by path.
if(TARGET platform)
  target_compile_definitions(platform PRIVATE OLTAN_PRIVATE_LIBDIR="${OLTAN_LIBDIR}")
endif()

foreach(lib IN LISTS OLTAN_INSTALL_LIBRARIES)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    target_link_options(${lib} PRIVATE -Wl,--enable-new-dtags)
    install(TARGETS ${lib} LIBRARY DESTINATION ${OLTAN_LIBDIR} COMPONENT runtime)
  endif()
endforeach()

# Each program's man page comes from its --help and --version, with FILES, EXAMPLES and SEE
# ALSO from docs/man/NAME.h2m; its bash completion from the options its --help lists.
find_program(HELP2MAN help2man)
set(OLTAN_MANPAGES)
set(OLTAN_COMPLETIONS)
foreach(program IN LISTS OLTAN_INSTALL_PROGRAMS)
  if(NOT TARGET ${program})
    continue()
  endif()
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${OLTAN_LIBDIR}")
  target_link_options(${program} PRIVATE -Wl,--enable-new-dtags)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  if(OLTAN_FUZZ)
    continue()
  endif()
  # The program runs without a display and with settings in the build tree, so making the
  # page or the completion touches nothing of the user's.
  set(quiet_env QT_QPA_PLATFORM=offscreen
      XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/man/config
      XDG_DATA_HOME=${CMAKE_BINARY_DIR}/man/config
      ASAN_OPTIONS=detect_leaks=0)
  set(completion ${CMAKE_BINARY_DIR}/completions/${program})
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/config
                                               ${CMAKE_BINARY_DIR}/completions
    COMMAND ${CMAKE_COMMAND} -E env ${quiet_env}
            bash ${CMAKE_SOURCE_DIR}/scripts/make-completion.sh $<TARGET_FILE:${program}>
            ${program} ${completion}
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/scripts/make-completion.sh
    COMMENT "Bash completion of ${program}"
    VERBATIM)
  list(APPEND OLTAN_COMPLETIONS ${completion})
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    COMPONENT runtime)
  if(HELP2MAN)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    set(include ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m)
    set(include_args)
    set(include_deps)
    if(EXISTS ${include})
      set(include_args --include=${include})
      set(include_deps ${include})
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/config
      COMMAND ${CMAKE_COMMAND} -E env ${quiet_env}
              ${HELP2MAN} --no-info --no-discard-stderr
              "--name=${OLTAN_SUMMARY_${program}}" --section=1
              --source=Oltan --manual=Oltan\ PLC\ tools ${include_args}
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program} ${include_deps}
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND OLTAN_MANPAGES ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${OLTAN_MANDIR} COMPONENT runtime)
  endif()
endforeach()
if(OLTAN_COMPLETIONS)
  add_custom_target(completions ALL DEPENDS ${OLTAN_COMPLETIONS})
endif()
if(OLTAN_MANPAGES)
  add_custom_target(manpages ALL DEPENDS ${OLTAN_MANPAGES})
elseif(NOT OLTAN_FUZZ)
  message(STATUS "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# Documents: the README of the installed tree (the repository's README speaks of build
# folders), the window guide, the licence and changelog, and commented examples.
install(FILES ${CMAKE_SOURCE_DIR}/docs/README.installed.md DESTINATION ${OLTAN_DOCDIR}
  RENAME README.md COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/docs/windows.md ${CMAKE_SOURCE_DIR}/packaging/copyright
  DESTINATION ${OLTAN_DOCDIR} COMPONENT runtime)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog
  COPYONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nfk ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${OLTAN_DOCDIR}
  COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/docs/examples/ports.conf
  ${CMAKE_SOURCE_DIR}/docs/examples/netbridge.conf
  ${CMAKE_SOURCE_DIR}/ddegate/examples/plant.json
  DESTINATION ${OLTAN_DOCDIR}/examples COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/fuzz/corpus/package/newer DESTINATION ${OLTAN_DOCDIR}/examples
  RENAME sample.PKG COMPONENT runtime)

# The window programs in the desktop's menu, with their icons.
foreach(program netbridge ddegate progload modcfg linkdemo)
  if(TARGET ${program})
    install(FILES ${CMAKE_SOURCE_DIR}/docs/desktop/oltan-${program}.desktop
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT runtime)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/icons/oltan-${program}.svg
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT runtime)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/icons/oltan-${program}.png
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/48x48/apps COMPONENT runtime)
  endif()
endforeach()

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

# The .deb: `bash scripts/package.sh` (cpack -G DEB in a build made with Debian's build
# flags, see there).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME oltan-suite)
set(CPACK_PACKAGE_VENDOR Oltan)
set(CPACK_PACKAGE_CONTACT "Oltan PLC tools maintainers <maintainers@oltan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC tools for small PLCs: link gateway, Modbus TCP, data exchange")
# The lines after the summary; an empty line becomes Debian's " ." paragraph break.
set(CPACK_PACKAGE_DESCRIPTION [=[
Tools for the PX0, PX1, PX2 and PZ programmable logic controllers and their
PX-ENET Ethernet module, speaking the PLC's serial link protocol:

 * netbridge: a gateway from UDP, TCP and Modbus TCP to a PLC on a serial
   port, as a window or as the service netbridge@NAME;
 * ddegate: a data-exchange server of live PLC values, with its library
   ddecore and the component plclink;
 * progload: downloads Rungsmith program packages into a PLC;
 * modcfg: finds and configures PX-ENET modules;
 * linkdemo, plccli, linkcli, ddeclient: clients for the window and the shell;
 * plcsim and enetsim: a simulated PLC and module for trying it all out.

Each program has a man page and a bash completion; the window programs have
desktop entries.]=])
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the window programs need Qt's display plugins too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/systemd/postinst
  ${CMAKE_SOURCE_DIR}/systemd/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
