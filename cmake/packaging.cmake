# What a station gets: the three programs, and
#   native builds: their manual pages, as share/man/man1/*.1.gz, and a .deb;
#   the Windows cross build: the .exe files and COM-PORTS.txt at the top of
#   a .zip (statically linked by cmake/mingw-w64.cmake, so a bare Windows PC
#   needs no extra DLL).
# Everything above is the component "programs", installed by default. The
# board simulator is the component "simulator", installed only on request:
#   cmake --install build --component simulator --prefix PREFIX
set(BOARDCHECK_PROGRAMS tiltcheck loopcheck-mcp2200 loopcheck-ft2232)

if(WIN32)
  install(TARGETS ${BOARDCHECK_PROGRAMS} RUNTIME DESTINATION . COMPONENT programs)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/../packaging/COM-PORTS.txt DESTINATION .
          COMPONENT programs)
else()
  install(TARGETS ${BOARDCHECK_PROGRAMS} RUNTIME DESTINATION bin COMPONENT programs)
  if(TARGET boardsim)
    install(TARGETS boardsim RUNTIME DESTINATION bin COMPONENT simulator EXCLUDE_FROM_ALL)
  endif()

  # The pages go in gzipped (-n: no name or time stamp, so the same page
  # packs to the same bytes). loopcheck.1 covers both variants; each variant's
  # name is a one-line .so page that man follows to it.
  set(man_source_dir ${CMAKE_CURRENT_LIST_DIR}/../man)
  set(man_build_dir ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${man_build_dir})
  set(man_pages)
  foreach(page tiltcheck loopcheck)
    list(APPEND man_pages ${man_source_dir}/${page}.1)
  endforeach()
  foreach(variant mcp2200 ft2232)
    set(alias ${man_build_dir}/loopcheck-${variant}.1)
    file(CONFIGURE OUTPUT ${alias} CONTENT ".so man1/loopcheck.1\n")
    list(APPEND man_pages ${alias})
  endforeach()

  find_program(BOARDCHECK_GZIP gzip)
  set(installed_pages)
  foreach(page ${man_pages})
    get_filename_component(name ${page} NAME)
    if(BOARDCHECK_GZIP)
      set(packed ${man_build_dir}/${name}.gz)
      add_custom_command(OUTPUT ${packed}
                         COMMAND ${BOARDCHECK_GZIP} -9 -n -c ${page} > ${packed}
                         DEPENDS ${page} VERBATIM)
      list(APPEND installed_pages ${packed})
    else()
      list(APPEND installed_pages ${page})
    endif()
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${installed_pages})
  install(FILES ${installed_pages} DESTINATION share/man/man1 COMPONENT programs)
endif()

# ---- CPack ----------------------------------------------------------------
set(CPACK_PACKAGE_NAME boardcheck)
set(CPACK_PACKAGE_VENDOR "Boardcheck station team")
set(CPACK_PACKAGE_CONTACT "Boardcheck station team <stations@boardcheck.example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://boardcheck.example.org")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "self-test programs for accelerometer and USB-to-UART boards on a serial port")
set(CPACK_COMPONENTS_ALL programs)
set(CPACK_STRIP_FILES ON)
# Only the programs: never the build trees, the repository or editor files.
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\\\.git/" "\\\\.swp$")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME "boardcheck-${PROJECT_VERSION}-windows-x64")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies come from the binaries themselves (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Below the summary line, which comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Console programs for a test station. The operator attaches a board, presses a
key and reads the verdict, then connects the next board.
tiltcheck tests MMA7455L accelerometer boards through a Quarlin serial bus
adapter: it reads the chip's register 0x0D over SPI and passes the board when
it holds 0x1D.
loopcheck-mcp2200 and loopcheck-ft2232 test USB-to-UART boards whose TX and
RX are joined by a jumper: a byte sent must come back, then traffic keeps
the activity LEDs lit until a key is pressed.")
endif()

include(CPack)
