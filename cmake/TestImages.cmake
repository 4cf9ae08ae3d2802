# marnel_test_images(DIR PRODUCER PRODUCER_TARGET TARGET): builds the test
# images of tests/runner/image/images into DIR: each C source compiled
# freestanding with MARNEL_IMAGE_CC, linked as a shared object with
# MARNEL_IMAGE_LD the way every image is linked, and given its notes by the
# producer. greet.qvso is the shared image the others may need.
function(marnel_test_images dir producer producer_target target)
  get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  set(src ${root}/tests/runner/image/images)
  set(cflags --target=x86_64-linux-gnu -ffreestanding -fPIC -O2 -fno-stack-protector -fno-builtin
    -fno-asynchronous-unwind-tables -fvisibility=default -I${root})
  set(ldflags -shared -nostdlib -z max-page-size=65536 --pack-dyn-relocs=relr)
  set(outputs)
  # The bases the snapshot and benchmark images are sealed at. On Linux the
  # sanitizers keep most of the high address space for themselves, so the
  # native images go low, where every build leaves room for them and their
  # arena.
  if(CMAKE_CROSSCOMPILING)
    set(snap_base 0x7e5b00000000)
    set(bench_base 0x7e5c00000000)
  else()
    set(snap_base 0x40000000)
    set(bench_base 0x60000000)
  endif()
  foreach(image hello status greet uses_greet no_entry large snap bench_start whoami)
    if(image STREQUAL "greet")
      set(out ${dir}/greet.qvso)
      set(extra -soname greet.qvso)
    elseif(image STREQUAL "no_entry")
      set(out ${dir}/${image}.qve)
      set(extra)
    else()
      set(out ${dir}/${image}.qve)
      set(extra -e qv_main)
    endif()
    set(deps)
    set(notes)
    # The snapshot image carries a placement note: snapshots are made at a
    # base of their own.
    if(image STREQUAL "snap")
      set(notes --base ${snap_base})
    endif()
    if(image STREQUAL "uses_greet")
      list(APPEND extra ${dir}/greet.qvso)
      set(deps ${dir}/greet.qvso)
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${MARNEL_IMAGE_CC} ${cflags} -c ${src}/${image}.c -o ${dir}/${image}.o
      COMMAND ${MARNEL_IMAGE_LD} ${ldflags} ${extra} ${dir}/${image}.o -o ${dir}/${image}.so
      COMMAND ${producer} --format 1.1 --interfaces 0x1df ${notes} ${dir}/${image}.so ${out}
      DEPENDS ${src}/${image}.c ${src}/image.h ${root}/runtime/interface/snapshot.h ${producer_target} ${deps}
      COMMENT "Making the test image ${image}"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  # The same hello, sealed at a fixed base with prepared copies and a touch
  # profile.
  add_custom_command(OUTPUT ${dir}/placed.qve
    COMMAND ${producer} --format 1.1 --interfaces 0x1df --base 0x7e5a00000000 --touch 0:1,1:2
            ${dir}/hello.so ${dir}/placed.qve
    DEPENDS ${dir}/hello.qve ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/placed.qve)
  # The same hello signed with a fixed test key (a raw 32-byte seed), for
  # the runs whose signatures must hold.
  file(WRITE ${dir}/test.seed "ssssssssssssssssssssssssssssssss")
  add_custom_command(OUTPUT ${dir}/signed.qve
    COMMAND ${producer} --format 1.1 --interfaces 0x1df --sign ${dir}/test.seed ${dir}/hello.so ${dir}/signed.qve
    DEPENDS ${dir}/hello.qve ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/signed.qve)
  # The large image signed so, for changes far from both ends of the file.
  add_custom_command(OUTPUT ${dir}/large_signed.qve
    COMMAND ${producer} --format 1.1 --interfaces 0x1df --sign ${dir}/test.seed ${dir}/large.so ${dir}/large_signed.qve
    DEPENDS ${dir}/large.qve ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/large_signed.qve)
  # The start-time benchmark's image sealed at a base (scripts/bench-start).
  add_custom_command(OUTPUT ${dir}/bench_start_placed.qve
    COMMAND ${producer} --format 1.1 --interfaces 0x1df --base ${bench_base} ${dir}/bench_start.so
            ${dir}/bench_start_placed.qve
    DEPENDS ${dir}/bench_start.qve ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/bench_start_placed.qve)
  # The large image with a touch profile of pieces apart from each other.
  add_custom_command(OUTPUT ${dir}/large_touched.qve
    COMMAND ${producer} --format 1.1 --interfaces 0x1df --touch 0:1,3:2,40:1 ${dir}/large.so ${dir}/large_touched.qve
    DEPENDS ${dir}/large.qve ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/large_touched.qve)
  # And with a placement note, so that it can be placed at a base of the
  # boot (the start-time benchmark's placed copy).
  add_custom_command(OUTPUT ${dir}/large_placed.qve
    COMMAND ${producer} --format 1.1 --interfaces 0x1df --base 0x7e8000000000 ${dir}/large.so ${dir}/large_placed.qve
    DEPENDS ${dir}/large.qve ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/large_placed.qve)
  # hello with its DWARF compressed and its link relocations kept, for
  # source-level debugging through the debugger image.
  add_custom_command(OUTPUT ${dir}/hello_debug.qve
    COMMAND ${MARNEL_IMAGE_CC} ${cflags} -g -gz=zlib -c ${src}/hello.c -o ${dir}/hello_debug.o
    COMMAND ${MARNEL_IMAGE_LD} ${ldflags} -e qv_main --emit-relocs --compress-debug-sections=zlib
            ${dir}/hello_debug.o -o ${dir}/hello_debug.so
    COMMAND ${producer} --format 1.1 --interfaces 0x1df ${dir}/hello_debug.so ${dir}/hello_debug.qve
    DEPENDS ${src}/hello.c ${src}/image.h ${producer_target}
    VERBATIM)
  list(APPEND outputs ${dir}/hello_debug.qve)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
