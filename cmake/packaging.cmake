# Installation and the Debian package.
#   cmake --install BUILD [--prefix DIR]   bin/uartflash, share/man/man1/uartflash.1
#   cmake --build BUILD --target package   uartflash_<version>_<arch>.deb
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/man/uartflash.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(UARTFLASH_MAINTAINER "uartflash maintainers <maintainers@uartflash.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uartflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${UARTFLASH_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${UARTFLASH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writes firmware into a Z-Wave chip over its UART")
# CPack puts the summary on the first line and indents this text under it.
set(CPACK_PACKAGE_DESCRIPTION
    "uartflash programs the 128 KB flash of a Z-Wave chip that is wired to a
gateway board: the chip's UART is a tty of the board and its reset input is
GPIO 22. It reads an Intel HEX file, resets the chip, enables its serial
programming interface, erases and programs every flash sector and lets the
chip verify the result with its own CRC check, retrying failed steps.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# The toolchain file names the target's Debian architecture; a native build
# packages for the build machine's.
if(UARTFLASH_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${UARTFLASH_DEB_ARCHITECTURE})
else()
  find_program(UARTFLASH_DPKG dpkg)
  if(UARTFLASH_DPKG)
    execute_process(COMMAND ${UARTFLASH_DPKG} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()

# Depends: none for a static binary; otherwise what dpkg-shlibdeps finds.
if(UARTFLASH_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
elseif(CMAKE_CROSSCOMPILING)
  # The target's libraries are in the cross sysroot, not where dpkg-shlibdeps
  # looks; cmake/cross_shlibdeps.cmake runs it at package time, when the
  # binary exists, and maps the cross packages' names to the target's.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cpack_project_config.cmake CONTENT
       "set(UARTFLASH_PACKAGED_BINARY \"$<TARGET_FILE:uartflash>\")
set(UARTFLASH_TARGET_SYSROOT \"${UARTFLASH_TARGET_SYSROOT}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/cross_shlibdeps.cmake\")
")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project_config.cmake)
else()
  find_program(UARTFLASH_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(UARTFLASH_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(WARNING "dpkg-shlibdeps not found: the package will declare no dependencies")
  endif()
endif()

include(CPack)
