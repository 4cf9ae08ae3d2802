# SQLite as an image: the amalgamation from Debian's source package
# (scripts/build-port-sqlite), its shell reading a SQL script on standard
# input, the output compared with the expected text. The native build also
# runs the same sources built for the host against the same text, so image
# and host agree. LOADER is the loader's file; where it is a Windows program
# the cross build's emulator runs it.
#
# The database is a file named relative to the working folder, in a scratch
# folder of its own, so SQLite makes the name whole with getcwd and works
# through files, locks and a journal. Under qvrun.exe getcwd answers a drive
# path (Z:/...): the image's SQLite takes drive paths for absolute names
# (sqlite/0001-drive-paths.patch) as the port's C library does, where stock
# SQLite would put a '/' before the drive, a name beneath no preopened
# directory. The native twin stays stock.
set(MARNEL_SQLITE_DEFINES -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION=1 -DSQLITE_DQS=0)

function(marnel_port_sqlite loader)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(root ${here}/../../..)
  set(work ${CMAKE_BINARY_DIR}/port/sqlite)
  file(GLOB patches CONFIGURE_DEPENDS ${here}/sqlite/*.patch)
  add_custom_command(OUTPUT ${work}/sqlite3.c ${work}/shell.c
    COMMAND bash ${root}/scripts/build-port-sqlite ${work}
    DEPENDS ${root}/scripts/build-port-sqlite ${root}/scripts/fetch-debian-source ${patches}
    COMMENT "Making SQLite's amalgamation"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(port_sqlite_source DEPENDS ${work}/sqlite3.c ${work}/shell.c)
  # Third-party code: its own warnings are not ours to fix.
  marnel_port_image(NAME sqlite SOURCES ${work}/sqlite3.c ${work}/shell.c
    FLAGS ${MARNEL_SQLITE_DEFINES} -DSQLITE_UNIX_DRIVE_PATHS -w)
  add_dependencies(port_image_sqlite port_sqlite_source)
  # Over the C library's own allocator, for scripts/bench-heap.
  marnel_port_image(NAME sqlite_libc_heap LIBC_HEAP SOURCES ${work}/sqlite3.c ${work}/shell.c ${root}/tests/runtime/port/libc_heap.c
    FLAGS ${MARNEL_SQLITE_DEFINES} -DSQLITE_UNIX_DRIVE_PATHS -w)
  add_dependencies(port_image_sqlite_libc_heap port_sqlite_source)
  set(script ${root}/tests/fixtures/port/sqlite/script.sql)
  set(expected ${root}/tests/fixtures/port/sqlite/expected.txt)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  # Under qvrun.exe the runtime's byte-range locks are the host's: a range
  # is released only as it was taken, and a shared lock is not raised to an
  # exclusive one in place, as SQLite's POSIX locking does for every write.
  # Its "unix-excl" file layer takes one exclusive lock, beyond the data, for
  # as long as the database is open, and asks for no other. There the
  # database is also named by its drive path, Wine's drive Z: being the root
  # of the host's files.
  set(vfs)
  set(tests port_sqlite)
  if(CMAKE_CROSSCOMPILING)
    set(vfs -vfs unix-excl)
    list(APPEND tests port_sqlite_drive_path)
  endif()
  foreach(test IN LISTS tests)
    set(database ${test}.scratch/people.db)
    set(files -DSCRATCH=${dir}/${test}.scratch -DMADE=${dir}/${database})
    if(test STREQUAL "port_sqlite_drive_path")
      set(database Z:${dir}/${database})
    endif()
    set(program ${CMAKE_CROSSCOMPILING_EMULATOR} ${loader} sqlite.qve -batch ${vfs} ${database})
    add_test(NAME ${test}
      COMMAND ${CMAKE_COMMAND} "-DPROGRAM=${program}" -DINPUT=${script}
              -DEXPECTED=${expected} ${files} -P ${here}/compare_output.cmake
      WORKING_DIRECTORY ${dir})
  endforeach()
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(sqlite_native ${work}/sqlite3.c ${work}/shell.c)
    target_compile_definitions(sqlite_native PRIVATE ${MARNEL_SQLITE_DEFINES})
    target_include_directories(sqlite_native PRIVATE ${work})
    # Third-party code: its own warnings are not ours to fix.
    target_compile_options(sqlite_native PRIVATE -w)
    target_link_libraries(sqlite_native PRIVATE m)
    set(scratch ${dir}/port_sqlite_native.scratch)
    add_test(NAME port_sqlite_native
      COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:sqlite_native>;-batch;port_sqlite_native.scratch/people.db"
              -DINPUT=${script} -DEXPECTED=${expected} -DSCRATCH=${scratch} -DMADE=${scratch}/people.db
              -P ${here}/compare_output.cmake
      WORKING_DIRECTORY ${dir})
  endif()
endfunction()
