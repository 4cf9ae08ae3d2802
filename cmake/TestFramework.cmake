# GoogleTest is built from its sources, as Debian's googletest package ships
# them; MARNEL_GOOGLETEST_DIR names another copy of the sources.
set(MARNEL_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest source folder")
if(NOT EXISTS ${MARNEL_GOOGLETEST_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${MARNEL_GOOGLETEST_DIR}: install Debian's "
                      "googletest package or set MARNEL_GOOGLETEST_DIR")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${MARNEL_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)
