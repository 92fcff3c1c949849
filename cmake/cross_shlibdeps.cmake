# Included by cpack (CPACK_PROJECT_CONFIG_FILE) for a dynamically linked cross
# build: the Depends of the Debian package from dpkg-shlibdeps, run on the
# built binaries with the cross sysroot's libraries. Those belong to Debian's
# <package>-<arch>-cross packages (or <package>:<arch>); the target board has
# the plain <package>.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(_shlibdeps dpkg-shlibdeps)
if(NOT _shlibdeps)
  message(WARNING "dpkg-shlibdeps not found: the package declares no dependencies")
  return()
endif()

set(_arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(_work ${CPACK_PACKAGE_DIRECTORY}/cross_shlibdeps)
file(REMOVE_RECURSE ${_work})
file(MAKE_DIRECTORY ${_work}/debian)
file(TOUCH ${_work}/debian/control)  # dpkg-shlibdeps wants a source tree around it
execute_process(
  COMMAND ${_shlibdeps} --ignore-missing-info -l${UARTFLASH_TARGET_SYSROOT}/lib
          -O ${UARTFLASH_PACKAGED_BINARY} ${UARTFLASH_PACKAGED_KEEPER}
  WORKING_DIRECTORY ${_work}
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${UARTFLASH_PACKAGED_BINARY}:\n${_err}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" _depends "${_out}")
string(REPLACE "-${_arch}-cross" "" _depends "${_depends}")
string(REPLACE ":${_arch}" "" _depends "${_depends}")
string(STRIP "${_depends}" _depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
message(STATUS "CPackDeb: Depends: ${_depends}")
