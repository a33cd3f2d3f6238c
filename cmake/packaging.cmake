# What the packages hold beyond the programs and resources, and CPack's
# settings: a .deb on Linux (make package), an NSIS installer from the Windows
# cross-build (make package-windows). Both come from the install rules, so a
# package holds exactly what `cmake --install` puts in place.

set(KV3_PACKAGE_CONTACT "Orlenby <kv3-bridge@orlenby.invalid>" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME kv3-bridge)
set(CPACK_PACKAGE_VENDOR Orlenby)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KV3_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Expedition's instrument channels for the Kestrova watch app")
set(CPACK_PACKAGE_DESCRIPTION
    "KV3 Bridge connects to Expedition, the sailing navigation program, reads its
live instrument channels and serves them as JSON over HTTP on the boat's
network for the Kestrova2 and 3 app on Apple Watch.

It comes as a desktop program (KV3_Bridge) and as a program without a window
(kv3_bridged) with a systemd service, kv3-bridged, which is not enabled on
installation. expedition_sim stands in for Expedition, for trying it out.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  # Windows: the MinGW runtime and Qt beside a cross-built window, which links
  # them as DLLs; the programs without a window carry their runtime inside
  # (apps/CMakeLists.txt links them statically).
  if(KV3_BUILD_GUI AND KV3_MINGW_QT_PREFIX)
    foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE dll_path
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      get_filename_component(dll_path "${dll_path}" REALPATH)
      install(FILES "${dll_path}" DESTINATION ${CMAKE_INSTALL_BINDIR})
    endforeach()
    foreach(module Core Gui Network Widgets)
      install(FILES "${KV3_MINGW_QT_PREFIX}/bin/Qt6${module}.dll" DESTINATION ${CMAKE_INSTALL_BINDIR})
    endforeach()
    # Qt looks for its plugins in folders beside the program.
    install(FILES "${KV3_MINGW_QT_PREFIX}/plugins/platforms/qwindows.dll" DESTINATION ${CMAKE_INSTALL_BINDIR}/platforms)
    install(FILES "${KV3_MINGW_QT_PREFIX}/plugins/styles/qwindowsvistastyle.dll"
            DESTINATION ${CMAKE_INSTALL_BINDIR}/styles)
    install(FILES "${KV3_MINGW_QT_PREFIX}/plugins/imageformats/qico.dll" DESTINATION ${CMAKE_INSTALL_BINDIR}/imageformats)
    # install(FILES) leaves the copies as they are, with their debug sections
    # (libstdc++ alone 23 MB): strip the installed ones, as CMake does our programs.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        file(GLOB_RECURSE dlls \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/*.dll\")
        foreach(dll IN LISTS dlls)
          execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${dll}\" COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
      endif()")
  endif()

  set(CPACK_GENERATOR NSIS)
  # CMake's NSIS template with hooks for packaging/windows/installer.nsh: the
  # data folder's rights, the firewall rule, start at sign-in, and the refusal
  # while the program runs, which must come before the old version is uninstalled.
  list(APPEND CMAKE_MODULE_PATH "${CMAKE_SOURCE_DIR}/packaging/windows")
  set(CPACK_KV3_NSIS_INCLUDE "${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsh")
  # The program started at sign-in: the window when there is one.
  if(KV3_BUILD_GUI)
    set(kv3_startup_program KV3_Bridge.exe)
  else()
    set(kv3_startup_program kv3_bridged.exe)
  endif()
  # The installer's own version resource wants four numbers.
  set(kv3_version_quad "${PROJECT_VERSION}")
  string(REGEX MATCHALL "[.]" kv3_dots "${kv3_version_quad}")
  list(LENGTH kv3_dots kv3_dot_count)
  if(kv3_dot_count LESS 3)
    foreach(kv3_i RANGE ${kv3_dot_count} 2)
      string(APPEND kv3_version_quad ".0")
    endforeach()
  endif()
  # A 64-bit installer, as the programs are: it runs where they do, on Windows and in a 64-bit Wine.
  # One string: a list's ";" would start an NSIS comment.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!define KV3_STARTUP_PROGRAM ${kv3_startup_program}")
  string(APPEND CPACK_NSIS_DEFINES "\n!define KV3_VERSION ${PROJECT_VERSION}\n!define KV3_VERSION_QUAD ${kv3_version_quad}")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "KV3 Bridge")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "KV3 Bridge")
  set(CPACK_NSIS_PACKAGE_NAME "KV3 Bridge")
  set(CPACK_NSIS_DISPLAY_NAME "KV3 Bridge ${PROJECT_VERSION}")
  # Per machine, in the 64-bit Program Files.
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/EULA.txt")
  set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/assets/icon-192.ico")
  set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/assets/icon-192.ico")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\kv3_bridged.exe")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
  set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
  # Start-menu shortcuts: CPACK_PACKAGE_EXECUTABLES names programs in bin/,
  # CPACK_NSIS_MENU_LINKS any installed file.
  set(CPACK_PACKAGE_EXECUTABLES "")
  if(KV3_BUILD_GUI)
    list(APPEND CPACK_PACKAGE_EXECUTABLES KV3_Bridge "KV3 Bridge")
    set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\KV3_Bridge.exe")
  endif()
  # It opens a console window, which closing stops: the name says so. Made by
  # hand, as CPACK_PACKAGE_EXECUTABLES gives no arguments: without the raw
  # sentences (ten a second) the console keeps its first lines, the one saying
  # that closing it stops the bridge among them, and the watch lines.
  set(kv3_console_link "$SMPROGRAMS\\$STARTMENU_FOLDER\\KV3 Bridge in a console window.lnk")
  set(CPACK_NSIS_CREATE_ICONS_EXTRA
      "  CreateShortCut '${kv3_console_link}' '$INSTDIR\\bin\\kv3_bridged.exe' '--no-feed-lines'")
  set(CPACK_NSIS_DELETE_ICONS_EXTRA "  Delete '$SMPROGRAMS\\$MUI_TEMP\\KV3 Bridge in a console window.lnk'")
  set(CPACK_NSIS_MENU_LINKS "bin/Help.txt" "KV3 Bridge Help")
  # The data folder (ProgramData\Orlenby\Kestrova3 Bridge) is the user's: the
  # uninstaller removes what it installed and nothing else.
