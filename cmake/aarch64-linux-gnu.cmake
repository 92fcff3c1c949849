# Cross-build for 64-bit ARM gateways (Raspberry Pi OS 64-bit and the like),
# with Debian's g++-aarch64-linux-gnu. Usage:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(UARTFLASH_TARGET_TRIPLET aarch64-linux-gnu)
set(UARTFLASH_QEMU qemu-aarch64)
set(UARTFLASH_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake)
