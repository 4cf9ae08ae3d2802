# The port's test images and the tests that run them, shared by the native
# build (under qvload) and the Windows build (under qvrun.exe). LOADER is
# the loader's target, so CTest runs it under the emulator where there is
# one; images are named relative to the folder they run in, which the
# loaders preopen.
include(${CMAKE_CURRENT_LIST_DIR}/programs/programs.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../output_test.cmake)

# Images are not instrumented, so the thread checker cannot see how their
# threads order what they do: a descriptor one thread closes after another's
# read, ordered by the image's own atomics, reads as a race in the loader's
# read and close. It is told to leave the accesses of intercepted calls
# alone for such images; the loader's own memory is still checked.
function(port_image_thread_checks test)
  if(MARNEL_SANITIZE MATCHES "thread")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append::ignore_interceptors_accesses=1")
  endif()
endfunction()

function(marnel_port_tests loader)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  marnel_port_image(NAME hello SOURCES ${here}/hello.c)
  marnel_port_image(NAME trace SOURCES ${here}/trace.c)
  file(GLOB areas CONFIGURE_DEPENDS ${here}/conformance/*.c)
  marnel_port_image(NAME port_conformance SOURCES ${areas})
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  marnel_output_test(NAME port_hello WORKING_DIRECTORY ${dir} COMMAND ${loader} hello.qve one
    OUTPUT "^to standard error\nhello from an image with 1 argument\n\\[one\\]\n")
  marnel_port_image(NAME preopens SOURCES ${here}/preopens.c)
  # Under Windows a TMPDIR of Unix form gives way to the runtime's own
  # temporary folder, which Wine sets in Windows form.
  if(CMAKE_CROSSCOMPILING)
    marnel_port_image(NAME temp_folder SOURCES ${here}/temp_folder.c)
    marnel_output_test(NAME port_windows_temp_folder WORKING_DIRECTORY ${dir} COMMAND ${loader} temp_folder.qve
      OUTPUT "^TMPDIR [A-Za-z]:[^\n]*\na file made there\n")
    set_tests_properties(port_windows_temp_folder PROPERTIES ENVIRONMENT TMPDIR=/tmp)
  endif()
  # 300 arguments: the program sees the first 255, its name included. (The
  # Windows runner refuses such a command line itself.)
  if(NOT CMAKE_CROSSCOMPILING)
    set(many)
    foreach(i RANGE 1 299)
      list(APPEND many a${i})
    endforeach()
    marnel_output_test(NAME port_hello_many_arguments WORKING_DIRECTORY ${dir}
      OUTPUT "with 254 arguments\n\\[a1\\]\n.*\\[a254\\]\n" COMMAND ${loader} hello.qve ${many})
    # Many preopened directories with long names, as a parent hands them
    # over (the Linux loader's form of it).
    add_test(NAME port_preopens_many_and_long COMMAND bash ${here}/preopens.sh $<TARGET_FILE:${loader}> ${dir})
    add_test(NAME port_path_resolution COMMAND bash ${here}/resolution.sh $<TARGET_FILE:${loader}> ${dir})
    # Traced by a tracer that is no debugger, an image with debug sections
    # but no link relocations still runs, and says what it goes without.
    find_program(MARNEL_STRACE strace)
    if(MARNEL_STRACE)
      marnel_output_test(NAME port_hello_under_a_tracer WORKING_DIRECTORY ${dir}
        COMMAND ${MARNEL_STRACE} -f -qq -o /dev/null $<TARGET_FILE:${loader}> hello.qve one
        OUTPUT "^qvrun: hello.qve runs without source debugging: debugger image: [^\n]*--emit-relocs\nto standard error\nhello from an image with 1 argument\n\\[one\\]\n")
    endif()
  endif()
  # The trace, exactly; the upper-case value or a longer one leaves it off.
  marnel_output_test(NAME port_trace WORKING_DIRECTORY ${dir} COMMAND ${loader} trace.qve
    OUTPUT "^quarvel-musl 0.28.1\nquarvel-musl: no operation for system call 335\nquarvel-musl: no operation for system call 440\nquarvel-musl: no operation for system call -1\nquarvel-musl: no operation for system call -1\nend of calls\n")
  set_tests_properties(port_trace PROPERTIES ENVIRONMENT QUARVEL_MUSL_TRACE=enosys)
  foreach(value ENOSYS enosys1)
    marnel_output_test(NAME port_trace_off_${value} WORKING_DIRECTORY ${dir} COMMAND ${loader} trace.qve
      OUTPUT "^end of calls\n")
    set_tests_properties(port_trace_off_${value} PROPERTIES ENVIRONMENT QUARVEL_MUSL_TRACE=${value})
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    marnel_port_programs(${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${loader}>)
  else()
    marnel_port_programs($<TARGET_FILE:${loader}>)
  endif()
  # Initialisers carried by a snapshot: made, restored, declined. Snapshots
  # are made at a base of the image's own.
  marnel_port_image(NAME snapshot SOURCES ${here}/snapshot.c FLAGS -I${MARNEL_PORT_ROOT}
    NOTES --base 0x7e5d00000000)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME port_snapshot COMMAND sh ${here}/snapshot.sh ${dir} ${CMAKE_CROSSCOMPILING_EMULATOR}
      $<TARGET_FILE:${loader}>)
  else()
    add_test(NAME port_snapshot COMMAND sh ${here}/snapshot.sh ${dir} $<TARGET_FILE:${loader}>)
  endif()
  set_tests_properties(port_snapshot PROPERTIES SKIP_RETURN_CODE 77)
  find_program(MARNEL_OBJDUMP llvm-objdump-22 REQUIRED)
  set(linked)
  foreach(name hello trace preopens port_conformance snapshot example minigzip lua contexts exits cxx)
    list(APPEND linked ${dir}/${name}.objects/${name}.so)
  endforeach()
  add_test(NAME port_no_raw_system_calls COMMAND sh ${here}/no_system_calls.sh ${MARNEL_OBJDUMP} ${linked})
  add_test(NAME port_conformance COMMAND ${loader} port_conformance.qve WORKING_DIRECTORY ${dir})
  set_tests_properties(port_conformance PROPERTIES FAIL_REGULAR_EXPRESSION "^FAIL|\nFAIL")
  port_image_thread_checks(port_conformance)
  # The timer area built for the host as well: its checks hold there, so
  # what they expect of the port is the kernel's own answer.
  if(NOT CMAKE_CROSSCOMPILING)
    marnel_host_program(conformance_timers "" "${here}/conformance/main.c;${here}/conformance/timers.c")
    file(MAKE_DIRECTORY ${dir}/host_conformance)
    add_test(NAME port_conformance_timers_on_the_host COMMAND ${MARNEL_HOST_conformance_timers}
      WORKING_DIRECTORY ${dir}/host_conformance)
    set_tests_properties(port_conformance_timers_on_the_host PROPERTIES FAIL_REGULAR_EXPRESSION "FAIL")
  endif()
  # A full child table of real children: cheap for the plain Linux loader,
  # too many processes under Wine or the sanitizers.
  if(NOT CMAKE_CROSSCOMPILING AND NOT MARNEL_SANITIZE)
    set_property(TEST port_conformance APPEND PROPERTY ENVIRONMENT PORT_MANY_CHILDREN=1)
  endif()
  # 600 threads that all stay alive: the context table holds 512, so the
  # process ends with the table's message before the last ones start.
  marnel_port_image(NAME contexts SOURCES ${here}/contexts.c)
  # The process ends by an abort: a signal on Linux, a status on Windows.
  marnel_output_test(NAME port_contexts WORKING_DIRECTORY ${dir} COMMAND ${loader} contexts.qve
    OUTPUT "quarvel-musl: more execution contexts than this port can record\n.*" STATUS "[1-9][0-9]*")
  set_tests_properties(port_contexts PROPERTIES FAIL_REGULAR_EXPRESSION "all 600 threads started|could not start")
  marnel_port_image(NAME exits SOURCES ${here}/exits.c)
  marnel_output_test(NAME port_exit_first_thread WORKING_DIRECTORY ${dir} COMMAND ${loader} exits.qve
    OUTPUT "^" STATUS 7)
  # A C++ image on the C++ runtime built for images.
  include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../../../cmake/PortCxx.cmake)
  marnel_port_cxx_setup()
  marnel_port_cxx_image(NAME cxx SOURCES ${here}/cxx.cpp)
  marnel_output_test(NAME port_cxx WORKING_DIRECTORY ${dir} COMMAND ${loader} cxx.qve
    OUTPUT "^caught deep\n4 thread-local destructors ran\ntotal 4006, the main thread's count 0\nwoken\ndestroyed in main\n")
  # The heap's figures at the end when asked, the variable's name compared
  # without case; the threads' heaps were given back to the process's.
  marnel_output_test(NAME port_malloc_stats WORKING_DIRECTORY ${dir} COMMAND ${loader} cxx.qve
    OUTPUT "\nheap stats: +peak +total.*\n +committed: +[1-9][0-9.]* [KM]iB.*\n-abandoned: +[0-9]+ +[1-9][0-9]* +[1-9][0-9]* +0 .*")
  set_tests_properties(port_malloc_stats PROPERTIES ENVIRONMENT mimalloc_show_stats=1)
  # Any variable that starts with MIMALLOC_, in any case, opens the heap's
  # options; its messages go to standard error.
  marnel_output_test(NAME port_malloc_options WORKING_DIRECTORY ${dir} COMMAND ${loader} hello.qve
    OUTPUT "mimalloc: option 'verbose': 1 \n.*mimalloc: option 'purge_delay': 1000 \n.*hello from an image.*")
  set_tests_properties(port_malloc_options PROPERTIES ENVIRONMENT mimalloc_verbose=1)
endfunction()
