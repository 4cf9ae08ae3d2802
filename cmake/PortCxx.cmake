# C++ images: the port's images with libc++, libc++abi and libunwind built
# for them (scripts/build-port-cxx) from the LLVM source package the changed
# clangd uses. Needs marnel_port_setup (PortImages.cmake) first.
#
#   marnel_port_cxx_setup()
#     once per tree: the C++ runtime's build.
#   marnel_port_cxx_image(NAME <name> SOURCES <c++ files...> [OUTPUT_DIR <dir>])
#     builds <dir>/<name>.qve and a target port_image_<name>.

function(marnel_port_cxx_setup)
  find_program(MARNEL_IMAGE_CXX clang++-22 REQUIRED)
  # Another tree's build (a sanitizer tree may name the plain one's) or this
  # tree's own.
  set(MARNEL_PORT_CXX "${CMAKE_BINARY_DIR}/port/cxx" CACHE PATH "Work folder of the images' C++ runtime")
  set(work ${MARNEL_PORT_CXX})
  add_custom_command(OUTPUT ${work}/built
    COMMAND bash ${MARNEL_PORT_ROOT}/scripts/build-port-cxx ${work} ${MARNEL_PORT_MUSL}/sysroot
    COMMAND ${CMAKE_COMMAND} -E touch ${work}/built
    DEPENDS port_musl ${MARNEL_PORT_ROOT}/scripts/build-port-cxx ${MARNEL_PORT_ROOT}/runtime/port/include/linux/futex.h
    COMMENT "Building the C++ runtime for the images"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(port_cxx DEPENDS ${work}/built)
  set_property(GLOBAL PROPERTY MARNEL_PORT_CXX_WORK ${work})
endfunction()

function(marnel_port_cxx_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;OUTPUT_DIR" "SOURCES")
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  get_property(work GLOBAL PROPERTY MARNEL_PORT_CXX_WORK)
  get_property(library GLOBAL PROPERTY MARNEL_PORT_LIBRARY)
  get_property(libc GLOBAL PROPERTY MARNEL_PORT_LIBC)
  get_property(builtins GLOBAL PROPERTY MARNEL_PORT_BUILTINS)
  get_property(flags GLOBAL PROPERTY MARNEL_PORT_IMAGE_FLAGS)
  get_property(producer GLOBAL PROPERTY MARNEL_PORT_PRODUCER)
  get_property(producer_target GLOBAL PROPERTY MARNEL_PORT_PRODUCER_TARGET)
  set(dir ${arg_OUTPUT_DIR}/${arg_NAME}.objects)
  file(MAKE_DIRECTORY ${dir})
  set(objects)
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    add_custom_command(OUTPUT ${dir}/${stem}.o
      COMMAND ${MARNEL_IMAGE_CXX} -std=c++23 -nostdinc++ -isystem ${work}/build/include/c++/v1 ${flags}
              -MD -MF ${dir}/${stem}.d -c ${source} -o ${dir}/${stem}.o
      DEPENDS ${source} port_cxx
      DEPFILE ${dir}/${stem}.d
      COMMENT "Compiling ${stem}.cpp for the image ${arg_NAME}"
      VERBATIM)
    list(APPEND objects ${dir}/${stem}.o)
  endforeach()
  set(lib ${work}/build/lib)
  set(image ${arg_OUTPUT_DIR}/${arg_NAME}.qve)
  # As a C image, with the unwinder's frame index (--eh-frame-hdr) and the
  # C++ runtime; its libraries name the host's -lpthread and -ldl, which the
  # port's C library already is.
  add_custom_command(OUTPUT ${image}
    COMMAND ${MARNEL_IMAGE_LD} -shared -nostdlib -z max-page-size=65536 --pack-dyn-relocs=relr -e qv_main
            --eh-frame-hdr --no-dependent-libraries --exclude-libs=ALL
            --wrap=malloc --wrap=calloc --wrap=realloc --wrap=aligned_alloc --wrap=free
            -o ${dir}/${arg_NAME}.so ${objects} --whole-archive ${library} --no-whole-archive
            --start-group ${lib}/libc++.a ${lib}/libc++abi.a ${lib}/libunwind.a ${libc} ${builtins} --end-group
    COMMAND ${producer} --format 1.1 --interfaces 0x1df ${dir}/${arg_NAME}.so ${image}
    DEPENDS ${objects} ${library} port_library port_cxx ${producer_target}
    COMMENT "Making the C++ image ${arg_NAME}"
    VERBATIM)
  add_custom_target(port_image_${arg_NAME} ALL DEPENDS ${image})
  set(MARNEL_PORT_IMAGE_${arg_NAME} ${image} PARENT_SCOPE)
endfunction()
