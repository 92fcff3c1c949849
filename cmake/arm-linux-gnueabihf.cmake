# Cross-build for 32-bit ARM gateways, hard-float, with Debian's
# g++-arm-linux-gnueabihf. Usage:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(UARTFLASH_TARGET_TRIPLET arm-linux-gnueabihf)
set(UARTFLASH_QEMU qemu-arm)
set(UARTFLASH_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
