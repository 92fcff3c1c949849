# The part of a cross toolchain file that every Debian cross target shares.
# The including file sets CMAKE_SYSTEM_PROCESSOR, UARTFLASH_TARGET_TRIPLET
# (the prefix of Debian's g++-<triplet> package), UARTFLASH_QEMU (the
# user-mode emulator that runs the target's programs) and
# UARTFLASH_DEB_ARCHITECTURE (the Debian architecture of its packages).
set(CMAKE_SYSTEM_NAME Linux)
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
# user-mode emulation; -L lets the dynamic loader find the target's libraries.
find_program(UARTFLASH_QEMU_PROGRAM ${UARTFLASH_QEMU})
if(UARTFLASH_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UARTFLASH_QEMU_PROGRAM} -L ${UARTFLASH_TARGET_SYSROOT})
endif()
