# Cross-build for the gateway: 32-bit ARM, hard-float, with Debian's
# g++-arm-linux-gnueabihf. Usage:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UARTFLASH_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UARTFLASH_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UARTFLASH_TARGET_TRIPLET}-g++)

# Debian's cross packages keep the target's libraries and headers here.
set(UARTFLASH_TARGET_SYSROOT /usr/${UARTFLASH_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${UARTFLASH_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (test discovery, ctest) run on the build machine under
# user-mode emulation; -L lets the dynamic loader find the ARM libraries.
find_program(UARTFLASH_QEMU_ARM qemu-arm)
if(UARTFLASH_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UARTFLASH_QEMU_ARM} -L ${UARTFLASH_TARGET_SYSROOT})
endif()

# The Debian architecture name of the packages this build makes.
set(UARTFLASH_DEB_ARCHITECTURE armhf)
