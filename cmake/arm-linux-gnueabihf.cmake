# Cross build of the Linux programs for 32-bit ARM stations (Debian armhf:
# ARMv7 with hardware floating point; Raspberry Pi 2 and later with a 32-bit
# OS):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Needs crossbuild-essential-armhf (g++-arm-linux-gnueabihf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BOARDCHECK_CROSS_TRIPLET arm-linux-gnueabihf)
set(BOARDCHECK_QEMU_NAME arm)
set(BOARDCHECK_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
