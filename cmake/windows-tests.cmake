# The end-to-end cases a second time, against the cross-built Windows
# programs (make windows puts them in build-windows/bin) run under Wine,
# each board's pty linked to a COM port in a private Wine prefix.
#
# The Wine run has a test binary of its own: the cases that only Windows
# port names have (cases/windows.txt) must be in the list that test
# discovery reads from the binary, and discovery runs without the tests'
# environment.
option(BOARDCHECK_WINDOWS_TESTS "Run the end-to-end cases against the Windows programs under Wine"
       ON)
if(NOT BOARDCHECK_WINDOWS_TESTS)
  return()
endif()

find_program(BOARDCHECK_MINGW_CXX x86_64-w64-mingw32-g++)
find_program(BOARDCHECK_WINE wine)
find_program(BOARDCHECK_WINESERVER wineserver)
if(NOT BOARDCHECK_MINGW_CXX OR NOT BOARDCHECK_WINE OR NOT BOARDCHECK_WINESERVER)
  message(STATUS "Windows suite under Wine: SKIPPED, it needs x86_64-w64-mingw32-g++, wine and "
                 "wineserver (Debian packages g++-mingw-w64-x86-64, wine, wine64)")
  return()
endif()
if(NOT TARGET e2e_test)
  message(STATUS "Windows suite under Wine: SKIPPED, there is no e2e_test to build it from")
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

set(BOARDCHECK_WINDOWS_BIN_DIR ${CMAKE_SOURCE_DIR}/build-windows/bin CACHE PATH
    "The cross-built Windows programs that the Wine suite runs")
set(BOARDCHECK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

# Built exactly as e2e_test is, plus the Wine launcher.
get_target_property(e2e_dir e2e_test SOURCE_DIR)
get_target_property(e2e_sources e2e_test SOURCES)
get_target_property(e2e_libraries e2e_test LINK_LIBRARIES)
get_target_property(e2e_definitions e2e_test COMPILE_DEFINITIONS)
set(e2e_wine_sources ${CMAKE_SOURCE_DIR}/tests/e2e/wine_launcher.cpp)
foreach(source IN LISTS e2e_sources)
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${e2e_dir})
  list(APPEND e2e_wine_sources ${source})
endforeach()
add_executable(e2e_wine_test ${e2e_wine_sources})
target_link_libraries(e2e_wine_test PRIVATE ${e2e_libraries})
target_compile_definitions(e2e_wine_test PRIVATE ${e2e_definitions} E2E_WITH_WINE)

set(wine_env_script ${CMAKE_SOURCE_DIR}/tests/e2e/wine-env.sh)
add_test(NAME wine.setup COMMAND sh ${wine_env_script} start ${BOARDCHECK_WINE_PREFIX})
add_test(NAME wine.cleanup COMMAND sh ${wine_env_script} stop ${BOARDCHECK_WINE_PREFIX})
# A new prefix takes about 10 s to make; a hung Wine must not hold the run.
set_tests_properties(wine.setup PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 300)
set_tests_properties(wine.cleanup PROPERTIES FIXTURES_CLEANUP wine LABELS wine TIMEOUT 60)

# Test discovery passes the properties on as one list, so ENVIRONMENT can
# carry one variable only: the paths are built in, and the same variables
# set by hand override them.
target_compile_definitions(
  e2e_wine_test PRIVATE E2E_WINDOWS_BIN_DIR_BUILT_IN="${BOARDCHECK_WINDOWS_BIN_DIR}"
                        E2E_WINE_PREFIX_BUILT_IN="${BOARDCHECK_WINE_PREFIX}"
                        E2E_WINE_BUILT_IN="${BOARDCHECK_WINE}")
gtest_discover_tests(e2e_wine_test
  TEST_PREFIX "wine." NO_PRETTY_VALUES
  PROPERTIES ENVIRONMENT E2E_LAUNCHER=wine FIXTURES_REQUIRED wine LABELS wine)
message(STATUS "Windows suite under Wine: on (programs from ${BOARDCHECK_WINDOWS_BIN_DIR})")

