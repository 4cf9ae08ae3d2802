# Real programs as images, from Debian's own source packages: zlib's
# example and minigzip, and the lua 5.4 interpreter. Each is also built for
# the host from the same sources, and the tests compare what both print.
# Nothing fetched is kept in the repository: the tarballs and their
# sources live in the build folder.
#
# marnel_port_programs(<loader command...>) adds the images, the host
# builds and the tests; the loader command runs an image (under Windows:
# the emulator and the runner).

# Fetches and unpacks one orig tarball; the listed files (relative to its
# top folder) become the outputs, so images can name them as sources.
function(marnel_port_fetch package version tarball sha256 top files out_var)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/sources)
  set(outputs)
  foreach(f IN LISTS files)
    list(APPEND outputs ${work}/${top}/${f})
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND bash ${MARNEL_PORT_ROOT}/scripts/fetch-debian-source ${package} ${version} ${tarball} ${sha256}
            ${work}/${package}
    COMMAND ${CMAKE_COMMAND} -E chdir ${work} tar -xzf ${package}/${tarball}
    COMMAND ${CMAKE_COMMAND} -E touch ${outputs}
    DEPENDS ${MARNEL_PORT_ROOT}/scripts/fetch-debian-source
    COMMENT "Fetching ${tarball}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

# The same program for the host, compiled with clang-22 against the host's
# C library.
function(marnel_host_program name flags sources)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/host/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host
    COMMAND ${MARNEL_IMAGE_CC} -O2 -w ${flags} ${sources} -o ${out} -lm
    DEPENDS ${sources}
    COMMENT "Building ${name} for the host"
    VERBATIM)
  add_custom_target(host_program_${name} ALL DEPENDS ${out})
  set(MARNEL_HOST_${name} ${out} PARENT_SCOPE)
endfunction()

function(marnel_port_programs)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(dir ${CMAKE_CURRENT_BINARY_DIR})

  set(zlib_library adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c
    inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c)
  marnel_port_fetch(zlib 1:1.3.dfsg+really1.3.1-1 zlib_1.3.dfsg+really1.3.1.orig.tar.gz
    60dd315c07f616887caa029408308a018ace66e3d142726a97db164b3b8f69fb zlib-1.3.1
    "${zlib_library};test/example.c;test/minigzip.c" zlib_files)
  list(FILTER zlib_files EXCLUDE REGEX "/test/")
  set(zlib_top ${dir}/sources/zlib-1.3.1)
  foreach(program example minigzip)
    marnel_port_image(NAME ${program} SOURCES ${zlib_files} ${zlib_top}/test/${program}.c
      FLAGS -w -DHAVE_UNISTD_H -I${zlib_top})
    marnel_host_program(${program} "-DHAVE_UNISTD_H;-I${zlib_top}" "${zlib_files};${zlib_top}/test/${program}.c")
  endforeach()

  set(lua_library lapi.c lauxlib.c lbaselib.c lcode.c lcorolib.c lctype.c ldblib.c ldebug.c ldo.c ldump.c
    lfunc.c lgc.c linit.c liolib.c llex.c lmathlib.c lmem.c loadlib.c lobject.c lopcodes.c loslib.c
    lparser.c lstate.c lstring.c lstrlib.c ltable.c ltablib.c ltm.c lundump.c lutf8lib.c lvm.c lzio.c lua.c)
  set(lua_relative)
  foreach(f IN LISTS lua_library)
    list(APPEND lua_relative src/${f})
  endforeach()
  marnel_port_fetch(lua5.4 5.4.7-1 lua5.4_5.4.7.orig.tar.gz
    9fbf5e28ef86c69858f6d3d34eccc32e911c1a28b4120ff3e84aaa70cfbf1e30 lua-5.4.7 "${lua_relative}" lua_files)
  marnel_port_image(NAME lua SOURCES ${lua_files} FLAGS -w -DLUA_USE_POSIX)
  # Over the C library's own allocator, for scripts/bench-heap.
  marnel_port_image(NAME lua_libc_heap LIBC_HEAP SOURCES ${lua_files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../libc_heap.c
    FLAGS -w -DLUA_USE_POSIX)
  marnel_host_program(lua "-DLUA_USE_POSIX" "${lua_files}")

  add_test(NAME port_zlib_example
    COMMAND sh ${here}/same_output.sh ${dir} ${MARNEL_HOST_example} example.qve ${ARGN})
  add_test(NAME port_zlib_minigzip_round_trip
    COMMAND sh ${here}/minigzip_round_trip.sh ${dir} ${MARNEL_HOST_minigzip} ${zlib_top}/zlib.h ${ARGN})
  add_test(NAME port_lua_exercise
    COMMAND sh ${here}/same_output.sh ${dir} ${MARNEL_HOST_lua} "lua.qve exercise.lua" ${ARGN})
  set_tests_properties(port_lua_exercise PROPERTIES ENVIRONMENT EXERCISE_VARIABLE=from-the-environment)
  configure_file(${here}/exercise.lua ${dir}/exercise.lua COPYONLY)
endfunction()
