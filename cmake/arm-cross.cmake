# The Linux programs for ARM stations, cross-built inside this build: one
# build per architecture (BUILD/cross-arm64, BUILD/cross-armhf, with the
# toolchain files beside this one), which both the packages (make package)
# and the emulated suites use. The suites run the end-to-end cases and the
# fault tests against those programs under QEMU user-mode, the simulator and
# the test binaries staying native.
#
# Included by tests/CMakeLists.txt; a test folder registers its binary with
#   boardcheck_add_emulated_tests(TARGET PREFIX BIN_DIR_VARIABLE)
# Where a cross compiler or the emulator is missing, one test per
# architecture says so and skips.
option(BOARDCHECK_ARM_SUITES
       "Cross-build the programs for arm64 and armhf and test them under QEMU user-mode" ON)

set(boardcheck_emulated_arches)
set(boardcheck_emulation_skips)
if(NOT BOARDCHECK_ARM_SUITES OR BOARDCHECK_SANITIZE)
  # The sanitizer build tests the same cross-built programs again: nothing
  # new to learn for the price of two more builds.
  message(STATUS "ARM suites: off (BOARDCHECK_ARM_SUITES=OFF or the sanitizer build)")
else()
  include(ExternalProject)
  foreach(entry arm64=aarch64-linux-gnu=aarch64 armhf=arm-linux-gnueabihf=arm)
    string(REPLACE "=" ";" fields ${entry})
    list(GET fields 0 arch)
    list(GET fields 1 triplet)
    list(GET fields 2 qemu_name)
    find_program(BOARDCHECK_${arch}_CXX ${triplet}-g++)
    find_program(BOARDCHECK_${arch}_QEMU NAMES qemu-${qemu_name}-static qemu-${qemu_name})
    if(NOT BOARDCHECK_${arch}_CXX)
      list(APPEND boardcheck_emulation_skips
           "${arch}=no ${triplet}-g++ (Debian package crossbuild-essential-${arch}): the ${arch} programs are not built")
      continue()
    endif()
    set(cross_dir ${CMAKE_BINARY_DIR}/cross-${arch})
    # Built on every build (its own make knows what is up to date), with the
    # jobs of this one.
    ExternalProject_Add(cross_${arch}
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${cross_dir}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/${triplet}.cmake
                 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      USES_TERMINAL_BUILD OFF)
    if(NOT BOARDCHECK_${arch}_QEMU)
      list(APPEND boardcheck_emulation_skips
           "${arch}=no qemu-${qemu_name}-static (Debian package qemu-user-static): the ${arch} programs are built but not run")
      continue()
    endif()
    # The tests start BIN_DIR/PROGRAM: here a script that runs the program
    # under the emulator with the same name as its first word, so that the
    # program names itself as the native one does. The C library comes from
    # the cross toolchain's folder where no multiarch one is installed.
    set(wrapper_dir ${CMAKE_BINARY_DIR}/emulated-${arch})
    foreach(program bin/tiltcheck bin/loopcheck-mcp2200 bin/loopcheck-ft2232 bin/boardlog
                    emulated/emulator_ioctl_probe)
      get_filename_component(name ${program} NAME)
      file(CONFIGURE OUTPUT ${wrapper_dir}/bin/${name} CONTENT
"#!/bin/sh
exec \"${BOARDCHECK_${arch}_QEMU}\" -L /usr/${triplet} -0 \"$0\" \"${cross_dir}/${program}\" \"$@\"
")
    endforeach()
    file(CHMOD_RECURSE ${wrapper_dir}/bin FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND boardcheck_emulated_arches ${arch})
    # Before the suites: which terminal ioctls this emulator lacks, written
    # where the fault tests read it (bin/emulator-gaps).
    add_test(NAME ${arch}.emulator_ioctls
             COMMAND sh -c "\"$1\" >\"$2.new\" && mv \"$2.new\" \"$2\" && cat \"$2\""
                     probe ${wrapper_dir}/bin/emulator_ioctl_probe ${wrapper_dir}/bin/emulator-gaps)
    set_tests_properties(${arch}.emulator_ioctls PROPERTIES FIXTURES_SETUP emulated_${arch}
                         LABELS emulated-${arch} TIMEOUT 60)
    message(STATUS "ARM suites: ${arch} under ${BOARDCHECK_${arch}_QEMU}")
  endforeach()
endif()

foreach(skip IN LISTS boardcheck_emulation_skips)
  string(REGEX MATCH "^([^=]+)=(.*)$" matched "${skip}")
  message(STATUS "ARM suites: ${CMAKE_MATCH_1} SKIPPED, ${CMAKE_MATCH_2}")
  add_test(NAME ${CMAKE_MATCH_1}.emulated_suites
           COMMAND sh -c "echo \"SKIPPED: $1\"; exit 77" skip "${CMAKE_MATCH_2}")
  set_tests_properties(${CMAKE_MATCH_1}.emulated_suites PROPERTIES SKIP_RETURN_CODE 77
                       LABELS emulated-${CMAKE_MATCH_1})
endforeach()

# TARGET's cases once more per emulated architecture, named ARCH.PREFIX...,
# with BIN_DIR_VARIABLE pointing at the emulated programs; labelled
# emulated-ARCH (ctest -L emulated runs both). Discovery passes the
# properties on as one list, so each takes one value.
function(boardcheck_add_emulated_tests target prefix bin_dir_variable)
  foreach(arch IN LISTS boardcheck_emulated_arches)
    add_dependencies(${target} cross_${arch})
    gtest_discover_tests(${target}
      TEST_PREFIX "${arch}.${prefix}" NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "${bin_dir_variable}=${CMAKE_BINARY_DIR}/emulated-${arch}/bin"
                 FIXTURES_REQUIRED emulated_${arch} LABELS emulated-${arch})
  endforeach()
endfunction()
