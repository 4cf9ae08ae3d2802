# Images that are ordinary C programs: musl patched to speak the runtime
# interface (scripts/build-port-musl), the port's own sources (runtime/port)
# and the program, linked with ld.lld-22 as every image is and stamped by
# qvimage. Both the native build and the Windows cross build include this;
# the images are not sanitized, whatever the tree.
#
#   marnel_port_setup(PRODUCER PRODUCER_TARGET)
#     once per tree: the musl build and the port's objects.
#   marnel_port_image(NAME <name> SOURCES <c files...> [FLAGS <compiler flags...>]
#                     [OUTPUT_DIR <dir>] [LIBRARIES <archives...>] [DEPENDS <targets...>]
#                     [NOTES <qvimage options...>] [HEADERS <headers...>] [LIBC_HEAP]
#                     [EXCLUDE_FROM_ALL] [LOCAL_SYMBOLS])
#     builds <dir>/<name>.qve (default dir: the current binary folder) and a
#     target port_image_<name>; MARNEL_PORT_IMAGE_<name> holds the path.
#     LIBC_HEAP links the C library's own allocator instead of the heap (for
#     the heap benchmark; the sources must give the --wrap entry points) and
#     leaves the image out of the default build. EXCLUDE_FROM_ALL leaves it
#     out of the default build too, for an image whose libraries are slow to
#     build. HEADERS (such as <vector>) are parsed once, into a precompiled
#     header that every .cpp source reads first. LOCAL_SYMBOLS keeps the
#     program's own symbols local as the libraries' are, so that its calls
#     of its own functions bind inside the image: no lazy slot and no
#     relocation per function for the runner to apply at every start. The
#     archives are linked before the C library; .cpp sources need
#     marnel_port_cxx_setup (PortCxx.cmake).

