# Hardened builds: what a program on a station's PC gets from the compiler
# and the linker against a malformed reply or a stray write. Included by the
# top-level CMakeLists.txt before any target.
#
# Native (ELF) builds:
#   -fstack-protector-strong, -fstack-clash-protection, -fcf-protection (x86)
#     or -mbranch-protection=standard (arm64): every build type;
#   -D_FORTIFY_SOURCE=2: optimised builds only (Release, RelWithDebInfo,
#     MinSizeRel), because the checked string and read functions need the
#     optimiser to know the buffer sizes; a Debug build (-O0) keeps without
#     it, and so does the sanitizer build, whose own checks replace it;
#   PIE and full RELRO with bind-now (-z relro -z now).
# A static link (-static in CMAKE_EXE_LINKER_FLAGS, as the real-driver suite
# builds its guest programs) gets everything but PIE: -static and -pie do not
# make one executable together, and a static program has no relocations for
# the loader to protect.
#
# Windows (MinGW-w64) builds: the stack protector and, where optimised,
# _FORTIFY_SOURCE (both served by the statically linked libssp, so no DLL is
# added), ASLR with a 64-bit address space (--dynamicbase,
# --high-entropy-va) and a non-executable data segment (--nxcompat).
include(CheckCXXCompilerFlag)

set(boardcheck_optimised_configs Release,RelWithDebInfo,MinSizeRel)

function(boardcheck_add_compile_flag_if_supported flag)
  string(MAKE_C_IDENTIFIER "BOARDCHECK_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endfunction()

boardcheck_add_compile_flag_if_supported(-fstack-protector-strong)

if(NOT BOARDCHECK_SANITIZE)
  # -U first: some distributions' compilers define it already, and a second
  # definition would be a warning, which -Werror makes an error.
  add_compile_options(
    "$<$<CONFIG:${boardcheck_optimised_configs}>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

if(WIN32)
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  if(BOARDCHECK_HAS_fstack_protector_strong)
    # The driver then links libssp, which the toolchain's -static makes the
    # static library.
    add_link_options(-fstack-protector-strong)
  endif()
  return()
endif()

boardcheck_add_compile_flag_if_supported(-fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  boardcheck_add_compile_flag_if_supported(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  # The arm64 counterpart: return addresses signed (PAC), branch targets
  # marked (BTI); a no-op on cores without them.
  boardcheck_add_compile_flag_if_supported(-mbranch-protection=standard)
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now)

if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
  message(STATUS "hardening: static link, so no PIE")
else()
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