else()
  set(KV3_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
  # The unit names the program by its full path, so it is made when installing,
  # for the prefix installed to: /usr in the package, another with --prefix.
  set(KV3_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Where the systemd unit is installed, under the prefix")
  install(CODE "
    set(KV3_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(KV3_UNIT_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${KV3_INSTALL_DATADIR}\")
    set(KV3_UNIT_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${KV3_DOCDIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/kv3-bridged.service.in\"
                   \"${CMAKE_BINARY_DIR}/packaging/kv3-bridged.service\" @ONLY)")
  install(FILES ${CMAKE_BINARY_DIR}/packaging/kv3-bridged.service DESTINATION ${KV3_SYSTEMD_UNITDIR})

  # The changelog's date is the commit's, so the same source gives the same package.
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct OUTPUT_VARIABLE commit_time
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0 OR commit_time STREQUAL "")
    string(TIMESTAMP commit_time "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  # Names by hand: strftime's %a and %b would follow the build machine's locale.
  string(TIMESTAMP day "%w" UTC)
  string(TIMESTAMP month "%m" UTC)
  set(day_names Sun Mon Tue Wed Thu Fri Sat)
  list(GET day_names ${day} day_name)
  math(EXPR month "${month} - 1")
  set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET month_names ${month} month_name)
  string(TIMESTAMP KV3_CHANGELOG_DATE "${day_name}, %d ${month_name} %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP KV3_COPYRIGHT_YEAR "%Y" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  # Debian's copyright file carries the licence itself; its lines are indented, empty ones are " .".
  file(STRINGS ${CMAKE_SOURCE_DIR}/EULA.txt eula_lines)
  set(KV3_LICENSE_TEXT "")
  foreach(line IN LISTS eula_lines)
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line STREQUAL "")
      string(APPEND KV3_LICENSE_TEXT " .\n")
    else()
      string(APPEND KV3_LICENSE_TEXT " ${line}\n")
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
  file(APPEND ${CMAKE_BINARY_DIR}/packaging/copyright "\nLicense: Orlenby-EULA\n${KV3_LICENSE_TEXT}")

  # Manual pages and the changelog go compressed, as Debian keeps them.
  find_program(KV3_GZIP gzip REQUIRED)
  set(compressed "")
  foreach(page kv3_bridged.1 expedition_sim.1 KV3_Bridge.1)
    if(page STREQUAL "KV3_Bridge.1" AND NOT KV3_BUILD_GUI)
      continue()
    endif()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.gz
                       COMMAND ${KV3_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/man/${page} > ${CMAKE_BINARY_DIR}/packaging/${page}.gz
                       DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page} VERBATIM)
    list(APPEND compressed ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                     COMMAND ${KV3_GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                     DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
  list(APPEND compressed ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_target(kv3_package_docs ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${KV3_DOCDIR})
  # A starting config.json: the defaults, as `kv3_bridged --print-config` prints them (a test keeps them equal).
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/examples/config.json DESTINATION ${KV3_DOCDIR}/examples)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies come from the programs' shared libraries, not from a list,
  # but for the watch view's chart library, a file the bridge serves from its
  # package: CPack puts what dpkg-shlibdeps finds after this.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjs-dygraphs (>= 2.2)")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
      ${CMAKE_SOURCE_DIR}/packaging/deb/prerm ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
