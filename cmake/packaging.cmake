# What a station gets. Everything below is the component "programs",
# installed by default; the board simulator is the component "simulator",
# installed only on request:
#   cmake --install build --component simulator --prefix PREFIX
#
# Native builds (the .deb, and make install):
#   bin/                      the programs
#   share/man/man1/           every manual page of man/, gzipped, and each
#                             page that covers two commands under both names
#   lib/udev/rules.d/         packaging/60-boardcheck.rules (udev reads it
#                             there when the prefix is /usr)
#   share/doc/boardcheck/     README.md, the licence as a machine-readable
#                             copyright file, changelog.gz
# The Windows cross build (the .zip, all in one folder
# boardcheck-VERSION-windows-x64/): the .exe files, each with a version
# resource, every manual page with its Windows sections as plain text with
# CR LF line ends (NAME.txt beside NAME.exe), COM-PORTS.txt and LICENSE.txt.
#
# A program added to the station in a folder of its own calls
# boardcheck_add_station_program() (cmake/station-program.cmake), which
# gives it its version resource and installs it, and brings its page as
# man/NAME.1; the pages, the stripping and the documents of both packages
# pick it up.
set(BOARDCHECK_PROGRAMS tiltcheck loopcheck-mcp2200 loopcheck-ft2232)
set(CPACK_PACKAGE_CONTACT "Boardcheck station team <stations@boardcheck.example.org>")
set(boardcheck_source_dir ${PROJECT_SOURCE_DIR})
set(man_source_dir ${boardcheck_source_dir}/man)
file(GLOB man_pages CONFIGURE_DEPENDS ${man_source_dir}/*.1)
# Pages that document two commands: the second command's page is the first
# one under its own name (a symbolic link in the .deb, a copy in the .zip).
# man/ has the same link, so that man -l finds the page under either name in
# the source tree; the packages make their own.
set(man_page_aliases loopcheck-ft2232=loopcheck-mcp2200)
foreach(alias ${man_page_aliases})
  string(REGEX REPLACE "=.*" "" name ${alias})
  list(REMOVE_ITEM man_pages ${man_source_dir}/${name}.1)
endforeach()

# What Windows shows as each tester's description (Properties, Details); a
# program in a folder of its own gives its own with the same function.
boardcheck_add_version_resource(tiltcheck
                                "Self-test of MMA7455L accelerometer boards on a Quarlin adapter")
boardcheck_add_version_resource(loopcheck-mcp2200
                                "Self-test of MCP2200 USB-to-UART boards with a TX-RX jumper")
boardcheck_add_version_resource(loopcheck-ft2232
                                "Self-test of FT2232 USB-to-UART boards with a TX-RX jumper")

find_program(BOARDCHECK_GZIP gzip)

if(WIN32)
  install(TARGETS ${BOARDCHECK_PROGRAMS} RUNTIME DESTINATION . COMPONENT programs)
  install(FILES ${boardcheck_source_dir}/packaging/COM-PORTS.txt DESTINATION .
          COMPONENT programs)

  # Stations have no manual page reader: the pages go in as text files,
  # each with its Windows sections instead of its Linux ones.
  find_program(BOARDCHECK_MAN_FORMATTER NAMES groff mandoc)
  set(document_dir ${CMAKE_BINARY_DIR}/documents)
  set(document_script ${CMAKE_CURRENT_LIST_DIR}/windows-document.cmake)
  set(documents)
  set(license_text ${document_dir}/LICENSE.txt)
  add_custom_command(OUTPUT ${license_text}
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${boardcheck_source_dir}/LICENSE
                             -DOUTPUT=${license_text} -P ${document_script}
                     DEPENDS ${boardcheck_source_dir}/LICENSE ${document_script} VERBATIM)
  list(APPEND documents ${license_text})
  if(BOARDCHECK_MAN_FORMATTER)
    set(rendered)
    foreach(page ${man_pages})
      get_filename_component(name ${page} NAME_WE)
      list(APPEND rendered "${name}=${page}")
    endforeach()
    foreach(alias ${man_page_aliases})
      string(REPLACE "=" ";" pair ${alias})
      list(GET pair 0 name)
      list(GET pair 1 page)
      list(APPEND rendered "${name}=${man_source_dir}/${page}.1")
    endforeach()
    foreach(entry ${rendered})
      string(REGEX MATCH "^([^=]+)=(.*)$" matched "${entry}")
      set(text ${document_dir}/${CMAKE_MATCH_1}.txt)
      add_custom_command(OUTPUT ${text}
                         COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_MATCH_2} -DOUTPUT=${text}
                                 -DFORMATTER=${BOARDCHECK_MAN_FORMATTER} -P ${document_script}
                         DEPENDS ${CMAKE_MATCH_2} ${document_script} VERBATIM)
      list(APPEND documents ${text})
    endforeach()
  else()
    message(WARNING "packaging: neither groff nor mandoc found (Debian package "
                    "groff-base): the .zip gets no manual pages")
  endif()
  add_custom_target(station_documents ALL DEPENDS ${documents})
  install(FILES ${documents} DESTINATION . COMPONENT programs)
else()
  install(TARGETS ${BOARDCHECK_PROGRAMS} RUNTIME DESTINATION bin COMPONENT programs)
  if(TARGET boardsim)
    install(TARGETS boardsim RUNTIME DESTINATION bin COMPONENT simulator EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${boardcheck_source_dir}/packaging/60-boardcheck.rules
          DESTINATION lib/udev/rules.d COMPONENT programs)

  # The pages go in gzipped (-n: no name or time stamp, so the same page
  # packs to the same bytes).
  set(man_build_dir ${CMAKE_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${man_build_dir})
  if(BOARDCHECK_GZIP)
    set(man_suffix .1.gz)
  else()
    set(man_suffix .1)
  endif()
  set(installed_pages)
  foreach(page ${man_pages})
    get_filename_component(name ${page} NAME_WE)
    if(BOARDCHECK_GZIP)
      set(packed ${man_build_dir}/${name}${man_suffix})
      add_custom_command(OUTPUT ${packed}
                         COMMAND ${BOARDCHECK_GZIP} -9 -n -c ${page} > ${packed}
                         DEPENDS ${page} VERBATIM)
      list(APPEND installed_pages ${packed})
    else()
      list(APPEND installed_pages ${page})
    endif()
  endforeach()
  foreach(alias ${man_page_aliases})
    string(REPLACE "=" ";" pair ${alias})
    list(GET pair 0 name)
    list(GET pair 1 page)
    # Made by the build, after the page it points to: a link made while
    # configuring dangles until then, and make finds no rule for it.
    set(link ${man_build_dir}/${name}${man_suffix})
    if(BOARDCHECK_GZIP)
      set(target_page ${man_build_dir}/${page}${man_suffix})
    else()
      set(target_page ${boardcheck_source_dir}/man/${page}.1)
    endif()
    add_custom_command(OUTPUT ${link}
                       COMMAND ${CMAKE_COMMAND} -E create_symlink ${page}${man_suffix} ${link}
                       DEPENDS ${target_page} VERBATIM)
    list(APPEND installed_pages ${link})
  endforeach()

  # The package's documents: the machine-readable copyright file made from
  # LICENSE (so the licence text has one source), the change log, the README.
  set(doc_build_dir ${CMAKE_BINARY_DIR}/doc)
  file(READ ${boardcheck_source_dir}/LICENSE license)
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" license_body "${license}")
  string(REGEX REPLACE "\n$" "" license_body "${license_body}")
  string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
  string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
  file(CONFIGURE OUTPUT ${doc_build_dir}/copyright @ONLY CONTENT [=[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: boardcheck
Upstream-Contact: @CPACK_PACKAGE_CONTACT@

Files: *
Copyright: @BOARDCHECK_COPYRIGHT_YEARS@ @BOARDCHECK_COPYRIGHT_HOLDER@
License: MIT
 @license_body@
]=])
  set(changelog ${boardcheck_source_dir}/packaging/debian/changelog)
  if(BOARDCHECK_GZIP)
    set(installed_changelog ${doc_build_dir}/changelog.gz)
    add_custom_command(OUTPUT ${installed_changelog}
                       COMMAND ${BOARDCHECK_GZIP} -9 -n -c ${changelog} > ${installed_changelog}
                       DEPENDS ${changelog} VERBATIM)
  else()
    set(installed_changelog ${changelog})
  endif()

  add_custom_target(manpages ALL DEPENDS ${installed_pages} ${installed_changelog})
  install(FILES ${installed_pages} DESTINATION share/man/man1 COMPONENT programs)
  install(FILES ${doc_build_dir}/copyright ${installed_changelog}
                ${boardcheck_source_dir}/README.md
          DESTINATION share/doc/boardcheck COMPONENT programs)

  # A stripped install (cpack, cmake --install --strip) also drops the
  # compiler's version notes (.comment) from every program, whichever folder
  # installs it: this runs after every other install rule of the project.
  function(boardcheck_strip_compiler_notes)
    install(CODE "set(boardcheck_strip \"${CMAKE_STRIP}\")" COMPONENT programs)
    install(CODE [=[
      if(CMAKE_INSTALL_DO_STRIP AND boardcheck_strip)
        # The manifest names the files without DESTDIR.
        foreach(listed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
          set(installed "$ENV{DESTDIR}${listed}")
          if(installed MATCHES "/bin/[^/]+$" AND NOT IS_SYMLINK "${installed}")
            file(READ "${installed}" magic LIMIT 4 HEX)
            if(magic STREQUAL "7f454c46")
              execute_process(COMMAND "${boardcheck_strip}" --remove-section=.comment
                                      --remove-section=.note "${installed}"
                              RESULT_VARIABLE stripped)
              if(NOT stripped EQUAL 0)
                message(FATAL_ERROR "strip failed on ${installed}")
              endif()
            endif()
          endif()
        endforeach()
      endif()
    ]=] COMPONENT programs)
  endfunction()
  cmake_language(DEFER CALL boardcheck_strip_compiler_notes)
endif()

# ---- CPack ----------------------------------------------------------------
set(CPACK_PACKAGE_NAME boardcheck)
set(CPACK_PACKAGE_VENDOR "${BOARDCHECK_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://boardcheck.example.org")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "self-test programs for accelerometer and USB-to-UART boards on a serial port")
set(CPACK_COMPONENTS_ALL programs)
set(CPACK_STRIP_FILES ON)
# Only the programs: never the build trees, the repository or editor files.
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\\\.git/" "\\\\.swp$")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The zip unpacks into one folder of its own name, as Windows users
  # expect, not into the folder it is unpacked in.
  set(CPACK_PACKAGE_FILE_NAME "boardcheck-${PROJECT_VERSION}-windows-x64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies come from the binaries themselves (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING AND BOARDCHECK_DEBIAN_ARCH)
    # An ARM cross build (cmake/aarch64-linux-gnu.cmake,
    # cmake/arm-linux-gnueabihf.cmake). dpkg-shlibdeps finds the libraries
    # of the programs' own ELF class among the multiarch ones (libc6:arm64
    # ...), so the dependencies come from the same place as natively.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BOARDCHECK_DEBIAN_ARCH})
  endif()
  # preinst refuses the armhf package on an ARMv6 board; postinst and postrm
  # make udev read the rules again and apply them to the ports already
  # plugged in.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${boardcheck_source_dir}/packaging/debian/preinst
                                         ${boardcheck_source_dir}/packaging/debian/postinst
                                         ${boardcheck_source_dir}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Below the summary line, which comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Console programs for a test station. The operator attaches a board, presses a
key and reads the verdict, then connects the next board.
tiltcheck tests MMA7455L accelerometer boards through a Quarlin serial bus
adapter: it reads the chip's register 0x0D over SPI and passes the board when
it holds 0x1D.
loopcheck-mcp2200 and loopcheck-ft2232 test USB-to-UART boards whose TX and
RX are joined by a jumper: a byte sent must come back, then traffic keeps
the activity LEDs lit until a key is pressed.
boardlog runs a tester and appends one CSV record per board to a log;
boardreport makes the yield report (terminal, HTML, JSON) from such logs.
The udev rules give the logged-in user the boards' serial ports and keep
ModemManager off them.")
endif()

include(CPack)
