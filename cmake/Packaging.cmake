# Installing on Debian and Ubuntu (and other Linux desktops):
#   cmake --install BUILD    the four programs, the menu entry and its icon,
#                            the manual pages, bash completion for kp2ctl, the
#                            README and copyright notes
#   cpack -G DEB             kp2-config_<version>_<arch>.deb from the same files
# scripts/package.sh does both from a fresh release build into dist/.
if(WIN32 OR APPLE)
  return()
endif()

include(GNUInstallDirs)

set(KP2_PACKAGE_MAINTAINER "kp2-config developers <kp2-config@example.org>"
    CACHE STRING "Name <address> of whoever answers for the Debian package")

# Folders made by the install get 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(kp2_packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(kp2_packaging_out ${PROJECT_BINARY_DIR}/packaging)

# The programs. kp2-sim comes along for trying the others without a handle.
set(kp2_programs kp2-config kp2-config-demo kp2ctl kp2-sim)
foreach(program ${kp2_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # Stripped (cmake --install --strip, and the package) as Debian strips:
    # without the compiler's notes either.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
      endif()")
  endif()
endforeach()

# The menu entry and its icon, in the sizes of the hicolor theme, scaled from
# the picture kp2-logo-gen paints for the settings tab.
if(TARGET kp2-config)
  install(FILES ${kp2_packaging}/kp2-config.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  find_package(Qt6 REQUIRED COMPONENTS Gui)
  add_executable(kp2-icon-gen ${kp2_packaging}/icon_gen.cpp)
  target_link_libraries(kp2-icon-gen PRIVATE Qt6::Gui)
  set(icon_sizes 16 22 24 32 48 64 128 256)
  set(icon_logo ${kp2_packaging_out}/logo-500.png)
  set(icon_files)
  set(icon_arguments)
  foreach(size ${icon_sizes})
    set(icon ${kp2_packaging_out}/icons/${size}x${size}/kp2-config.png)
    list(APPEND icon_files ${icon})
    list(APPEND icon_arguments ${icon} ${size})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  foreach(size ${icon_sizes})
    file(MAKE_DIRECTORY ${kp2_packaging_out}/icons/${size}x${size})
  endforeach()
  add_custom_command(
    OUTPUT ${icon_files}
    BYPRODUCTS ${icon_logo}
    COMMAND kp2-logo-gen ${icon_logo}
    COMMAND kp2-icon-gen ${icon_logo} ${icon_arguments}
    DEPENDS kp2-logo-gen kp2-icon-gen
    COMMENT "Painting the menu icon"
    VERBATIM)
  add_custom_target(kp2-icons ALL DEPENDS ${icon_files})
endif()

# Manual pages and the changelog: filled in with the version and the
# maintainer, compressed as Debian keeps them (gzip -9n: no name, no time).
set(kp2_compressed)
function(kp2_compress source output)
  configure_file(${source} ${kp2_packaging_out}/gen/${output} @ONLY)
  add_custom_command(
    OUTPUT ${kp2_packaging_out}/${output}.gz
    COMMAND sh -c "gzip -9n < '${kp2_packaging_out}/gen/${output}' > '${kp2_packaging_out}/${output}.gz'"
    DEPENDS ${kp2_packaging_out}/gen/${output}
    VERBATIM)
  set(kp2_compressed ${kp2_compressed} ${kp2_packaging_out}/${output}.gz PARENT_SCOPE)
endfunction()
foreach(program ${kp2_programs})
  if(TARGET ${program})
    kp2_compress(${kp2_packaging}/man/${program}.1.in ${program}.1)
    install(FILES ${kp2_packaging_out}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
kp2_compress(${kp2_packaging}/changelog.in changelog)
add_custom_target(kp2-manuals ALL DEPENDS ${kp2_compressed})

if(TARGET kp2ctl)
  install(FILES ${kp2_packaging}/kp2ctl.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kp2ctl)
endif()

# lintian's word on the one text it takes for a misspelling.
install(FILES ${kp2_packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME kp2-config)

# Documentation: the README with its screenshots, the copyright notes, the changelog.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${kp2_packaging}/copyright ${kp2_packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/screenshots DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.png")

# What the install takes, built alone: scripts/package.sh builds no tests or benchmarks.
add_custom_target(kp2-package-files)
foreach(target ${kp2_programs} kp2-icons kp2-manuals)
  if(TARGET ${target})
    add_dependencies(kp2-package-files ${target})
  endif()
endforeach()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kp2-config)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KP2_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration of the TUMO KP-2 lock handle over a serial port")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Reads and writes the memory of a TUMO KP-2 lock handle (RFID card reader
and PIN keypad) over its serial port: its settings, its table of 255 users
(card UID and PIN), its event journal and its clock. A write sends only what
differs from what the handle holds, after keeping a backup of it.

The package holds the window kp2-config (Qt 6, in Russian), kp2-config-demo
with a simulated handle, the command line kp2ctl for installers and their
scripts, and the handle simulator kp2-sim.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KP2_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own texts (dialog buttons) in Russian.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kp2_packaging}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