# ---- Wine-only tests (tests/windows) ---------------------------------------
# Small Windows programs that exercise one binding through the real Win32
# API under Wine, cross-compiled here with the same flags as the programs,
# and the native tests that run them.
set(windows_test_program_dir ${CMAKE_BINARY_DIR}/windows-test-programs)
set(windows_tests_dir ${CMAKE_SOURCE_DIR}/tests/windows)
function(windows_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 program "" "" "SOURCES;INCLUDES;LIBRARIES")
  set(sources)
  foreach(source IN LISTS program_SOURCES)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/${source})
  endforeach()
  set(includes)
  foreach(dir IN LISTS program_INCLUDES)
    list(APPEND includes -I${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
  set(output ${windows_test_program_dir}/${name}.exe)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${windows_test_program_dir}
    COMMAND ${BOARDCHECK_MINGW_CXX} -std=c++17 -O2 -g -Wall -Wextra -Werror ${includes}
            ${sources} -o ${output} -static -static-libgcc -static-libstdc++
            ${program_LIBRARIES}
    DEPENDS ${sources}
    COMMENT "Cross-compiling the Wine test program ${name}.exe"
    VERBATIM)
  add_custom_target(${name}_exe ALL DEPENDS ${output})
endfunction()

windows_test_program(link_line_probe
  SOURCES tests/windows/link_line_probe.cpp link/link_win32.cpp link/write_error_tiltcheck.cpp
  INCLUDES link)

# A native test that runs a probe under Wine, in the suite's Wine prefix.
function(windows_probe_test name source probe)
  add_executable(${name} ${windows_tests_dir}/${source}
                         ${CMAKE_SOURCE_DIR}/tests/e2e/wine_launcher.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_link_libraries(${name} PRIVATE boardsim_pty test_support GTest::gtest_main)
  target_compile_definitions(
    ${name} PRIVATE WINDOWS_TEST_PROGRAM_DIR="${windows_test_program_dir}"
                    E2E_WINDOWS_BIN_DIR_BUILT_IN="${BOARDCHECK_WINDOWS_BIN_DIR}"
                    E2E_WINE_PREFIX_BUILT_IN="${BOARDCHECK_WINE_PREFIX}"
                    E2E_WINE_BUILT_IN="${BOARDCHECK_WINE}")
  add_dependencies(${name} ${probe}_exe)
  gtest_discover_tests(${name}
    TEST_PREFIX "wine." NO_PRETTY_VALUES
    PROPERTIES FIXTURES_REQUIRED wine LABELS wine)
endfunction()

windows_probe_test(windows_link_test link_line_test.cpp link_line_probe)

windows_test_program(console_keys_probe
  SOURCES tests/windows/console_keys_probe.cpp console/console_win32.cpp
  INCLUDES console LIBRARIES -lwinmm)

windows_probe_test(windows_console_test console_keys_test.cpp console_keys_probe)

windows_test_program(control_c_read_probe
  SOURCES tests/windows/control_c_read_probe.cpp console/console_win32.cpp link/link_win32.cpp
          link/write_error_loopcheck.cpp
  INCLUDES console link LIBRARIES -lwinmm)

windows_probe_test(windows_control_c_test control_c_read_test.cpp control_c_read_probe)

# The console path end to end: tiltcheck.exe from a Command Prompt in a
# tmux pane, keys typed into the pane. Skipped (77) where tmux is missing.
add_executable(windows_console_session_test ${windows_tests_dir}/console_session_test.cpp
                                            ${CMAKE_SOURCE_DIR}/tests/e2e/wine_launcher.cpp)
target_include_directories(windows_console_session_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
target_link_libraries(windows_console_session_test PRIVATE boardsim_lib test_support GTest::gtest)
target_compile_definitions(
  windows_console_session_test
  PRIVATE E2E_WINDOWS_BIN_DIR_BUILT_IN="${BOARDCHECK_WINDOWS_BIN_DIR}"
          E2E_WINE_PREFIX_BUILT_IN="${BOARDCHECK_WINE_PREFIX}" E2E_WINE_BUILT_IN="${BOARDCHECK_WINE}")
add_test(NAME wine.console_session COMMAND windows_console_session_test)
set_tests_properties(wine.console_session PROPERTIES FIXTURES_REQUIRED wine LABELS wine
                     SKIP_RETURN_CODE 77 TIMEOUT 300)

# No Windows program reaches the machine's own serial ports (ttyS0 is its
# console): the prefix's COM ports, and a traced session naming COM1 and
# COM2. Skipped (77) where strace is missing.
add_test(NAME wine.host_serial_ports
         COMMAND bash ${windows_tests_dir}/host_serial_ports_test.sh ${wine_env_script}
                 ${BOARDCHECK_WINE_PREFIX} ${BOARDCHECK_WINDOWS_BIN_DIR})
set_tests_properties(wine.host_serial_ports PROPERTIES FIXTURES_REQUIRED wine LABELS wine
                     SKIP_RETURN_CODE 77 TIMEOUT 300)
