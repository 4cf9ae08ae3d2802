# C++ images: the port's images with libc++, libc++abi and libunwind built
# for them (scripts/build-port-cxx) from the LLVM source package the changed
# clangd uses. Needs marnel_port_setup (PortImages.cmake) first.
#
#   marnel_port_cxx_setup()
#     once per tree: the C++ runtime's build.
#   marnel_port_cxx_image(<the arguments of marnel_port_image>)
#     the same image with the C++ runtime linked in.

function(marnel_port_cxx_setup)
  find_program(MARNEL_IMAGE_CXX clang++-22 REQUIRED)
  # Another tree's build (a sanitizer tree may name the plain one's) or this
  # tree's own.
  set(MARNEL_PORT_CXX "${CMAKE_BINARY_DIR}/port/cxx" CACHE PATH "Work folder of the images' C++ runtime")
  set(work ${MARNEL_PORT_CXX})
  add_custom_command(OUTPUT ${work}/built
    COMMAND bash ${MARNEL_PORT_ROOT}/scripts/build-port-cxx ${work} ${MARNEL_PORT_MUSL}/sysroot
    COMMAND ${CMAKE_COMMAND} -E touch ${work}/built
    DEPENDS port_musl ${MARNEL_PORT_ROOT}/scripts/build-port-cxx ${MARNEL_PORT_ROOT}/scripts/llvm-source
            ${MARNEL_PORT_ROOT}/runtime/port/include/linux/futex.h
    COMMENT "Building the C++ runtime for the images"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(port_cxx DEPENDS ${work}/built)
  set_property(GLOBAL PROPERTY MARNEL_PORT_CXX_WORK ${work})
  set_property(GLOBAL PROPERTY MARNEL_PORT_CXX_FLAGS -std=c++23 -nostdinc++ -isystem ${work}/build/include/c++/v1)
endfunction()

function(marnel_port_cxx_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "")
  get_property(work GLOBAL PROPERTY MARNEL_PORT_CXX_WORK)
  set(lib ${work}/build/lib)
  marnel_port_image(${ARGN} LIBRARIES ${lib}/libc++.a ${lib}/libc++abi.a ${lib}/libunwind.a DEPENDS port_cxx)
  set(MARNEL_PORT_IMAGE_${arg_NAME} ${MARNEL_PORT_IMAGE_${arg_NAME}} PARENT_SCOPE)
endfunction()