get_filename_component(MARNEL_PORT_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(marnel_port_setup producer producer_target)
  find_program(MARNEL_IMAGE_CC clang-22 REQUIRED)
  find_program(MARNEL_IMAGE_LD ld.lld-22 REQUIRED)
  find_program(MARNEL_IMAGE_AR llvm-ar-22 REQUIRED)
  find_program(MARNEL_IMAGE_NM llvm-nm-22 REQUIRED)
  # Image units go through the compiler cache too where there is one: the
  # server's image is as many units as the native program.
  find_program(MARNEL_CCACHE ccache)
  set(launcher)
  if(MARNEL_CCACHE)
    set(launcher ${MARNEL_CCACHE})
  endif()
  set_property(GLOBAL PROPERTY MARNEL_PORT_LAUNCHER ${launcher})
  # Another tree's musl (a sanitizer tree may name the plain one's) or this
  # tree's own.
  set(MARNEL_PORT_MUSL "${CMAKE_BINARY_DIR}/port/musl" CACHE PATH "Work folder of the images' C library")
  set(work ${MARNEL_PORT_MUSL})
  set(root ${MARNEL_PORT_ROOT})
  file(GLOB patches CONFIGURE_DEPENDS ${root}/runtime/port/patches/*.patch)
  add_custom_command(OUTPUT ${work}/built
    COMMAND bash ${root}/scripts/build-port-musl ${work}
    COMMAND ${CMAKE_COMMAND} -E touch ${work}/built
    DEPENDS ${patches} ${root}/scripts/build-port-musl ${root}/scripts/fetch-debian-source
    COMMENT "Building musl for the images"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(port_musl DEPENDS ${work}/built)

  # The heap: mimalloc's portable sources, unpacked by their own script.
  set(MARNEL_PORT_MIMALLOC "${CMAKE_BINARY_DIR}/port/mimalloc" CACHE PATH "Work folder of the images' heap")
  set(heap ${MARNEL_PORT_MIMALLOC})
  add_custom_command(OUTPUT ${heap}/built
    COMMAND bash ${root}/scripts/build-port-mimalloc ${heap}
    COMMAND ${CMAKE_COMMAND} -E touch ${heap}/built
    DEPENDS ${root}/scripts/build-port-mimalloc ${root}/scripts/fetch-debian-source
    COMMENT "Unpacking mimalloc for the images"
    USES_TERMINAL
    VERBATIM)

  set(musl ${work}/src)
  # The compiler's own headers (stdatomic.h, the intrinsics) come after the
  # library's, which give everything else.
  execute_process(COMMAND ${MARNEL_IMAGE_CC} -print-resource-dir OUTPUT_VARIABLE resource
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(port_flags --target=x86_64-linux-musl -fPIC -femulated-tls -O2 -g -std=c11 -ffreestanding -nostdinc
    -fno-stack-protector -D_GNU_SOURCE -Wall -Wextra -Wno-unused-parameter -Werror=initializer-overrides -Werror=implicit-function-declaration
    -I${musl}/arch/x86_64 -I${musl}/arch/generic -I${musl}/obj/src/internal -I${musl}/src/include
    -I${musl}/src/internal -I${musl}/obj/include -I${musl}/include -I${root} -isystem ${heap}/src/include
    -isystem ${resource}/include)
  set(image_flags --target=x86_64-linux-musl -fPIC -femulated-tls -O2 -g -nostdinc
    -isystem ${work}/sysroot/include -isystem ${resource}/include -Wall -Wextra)
  file(GLOB sources CONFIGURE_DEPENDS ${root}/runtime/port/*.c)
  set(objects)
  set(out ${CMAKE_BINARY_DIR}/port/objects)
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    add_custom_command(OUTPUT ${out}/${stem}.o
      COMMAND ${MARNEL_IMAGE_CC} ${port_flags} -MD -MF ${out}/${stem}.d -c ${source} -o ${out}/${stem}.o
      DEPENDS ${source} ${work}/built ${heap}/built
      DEPFILE ${out}/${stem}.d
      COMMENT "Compiling the port's ${stem}.c"
      VERBATIM)
    list(APPEND objects ${out}/${stem}.o)
  endforeach()
  # mimalloc over the library's public headers; the port's qvs_heap.c is its
  # primitive layer, and the entry points are the port's (qvs_malloc.c), so
  # neither the package's prim.c nor its malloc override is compiled.
  set(heap_flags ${image_flags} -isystem ${heap}/src/include -include ${root}/runtime/port/qvs_heap.h
    -Wno-unused-parameter -Wno-unused-function)
  foreach(unit alloc alloc-aligned alloc-posix arena arena-meta bitmap heap init libc options os page page-map
          random stats)
    add_custom_command(OUTPUT ${out}/mimalloc-${unit}.o
      COMMAND ${MARNEL_IMAGE_CC} ${heap_flags} -MD -MF ${out}/mimalloc-${unit}.d -c ${heap}/src/src/${unit}.c
              -o ${out}/mimalloc-${unit}.o
      DEPENDS ${heap}/built ${work}/built ${root}/runtime/port/qvs_heap.h
      DEPFILE ${out}/mimalloc-${unit}.d
      COMMENT "Compiling mimalloc's ${unit}.c"
      VERBATIM)
    list(APPEND objects ${out}/mimalloc-${unit}.o)
  endforeach()
  # The names the runner finds in an image's dynamic symbols stay out of the
  # archive, whose symbols every image keeps local.
  set(exports ${root}/runtime/port/exports/qvs_snapshot_exports.c)
  add_custom_command(OUTPUT ${out}/qvs_snapshot_exports.o
    COMMAND ${MARNEL_IMAGE_CC} ${port_flags} -MD -MF ${out}/qvs_snapshot_exports.d -c ${exports}
            -o ${out}/qvs_snapshot_exports.o
    DEPENDS ${exports} ${work}/built
    DEPFILE ${out}/qvs_snapshot_exports.d
    COMMENT "Compiling the port's snapshot exports"
    VERBATIM)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(OUTPUT ${out}/libqvs.a
    COMMAND ${CMAKE_COMMAND} -E rm -f ${out}/libqvs.a
    COMMAND ${MARNEL_IMAGE_AR} rcs ${out}/libqvs.a ${objects}
    DEPENDS ${objects}
    VERBATIM)
  # The same library without the heap, for the heap benchmark's images over
  # the C library's own allocator.
  set(plain_objects ${objects})
  list(FILTER plain_objects EXCLUDE REGEX "/(qvs_heap|qvs_malloc|mimalloc-[a-z-]+)\\.o$")
  add_custom_command(OUTPUT ${out}/libqvs_libc_heap.a
    COMMAND ${CMAKE_COMMAND} -E rm -f ${out}/libqvs_libc_heap.a
    COMMAND ${MARNEL_IMAGE_AR} rcs ${out}/libqvs_libc_heap.a ${plain_objects}
    DEPENDS ${plain_objects}
    VERBATIM)
  add_custom_target(port_library_libc_heap DEPENDS ${out}/libqvs_libc_heap.a)
  add_custom_target(port_library DEPENDS ${out}/libqvs.a ${out}/qvs_snapshot_exports.o)
  execute_process(COMMAND ${MARNEL_IMAGE_CC} --target=x86_64-linux-gnu --rtlib=compiler-rt -print-libgcc-file-name
    OUTPUT_VARIABLE builtins OUTPUT_STRIP_TRAILING_WHITESPACE)
  set_property(GLOBAL PROPERTY MARNEL_PORT_LIBRARY ${out}/libqvs.a)
  set_property(GLOBAL PROPERTY MARNEL_PORT_EXPORTS ${out}/qvs_snapshot_exports.o)
  set_property(GLOBAL PROPERTY MARNEL_PORT_LIBC ${work}/sysroot/lib/libc.a)
  set_property(GLOBAL PROPERTY MARNEL_PORT_BUILTINS ${builtins})
  set_property(GLOBAL PROPERTY MARNEL_PORT_IMAGE_FLAGS "${image_flags}")
  set_property(GLOBAL PROPERTY MARNEL_PORT_PRODUCER ${producer})
  set_property(GLOBAL PROPERTY MARNEL_PORT_PRODUCER_TARGET ${producer_target})
endfunction()

function(marnel_port_image)
  cmake_parse_arguments(PARSE_ARGV 0 arg "LIBC_HEAP;EXCLUDE_FROM_ALL;LOCAL_SYMBOLS" "NAME;OUTPUT_DIR" "SOURCES;FLAGS;LIBRARIES;DEPENDS;NOTES;HEADERS")
  if(NOT arg_OUTPUT_DIR)
    set(arg_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  get_property(library GLOBAL PROPERTY MARNEL_PORT_LIBRARY)
  get_property(exports GLOBAL PROPERTY MARNEL_PORT_EXPORTS)
  get_property(libc GLOBAL PROPERTY MARNEL_PORT_LIBC)
  get_property(builtins GLOBAL PROPERTY MARNEL_PORT_BUILTINS)
  get_property(flags GLOBAL PROPERTY MARNEL_PORT_IMAGE_FLAGS)
  get_property(producer GLOBAL PROPERTY MARNEL_PORT_PRODUCER)
  get_property(producer_target GLOBAL PROPERTY MARNEL_PORT_PRODUCER_TARGET)
  get_property(cxx_flags GLOBAL PROPERTY MARNEL_PORT_CXX_FLAGS)
  set(library_target port_library)
  set(all ALL)
  if(arg_LIBC_HEAP)
    string(REGEX REPLACE "libqvs\\.a$" "libqvs_libc_heap.a" library ${library})
    set(library_target port_library_libc_heap)
  endif()
  if(arg_EXCLUDE_FROM_ALL)
    set(all)
  endif()
  get_property(launcher GLOBAL PROPERTY MARNEL_PORT_LAUNCHER)
  set(dir ${arg_OUTPUT_DIR}/${arg_NAME}.objects)
  file(MAKE_DIRECTORY ${dir})
  set(objects)
  # The precompiled header is made with the units' own flags, as clang reads
  # one only under the options it was made with; without its time of making,
  # which the compiler cache could not cache.
  set(pch_use)
  set(pch_depends)
  if(arg_HEADERS AND arg_SOURCES MATCHES "\\.cpp(;|$)")
    set(header ${dir}/common_headers.hpp)
    set(lines)
    foreach(included IN LISTS arg_HEADERS)
      string(APPEND lines "#include ${included}\n")
    endforeach()
    file(CONFIGURE OUTPUT ${header} CONTENT "${lines}")
    set(pch ${header}.pch)
    add_custom_command(OUTPUT ${pch}
      COMMAND ${launcher} ${MARNEL_IMAGE_CXX} ${cxx_flags} ${flags} ${arg_FLAGS} -Xclang -fno-pch-timestamp
              -x c++-header -MD -MF ${pch}.d -c ${header} -o ${pch}
      DEPENDS ${header} port_musl ${arg_DEPENDS}
      DEPFILE ${pch}.d
      COMMENT "Precompiling the common headers for the image ${arg_NAME}"
      VERBATIM)
    set(pch_use -include-pch ${pch})
    set(pch_depends ${pch})
    # The cache takes a unit that reads a precompiled header only when told
    # that the header's macros and time stamps are in what it hashes.
    if(launcher)
      set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${launcher})
    endif()
  endif()
  foreach(source IN LISTS arg_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(name ${source} NAME)
    # An object is named by its source's place in the repository, so units
    # of one name in two folders stay apart.
    file(RELATIVE_PATH stem ${MARNEL_PORT_ROOT} ${source})
    if(stem MATCHES "^\\.\\.")
      set(stem ${name})
    endif()
    string(REGEX REPLACE "\\.[^./]*$" "" stem ${stem})
    # C++ sources take the C++ runtime's headers first (PortCxx.cmake).
    set(compiler ${launcher} ${MARNEL_IMAGE_CC})
    set(reads)
    if(source MATCHES "\\.(cpp|cc)$")
      set(compiler ${launcher} ${MARNEL_IMAGE_CXX} ${cxx_flags})
      set(reads ${pch_use})
    endif()
    add_custom_command(OUTPUT ${dir}/${stem}.o
      COMMAND ${compiler} ${flags} ${arg_FLAGS} ${reads} -MD -MF ${dir}/${stem}.d -c ${source} -o ${dir}/${stem}.o
      DEPENDS ${source} port_musl ${arg_DEPENDS} ${pch_depends}
      DEPFILE ${dir}/${stem}.d
      COMMENT "Compiling ${name} for the image ${arg_NAME}"
      VERBATIM)
    list(APPEND objects ${dir}/${stem}.o)
  endforeach()
  set(image ${arg_OUTPUT_DIR}/${arg_NAME}.qve)
  set(local_symbols)
  set(local_depends)
  if(arg_LOCAL_SYMBOLS)
    set(local_depends ${MARNEL_PORT_ROOT}/runtime/port/exports/qvs_snapshot_exports.map)
    set(local_symbols --version-script=${local_depends})
  endif()
  # The library's symbols stay inside the image (--exclude-libs); only the
  # qrv_* imports are left for the runner to bind, which the check holds.
  # Every call of the heap's entry points passes the port's counting ones
  # (--wrap); the unwinder finds frames through --eh-frame-hdr; libraries
  # that name the host's -lpthread or -ldl have them in the port's C library.
  add_custom_command(OUTPUT ${image}
    COMMAND ${MARNEL_IMAGE_LD} -shared -nostdlib -z max-page-size=65536 --pack-dyn-relocs=relr -e qv_main
            --exclude-libs=ALL ${local_symbols} --eh-frame-hdr --no-dependent-libraries
            --wrap=malloc --wrap=calloc --wrap=realloc --wrap=aligned_alloc --wrap=free -o ${dir}/${arg_NAME}.so ${objects}
            ${exports} --whole-archive ${library} --no-whole-archive
            --start-group ${arg_LIBRARIES} ${libc} ${builtins} --end-group
    COMMAND sh ${MARNEL_PORT_ROOT}/cmake/port-image-imports.sh ${MARNEL_IMAGE_NM} ${dir}/${arg_NAME}.so
    COMMAND ${producer} --format 1.1 --interfaces 0x1df ${arg_NOTES} ${dir}/${arg_NAME}.so ${image}
    DEPENDS ${objects} ${library} ${exports} ${library_target} ${producer_target} ${arg_DEPENDS} ${local_depends}
    COMMENT "Making the image ${arg_NAME}"
    VERBATIM)
  add_custom_target(port_image_${arg_NAME} ${all} DEPENDS ${image})
  set(MARNEL_PORT_IMAGE_${arg_NAME} ${image} PARENT_SCOPE)
endfunction()
