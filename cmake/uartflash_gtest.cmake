# GoogleTest for the test programs. The build machine's packaged GoogleTest
# serves a native build; a cross build has none for its target, so it compiles
# Debian's googletest sources (package googletest) with the target compiler.
if(CMAKE_CROSSCOMPILING)
  set(_uartflash_gtest_default /usr/src/googletest)
else()
  set(_uartflash_gtest_default "")
endif()
set(UARTFLASH_GTEST_SOURCE_DIR "${_uartflash_gtest_default}"
    CACHE PATH "Build GoogleTest from these sources; empty: use the installed GoogleTest")

if(UARTFLASH_GTEST_SOURCE_DIR)
  if(NOT EXISTS "${UARTFLASH_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${UARTFLASH_GTEST_SOURCE_DIR} "
                        "(Debian: apt-get install googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Third-party code: built with its own warning flags, not with ours.
  get_directory_property(_uartflash_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${UARTFLASH_TEST_FLAGS}")
  add_subdirectory(${UARTFLASH_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_uartflash_saved_options}")
  # Recent GoogleTest sources name their targets GTest::* themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: the tests need it. Install it "
                        "(Debian: apt-get install libgtest-dev), or configure with "
                        "-DBUILD_TESTING=OFF to build the tool alone.")
  endif()
endif()
