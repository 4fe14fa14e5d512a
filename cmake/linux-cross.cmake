# What both Linux ARM toolchain files share; included by them after they set
# BOARDCHECK_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR. Debian's cross
# compilers (crossbuild-essential-arm64, crossbuild-essential-armhf) and the
# target's libraries under /usr/TRIPLET and the multiarch folders.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${BOARDCHECK_CROSS_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES ${BOARDCHECK_CROSS_TRIPLET}-strip REQUIRED)
find_program(CMAKE_OBJCOPY NAMES ${BOARDCHECK_CROSS_TRIPLET}-objcopy)

set(CMAKE_FIND_ROOT_PATH /usr/${BOARDCHECK_CROSS_TRIPLET} /usr/lib/${BOARDCHECK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Checks that run a built program (none today) go through QEMU user-mode.
find_program(BOARDCHECK_CROSS_EMULATOR NAMES qemu-${BOARDCHECK_QEMU_NAME}-static
                                             qemu-${BOARDCHECK_QEMU_NAME})
if(BOARDCHECK_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BOARDCHECK_CROSS_EMULATOR} -L /usr/${BOARDCHECK_CROSS_TRIPLET})
endif()
