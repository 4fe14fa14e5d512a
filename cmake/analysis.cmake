# Static analysis as part of the test run: clang-tidy and cppcheck over the
# product code, and clang-format conformance over every C++ file of the
# project.
#
# The POSIX bindings and the platform-free code are analysed as the native
# build compiles them; the Windows bindings (*_win32.cpp) as the Windows
# build does: clang-tidy for the MinGW-w64 target against the C++ library
# and Windows headers of the MinGW-w64 compiler that the Windows build uses,
# cppcheck with its win64 platform and its Windows API library.
#
# Included by the top-level CMakeLists.txt, this file registers five CTest
# tests. Each test runs this same file again in script mode
# (cmake -DANALYSIS_TOOL=... -P analysis.cmake), which lists the files when
# the test runs, so that a file added later is checked without a new
# configure. A tool that configure did not find skips its test with a
# printed reason.

set(ANALYSIS_SKIP_CODE 77)

# The product code: the modules and the programs, and the station log that
# runs beside them.
set(ANALYSIS_PRODUCT_DIRS link console adapter station tiltcheck loopcheck station_log boardlog
                          boardreport)
# Everything that clang-format keeps in shape.
set(ANALYSIS_FORMAT_DIRS ${ANALYSIS_PRODUCT_DIRS} tests tools bench)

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

function(analysis_win32_sources root out)
  set(files)
  foreach(dir ${ANALYSIS_PRODUCT_DIRS})
    file(GLOB found ${root}/${dir}/*_win32.cpp)
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(analysis_product_includes root out)
  set(includes)
  foreach(dir ${ANALYSIS_PRODUCT_DIRS})
    list(APPEND includes -I${root}/${dir})
  endforeach()
  set(${out} ${includes} PARENT_SCOPE)
endfunction()

# The MinGW-w64 compiler's target and the header folders it searches,
# without its own built-in headers (clang brings its own), each as an
# -isystem option.
function(analysis_mingw_headers compiler target_out includes_out)
  execute_process(COMMAND ${compiler} -dumpmachine OUTPUT_VARIABLE target
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${compiler} -v -E -x c++ - INPUT_FILE /dev/null OUTPUT_QUIET
                  ERROR_VARIABLE verbose COMMAND_ERROR_IS_FATAL ANY)
  set(own)
  foreach(name include include-fixed)
    execute_process(COMMAND ${compiler} -print-file-name=${name} OUTPUT_VARIABLE folder
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH ${folder} folder)
    list(APPEND own ${folder})
  endforeach()
  string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" found
         "${verbose}")
  string(REGEX REPLACE "\n" ";" folders "${CMAKE_MATCH_1}")
  set(includes)
  foreach(folder IN LISTS folders)
    string(STRIP "${folder}" folder)
    file(REAL_PATH ${folder} folder)
    list(FIND own ${folder} at)
    if(at EQUAL -1)
      list(APPEND includes -isystem ${folder})
    endif()
  endforeach()
  if(NOT includes)
    message(FATAL_ERROR "${compiler} -v named no header folders")
  endif()
  set(${target_out} ${target} PARENT_SCOPE)
  set(${includes_out} ${includes} PARENT_SCOPE)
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
  elseif(ANALYSIS_TOOL STREQUAL "clang-tidy-win32")
    # The same checks, as the Windows build compiles the bindings.
    analysis_win32_sources(${ANALYSIS_SOURCE_DIR} files)
    analysis_product_includes(${ANALYSIS_SOURCE_DIR} includes)
    analysis_mingw_headers(${ANALYSIS_MINGW_CXX} target system_includes)
    set(command ${ANALYSIS_EXECUTABLE} --quiet ${files} -- --target=${target} -std=c++17
                -nostdlibinc ${system_includes} ${includes})
  elseif(ANALYSIS_TOOL STREQUAL "cppcheck" OR ANALYSIS_TOOL STREQUAL "cppcheck-win32")
    analysis_product_includes(${ANALYSIS_SOURCE_DIR} includes)
    if(ANALYSIS_TOOL STREQUAL "cppcheck")
      analysis_product_sources(${ANALYSIS_SOURCE_DIR} files)
      set(platform)
    else()
      # Windows' type sizes and the Windows API as cppcheck knows it: the
      # bindings' handles, what each call writes and what it returns.
      analysis_win32_sources(${ANALYSIS_SOURCE_DIR} files)
      set(platform --platform=win64 --library=windows -D_WIN32 -D_WIN64)
    endif()
    # --force: the speed table has an #ifdef per rate, which is more
    # configurations than cppcheck looks at by default.
    # Suppressed:
    #   useStlAlgorithm: the product code is procedural on purpose; a table
    #     lookup that hands back what it found stays a plain loop.
    set(command ${ANALYSIS_EXECUTABLE} --enable=warning,style,performance,portability
                --error-exitcode=1 --inline-suppr --std=c++17 --language=c++ --force --quiet
                --suppress=useStlAlgorithm ${platform} ${includes} ${files})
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
find_program(ANALYSIS_MINGW_CXX x86_64-w64-mingw32-g++)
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

# The Windows bindings, with the tools found above.
foreach(tool clang-tidy cppcheck)
  string(MAKE_C_IDENTIFIER ${tool} variable)
  set(name analysis.${tool}-win32)
  if(NOT ANALYSIS_${variable})
    add_test(NAME ${name}
             COMMAND sh -c "echo 'SKIPPED: ${tool} is not installed (Debian package ${tool})'; exit ${ANALYSIS_SKIP_CODE}")
  elseif(tool STREQUAL "clang-tidy" AND NOT ANALYSIS_MINGW_CXX)
    add_test(NAME ${name}
             COMMAND sh -c "echo 'SKIPPED: the Windows headers come with x86_64-w64-mingw32-g++, which is not installed (Debian package g++-mingw-w64-x86-64)'; exit ${ANALYSIS_SKIP_CODE}")
  else()
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} -DANALYSIS_TOOL=${tool}-win32
                     -DANALYSIS_EXECUTABLE=${ANALYSIS_${variable}}
                     -DANALYSIS_MINGW_CXX=${ANALYSIS_MINGW_CXX}
                     -DANALYSIS_SOURCE_DIR=${CMAKE_SOURCE_DIR} -P
                     ${CMAKE_CURRENT_LIST_DIR}/analysis.cmake)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "analysis;slow-under-sanitizers"
                       SKIP_RETURN_CODE ${ANALYSIS_SKIP_CODE})
endforeach()
