# Static analysis as part of the test run: clang-tidy and cppcheck over the
# product code (the POSIX bindings; *_win32.cpp needs Windows headers), and
# clang-format conformance over every C++ file of the project.
#
# Included by the top-level CMakeLists.txt, this file registers three CTest
# tests. Each test runs this same file again in script mode
# (cmake -DANALYSIS_TOOL=... -P analysis.cmake), which lists the files when
# the test runs, so that a file added later is checked without a new
# configure. A tool that configure did not find skips its test with a
# printed reason.

set(ANALYSIS_SKIP_CODE 77)

# The product code: the modules and the programs, and the station log that
# runs beside them.
set(ANALYSIS_PRODUCT_DIRS link console adapter station tiltcheck loopcheck station_log boardlog)
# Everything that clang-format keeps in shape.
set(ANALYSIS_FORMAT_DIRS ${ANALYSIS_PRODUCT_DIRS} boardreport tests tools bench)

function(analysis_product_sources root out)
  set(files)
  foreach(dir ${ANALYSIS_PRODUCT_DIRS})
    file(GLOB found ${root}/${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  list(FILTER files EXCLUDE REGEX "_win32\\.cpp$")
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(analysis_format_sources root out)
  set(files)
  foreach(dir ${ANALYSIS_FORMAT_DIRS})
    file(GLOB_RECURSE found ${root}/${dir}/*.cpp ${root}/${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# ---- Script mode: run one tool -------------------------------------------
if(CMAKE_SCRIPT_MODE_FILE)
  if(ANALYSIS_TOOL STREQUAL "clang-tidy")
    analysis_product_sources(${ANALYSIS_SOURCE_DIR} files)
    if(NOT EXISTS ${ANALYSIS_BINARY_DIR}/compile_commands.json)
      message(FATAL_ERROR "no compile_commands.json in ${ANALYSIS_BINARY_DIR}")
    endif()
    # The checks and their exclusions are in the top-level .clang-tidy;
    # every finding is an error there.
    set(command ${ANALYSIS_EXECUTABLE} --quiet -p ${ANALYSIS_BINARY_DIR} ${files})
  elseif(ANALYSIS_TOOL STREQUAL "cppcheck")
    analysis_product_sources(${ANALYSIS_SOURCE_DIR} files)
    set(includes)
    foreach(dir ${ANALYSIS_PRODUCT_DIRS})
      list(APPEND includes -I${ANALYSIS_SOURCE_DIR}/${dir})
    endforeach()
    # --force: the speed table has an #ifdef per rate, which is more
    # configurations than cppcheck looks at by default.
    # Suppressed:
    #   useStlAlgorithm: the product code is procedural on purpose; a table
    #     lookup that hands back what it found stays a plain loop.
    set(command ${ANALYSIS_EXECUTABLE} --enable=warning,style,performance,portability
                --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ --force --quiet
                --suppress=useStlAlgorithm ${includes} ${files})
  elseif(ANALYSIS_TOOL STREQUAL "clang-format")
    analysis_format_sources(${ANALYSIS_SOURCE_DIR} files)
    set(command ${ANALYSIS_EXECUTABLE} --dry-run -Werror --style=file ${files})
  else()
    message(FATAL_ERROR "unknown analysis tool '${ANALYSIS_TOOL}'")
  endif()

  list(LENGTH files count)
  message("${ANALYSIS_TOOL}: ${count} files")
  execute_process(COMMAND ${command} WORKING_DIRECTORY ${ANALYSIS_SOURCE_DIR}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ANALYSIS_TOOL} found problems (exit ${result})")
  endif()
  return()
endif()

# ---- Configure mode: register the tests ----------------------------------
foreach(entry "clang-tidy:clang-tidy" "cppcheck:cppcheck" "clang-format:clang-format")
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 tool)
  list(GET parts 1 package)
  string(MAKE_C_IDENTIFIER ${tool} variable)
  find_program(ANALYSIS_${variable} NAMES ${tool} ${tool}-14 ${tool}-15 ${tool}-16)
  if(ANALYSIS_${variable})
    add_test(NAME analysis.${tool}
             COMMAND ${CMAKE_COMMAND} -DANALYSIS_TOOL=${tool}
                     -DANALYSIS_EXECUTABLE=${ANALYSIS_${variable}}
                     -DANALYSIS_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                     -DANALYSIS_BINARY_DIR=${CMAKE_BINARY_DIR} -P
                     ${CMAKE_CURRENT_LIST_DIR}/analysis.cmake)
  else()
    message(STATUS "${tool} not found: its analysis test will be skipped")
    add_test(NAME analysis.${tool}
             COMMAND sh -c "echo 'SKIPPED: ${tool} is not installed (Debian package ${package})'; exit ${ANALYSIS_SKIP_CODE}")
  endif()
  # Run once, in the plain build: the sanitizer pass would only repeat them.
  set_tests_properties(analysis.${tool} PROPERTIES
                       LABELS "analysis;slow-under-sanitizers"
                       SKIP_RETURN_CODE ${ANALYSIS_SKIP_CODE})
endforeach()
