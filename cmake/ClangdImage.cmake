# The changed clangd as an image, clangd.qve: LLVM's and Clang's libraries,
# patched as the native changed clangd's, built for the port once per machine
# by scripts/build-clangd-image, and linked here over this tree's port and
# C++ runtime. Left out of the default build (a cold build is a build of
# LLVM), built on demand. Needs marnel_port_setup and
# marnel_port_cxx_setup first.
#
#   marnel_clangd_image(OUTPUT_DIR <dir>)
#     the target port_image_clangd, making <dir>/clangd.qve, whose path
#     MARNEL_PORT_IMAGE_clangd holds, and the compiler's own headers where
#     that clangd looks for them, <dir>/../lib/clang/<major>/include.

function(marnel_clangd_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT_DIR" "")
  get_property(cxx GLOBAL PROPERTY MARNEL_PORT_CXX_WORK)
  # The link inputs: LLVM's own link of clangd, its object and archives.
  set(inputs ${CMAKE_CURRENT_BINARY_DIR}/clangd-image/link.rsp)
  add_custom_target(clangd_image_libraries
    COMMAND bash ${MARNEL_PORT_ROOT}/scripts/build-clangd-image ${MARNEL_PORT_MUSL}/sysroot ${cxx} ${inputs}
    BYPRODUCTS ${inputs}
    DEPENDS port_cxx
    COMMENT "Building the changed clangd's libraries for the images"
    USES_TERMINAL
    VERBATIM)
  # Clang's builtin headers (stddef.h, the intrinsics) of this release, which
  # every parse and scan needs, in the image's resource directory: the one
  # above the folder that holds it, the only place the release's own driver
  # looks. They are the installed compiler's, as scripts/build-clangd lays
  # them out beside the native changed clangd, so both read the same files.
  execute_process(COMMAND ${MARNEL_IMAGE_CC} -print-resource-dir OUTPUT_VARIABLE resource
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(major ${resource} NAME)
  get_filename_component(top ${arg_OUTPUT_DIR} DIRECTORY)
  set(headers ${top}/lib/clang/${major}/include)
  add_custom_command(OUTPUT ${headers}/.copied
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${headers}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${resource}/include ${headers}
    COMMAND ${CMAKE_COMMAND} -E touch ${headers}/.copied
    DEPENDS ${resource}/include/stddef.h
    COMMENT "Laying out the builtin headers beside the clangd image"
    VERBATIM)
  add_custom_target(clangd_image_headers DEPENDS ${headers}/.copied)
  # A placement note, as the server image has, so that a boot's prepared
  # copies and snapshots serve it.
  marnel_port_cxx_image(NAME clangd OUTPUT_DIR ${arg_OUTPUT_DIR} LIBRARIES @${inputs}
    DEPENDS clangd_image_libraries ${inputs} clangd_image_headers NOTES --base 0x7e6800000000 EXCLUDE_FROM_ALL)
  set(MARNEL_PORT_IMAGE_clangd ${MARNEL_PORT_IMAGE_clangd} PARENT_SCOPE)
endfunction()

# A test image over the same libraries: its sources, compiled as the
# libraries were (the patched source's headers first after the tree's own
# changed sources), and GoogleTest built for the port, linked against the
# libraries' archives; a source given here stands in for the libraries' own
# unit of that name. Left out of the default build with the libraries.
# Needs marnel_clangd_image first, in the same folder.
#
#   marnel_clangd_test_image(NAME <name> OUTPUT_DIR <dir> SOURCES <source>...
#                            [DEFINITIONS <macro>...])
#     the target port_image_<name>, making <dir>/<name>.qve, whose
#     GoogleTest main takes the usual --gtest_* arguments.

set(MARNEL_IMAGE_GTEST_SOURCE "/usr/src/googletest/googletest" CACHE PATH "GoogleTest sources for test images")

function(marnel_clangd_test_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;OUTPUT_DIR" "SOURCES;DEFINITIONS")
  set(inputs ${CMAKE_CURRENT_BINARY_DIR}/clangd-image/link.rsp)
  set(compile ${CMAKE_CURRENT_BINARY_DIR}/clangd-image/${arg_NAME}.compile.rsp)
  set(archives ${CMAKE_CURRENT_BINARY_DIR}/clangd-image/${arg_NAME}.archives.rsp)
  add_custom_command(OUTPUT ${compile} ${archives}
    COMMAND sh ${MARNEL_PORT_ROOT}/cmake/clangd-image-units.sh ${inputs} ${compile} ${archives}
    DEPENDS clangd_image_libraries ${inputs} ${MARNEL_PORT_ROOT}/cmake/clangd-image-units.sh
    COMMENT "Finding the changed clangd's libraries for the image ${arg_NAME}"
    VERBATIM)
  set(gtest ${MARNEL_IMAGE_GTEST_SOURCE})
  # As the libraries: C++17, _GNU_SOURCE, no stack protector.
  set(flags -std=c++17 -D_GNU_SOURCE -DMARNEL_RUNTIME_IMAGE -fno-stack-protector
    -I${MARNEL_PORT_ROOT}/clangd/src @${compile} -I${gtest}/include -I${gtest})
  foreach(definition IN LISTS arg_DEFINITIONS)
    list(APPEND flags -D${definition})
  endforeach()
  marnel_port_cxx_image(NAME ${arg_NAME} OUTPUT_DIR ${arg_OUTPUT_DIR}
    SOURCES ${arg_SOURCES} ${gtest}/src/gtest-all.cc ${gtest}/src/gtest_main.cc
    FLAGS ${flags} LIBRARIES @${archives}
    DEPENDS ${compile} ${archives} EXCLUDE_FROM_ALL)
  set(MARNEL_PORT_IMAGE_${arg_NAME} ${MARNEL_PORT_IMAGE_${arg_NAME}} PARENT_SCOPE)
endfunction()
