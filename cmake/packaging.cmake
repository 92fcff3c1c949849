# Installation and the Debian package.
#   cmake --install BUILD [--prefix DIR]   bin/uartflash, bin/uartflash-keeper,
#                                          share/man/man1/uartflash.1.gz,
#                                          share/man/man8/uartflash-keeper.8.gz,
#                                          share/doc/uartflash/{copyright,changelog.gz},
#                                          share/mender/modules/v3/uartflash,
#                                          share/mender/inventory/mender-inventory-uartflash,
#                                          share/uartflash/init.d/S41uartflash-recover,
#                                          /lib/systemd/system/uartflash-recover.service,
#                                          share/lua/5.3/uartflash_swupdate.lua,
#                                          /etc/default/uartflash
#   cpack in BUILD (or --target package)   BUILD/packages/uartflash_<version>_<arch>.deb
# Configure a package's build with -DBUILD_TESTING=OFF: cpack builds every
# target of the tree first, and the tests are most of it.
include(GNUInstallDirs)

# Directories 0755 whatever the umask of the machine that installs or packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The changelog's latest entry names the version being packaged.
set(_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog}
             ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${_changelog} _latest LIMIT_COUNT 1)
if(NOT _latest MATCHES "^uartflash \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is \"${_latest}\"; "
                      "add one for version ${PROJECT_VERSION}")
endif()

# The copyright file in Debian's machine-readable format, made from LICENSE
# (MIT, which Debian calls Expat): the holder from its copyright line, its
# terms as the licence text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
if(NOT _license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the terms")
endif()
set(_holder "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" _terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " _terms "${_terms}")
set(_copyright ${CMAKE_BINARY_DIR}/copyright)
file(WRITE ${_copyright}
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: uartflash\n\n"
     "Files: *\n"
     "Copyright: ${_holder}\n"
     "License: Expat\n"
     " ${_terms}\n")
install(FILES ${_copyright} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual page and changelog compressed as Debian ships them: gzip -9, without
# the file's name and time, so that two builds make the same bytes.
find_program(UARTFLASH_GZIP gzip)
set(_docs "")
foreach(_doc man/uartflash.1 man/uartflash-keeper.8 packaging/changelog)
  get_filename_component(_name ${_doc} NAME)
  if(UARTFLASH_GZIP)
    set(_out ${CMAKE_BINARY_DIR}/docs/${_name}.gz)
    add_custom_command(
      OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${_doc} ${CMAKE_BINARY_DIR}/docs/${_name}
      COMMAND ${UARTFLASH_GZIP} -9nf ${CMAKE_BINARY_DIR}/docs/${_name}
      DEPENDS ${PROJECT_SOURCE_DIR}/${_doc}
      VERBATIM)
  else()
    set(_out ${PROJECT_SOURCE_DIR}/${_doc})
  endif()
  list(APPEND _docs ${_out})
  if(_name STREQUAL "uartflash.1")
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  elseif(_name STREQUAL "uartflash-keeper.8")
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  else()
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()
add_custom_target(uartflash-docs ALL DEPENDS ${_docs})

# The Mender update module and inventory script, where the Mender client
# looks for them under the package's prefix /usr, and the module's settings:
# a conffile at the fixed path the module reads, whatever the prefix.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/mender/uartflash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mender/modules/v3)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/mender/mender-inventory-uartflash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mender/inventory)
# The SWUpdate handler, a Lua module where SWUpdate's Lua 5.3 finds it under
# the prefix /usr.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/swupdate/uartflash_swupdate.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lua/5.3)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/mender/uartflash.default
        DESTINATION /etc/default RENAME uartflash)
set(_conffiles ${CMAKE_BINARY_DIR}/conffiles)
file(WRITE ${_conffiles} "/etc/default/uartflash\n")

# The boot-time recovery: a systemd unit where Debian's packages put theirs,
# enabled by the package's maintainer scripts as dh_installsystemd would, and
# the same for busybox's init, for an image build to copy into /etc/init.d
# (shipped aside, so that no other init runs it twice).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/boot/uartflash-recover.service
        DESTINATION /lib/systemd/system)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/boot/S41uartflash-recover
        DESTINATION ${CMAKE_INSTALL_DATADIR}/uartflash/init.d)
set(_maintainer_scripts ${PROJECT_SOURCE_DIR}/packaging/boot/postinst
                        ${PROJECT_SOURCE_DIR}/packaging/boot/postrm)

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
chip verify the result with its own CRC check, retrying failed steps.
uartflash-keeper keeps the chip's committed firmware, marks a flash in
progress with its way back, rolls back, recovers after a power cut and
reports what the chip holds, for any fleet engine and for the boot.
An update module for the Mender client and a Lua handler for SWUpdate make
the chip's firmware a payload of over-the-air updates, with rollback to the
last committed firmware, and a boot-time recovery undoes a flash that a
power loss cut short.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_conffiles} ${_maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mender-client, swupdate")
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
  # lintian takes a static executable for a mistake; here it is the point of
  # the build.
  set(_overrides ${CMAKE_BINARY_DIR}/lintian-overrides)
  file(WRITE ${_overrides} "uartflash: statically-linked-binary [usr/bin/uartflash]\n"
                           "uartflash: statically-linked-binary [usr/bin/uartflash-keeper]\n")
  install(FILES ${_overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME uartflash)
elseif(CMAKE_CROSSCOMPILING)
  # The target's libraries are in the cross sysroot, not where dpkg-shlibdeps
  # looks; cmake/cross_shlibdeps.cmake runs it at package time, when the
  # binary exists, and maps the cross packages' names to the target's.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/cpack_project_config.cmake CONTENT
       "set(UARTFLASH_PACKAGED_BINARY \"$<TARGET_FILE:uartflash>\")
set(UARTFLASH_PACKAGED_KEEPER \"$<TARGET_FILE:uartflash-keeper>\")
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
