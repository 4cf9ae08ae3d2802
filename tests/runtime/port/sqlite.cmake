# SQLite as an image: the amalgamation from Debian's source package
# (scripts/build-port-sqlite), its shell reading a SQL script on standard
# input, the output compared with the expected text. The native build also
# runs the same sources built for the host against the same text, so image
# and host agree. LOADER is the loader's file; where it is a Windows program
# the cross build's emulator runs it.
set(MARNEL_SQLITE_DEFINES -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION=1 -DSQLITE_DQS=0)

function(marnel_port_sqlite loader)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(root ${here}/../../..)
  set(work ${CMAKE_BINARY_DIR}/port/sqlite)
  add_custom_command(OUTPUT ${work}/sqlite3.c ${work}/shell.c
    COMMAND bash ${root}/scripts/build-port-sqlite ${work}
    DEPENDS ${root}/scripts/build-port-sqlite ${root}/scripts/fetch-debian-source
    COMMENT "Making SQLite's amalgamation"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(port_sqlite_source DEPENDS ${work}/sqlite3.c ${work}/shell.c)
  # Third-party code: its own warnings are not ours to fix.
  marnel_port_image(NAME sqlite SOURCES ${work}/sqlite3.c ${work}/shell.c FLAGS ${MARNEL_SQLITE_DEFINES} -w)
  add_dependencies(port_image_sqlite port_sqlite_source)
  set(script ${root}/tests/fixtures/port/sqlite/script.sql)
  set(expected ${root}/tests/fixtures/port/sqlite/expected.txt)
  set(program ${CMAKE_CROSSCOMPILING_EMULATOR} ${loader} sqlite.qve -batch :memory:)
  add_test(NAME port_sqlite
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=${program}" -DINPUT=${script}
            -DEXPECTED=${expected} -P ${here}/compare_output.cmake
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(sqlite_native ${work}/sqlite3.c ${work}/shell.c)
    target_compile_definitions(sqlite_native PRIVATE ${MARNEL_SQLITE_DEFINES})
    target_include_directories(sqlite_native PRIVATE ${work})
    # Third-party code: its own warnings are not ours to fix.
    target_compile_options(sqlite_native PRIVATE -w)
    target_link_libraries(sqlite_native PRIVATE m)
    add_test(NAME port_sqlite_native
      COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:sqlite_native>;-batch;:memory:" -DINPUT=${script}
              -DEXPECTED=${expected} -P ${here}/compare_output.cmake)
  endif()
endfunction()
