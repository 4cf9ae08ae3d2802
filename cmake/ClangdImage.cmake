# The changed clangd as an image, clangd.qve: LLVM's and Clang's libraries,
# patched as the native changed clangd's, built for the port once per machine
# by scripts/build-clangd-image, and linked here over this tree's port and
# C++ runtime. Left out of the default build (a cold build is a build of
# LLVM), built on demand. Needs marnel_port_setup and
# marnel_port_cxx_setup first.
#
#   marnel_clangd_image(OUTPUT_DIR <dir>)
#     the target port_image_clangd, making <dir>/clangd.qve, whose path
#     MARNEL_PORT_IMAGE_clangd holds.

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
  marnel_port_cxx_image(NAME clangd OUTPUT_DIR ${arg_OUTPUT_DIR} LIBRARIES @${inputs}
    DEPENDS clangd_image_libraries ${inputs} EXCLUDE_FROM_ALL)
  set(MARNEL_PORT_IMAGE_clangd ${MARNEL_PORT_IMAGE_clangd} PARENT_SCOPE)
endfunction()
