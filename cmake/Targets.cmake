# marnel_library(NAME SOURCES... DEPS ...): a static library of one folder.
function(marnel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(TARGET marnel_library_headers AND NOT ARG_SOURCES MATCHES "\\.c(;|$)")
    target_precompile_headers(${name} REUSE_FROM marnel_library_headers)
  endif()
endfunction()

# The headers that nearly every unit parses before a line of its own: the
# standard library's and the JSON library's, and in the tests the test
# framework's. Parsing them and instantiating their templates was about half
# of a test unit's time and a third of a library unit's, so each tree does it
# once, into a precompiled header that every library (and one that every
# test program) reuses. Clang's only; another compiler parses as before, so
# a unit still includes what it uses.
set(MARNEL_COMMON_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <format> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <variant> <vector> <nlohmann/json.hpp>)
set(MARNEL_TEST_OPTIONS -O0)

# marnel_common_headers(): once per tree, before the folders: the targets
# whose precompiled headers the libraries and the test programs reuse. A
# reused header must be built with the flags of its users, so each is a
# target of its own with those flags and nothing else.
function(marnel_common_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  # A header without its time of making, which ccache could not cache.
  set(stamp "SHELL:-Xclang -fno-pch-timestamp")
  # CMake makes a target's header only for a language it compiles.
  set(unit ${CMAKE_BINARY_DIR}/generated/common_headers.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "")
  add_library(marnel_library_headers OBJECT ${unit})
  target_compile_options(marnel_library_headers PRIVATE ${stamp})
  target_link_libraries(marnel_library_headers PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(marnel_library_headers PRIVATE ${MARNEL_COMMON_HEADERS})
  add_library(marnel_test_headers OBJECT ${unit})
  target_compile_options(marnel_test_headers PRIVATE ${MARNEL_TEST_OPTIONS} ${stamp})
  target_link_libraries(marnel_test_headers PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(marnel_test_headers PRIVATE ${MARNEL_COMMON_HEADERS} <gtest/gtest.h>
    <gmock/gmock.h>)
endfunction()

# marnel_test(NAME SOURCES... DEPS ...): one GoogleTest program, its cases
# registered with CTest.
function(marnel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The test's own units unoptimised: the code under test is in the libraries,
  # built as the tree builds them, and the assertions and fixtures compile
  # two to three times faster so, the most under the sanitizers.
  target_compile_options(${name} PRIVATE ${MARNEL_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  # A header for C units as well would be another to build: a program with
  # C units parses as before.
  if(TARGET marnel_test_headers AND NOT ARG_SOURCES MATCHES "\\.c(;|$)")
    target_precompile_headers(${name} REUSE_FROM marnel_test_headers)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MARNEL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# marnel_fuzz(NAME SOURCES... DEPS... OPTIONS...): a libFuzzer program whose
# SOURCES are compiled with the sanitizers, and a test that runs it with the
# libFuzzer OPTIONS on the folder's seeds/, on the seeds the folder's list
# writes into its build folder's seeds/, and on a corpus in the build folder.
# With FOLDER, those three are under that subfolder of the source and build
# folders, apart from the other targets' of the folder.
function(marnel_fuzz name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS;OPTIONS" ${ARGN})
  set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  add_executable(${name} ${ARG_SOURCES})
  # Generated headers (the version) sit in the build folder.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${sanitizers} -fno-omit-frame-pointer)
  # Debian's libFuzzer runtime is built against libstdc++, which the static
  # libc++ of the rest of the build does not provide.
  target_link_options(${name} PRIVATE ${sanitizers})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} -l:libstdc++.so.6)

  # New inputs go to the build tree's corpus, never to the seeds.
  set(source_folder ${CMAKE_CURRENT_SOURCE_DIR})
  set(build_folder ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_FOLDER)
    string(APPEND source_folder /${ARG_FOLDER})
    string(APPEND build_folder /${ARG_FOLDER})
  endif()
  set(seeds ${build_folder}/seeds)
  set(corpus ${build_folder}/corpus)
  file(MAKE_DIRECTORY ${seeds} ${corpus})
  add_test(NAME ${name}
    COMMAND ${name} ${ARG_OPTIONS} -rss_limit_mb=2048 -artifact_prefix=${build_folder}/
            ${corpus} ${source_folder}/seeds ${seeds})
endfunction()
