# Cross build of the Linux programs for 64-bit ARM stations (Debian arm64:
# Raspberry Pi 3, 4, 5 with a 64-bit OS, and other arm64 boards):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Needs crossbuild-essential-arm64 (g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BOARDCHECK_CROSS_TRIPLET aarch64-linux-gnu)
set(BOARDCHECK_QEMU_NAME aarch64)
set(BOARDCHECK_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
