# The server's image under the Linux test loader beside the native program:
# the commands a user runs first give the same status and output, and a
# session through the real client gives the same answers.
set(server_image ${MARNEL_PORT_IMAGE_marnel})
set(same ${CMAKE_CURRENT_SOURCE_DIR}/server_same.sh)
set(scratch ${CMAKE_CURRENT_BINARY_DIR})
foreach(command version settings)
  add_test(NAME port_marnel_${command}
    COMMAND bash ${same} $<TARGET_FILE:marnel> ${server_image} ${scratch} $<TARGET_FILE:qvload> -- ${command})
endforeach()
# The login shell's environment is left out of check: a shell that waits on
# a terminal it lacks ends at its time limit in one run and not the other.
find_program(MARNEL_CLANGD_22 clangd-22)
if(MARNEL_CLANGD_22)
  add_test(NAME port_marnel_check
    COMMAND bash ${same} --example ${CMAKE_SOURCE_DIR} $<TARGET_FILE:marnel> ${server_image} ${scratch}
            $<TARGET_FILE:qvload> -- check --tool-environment editor --clangd clangd-22 @EXAMPLE@/main.cpp)
  set_tests_properties(port_marnel_check PROPERTIES TIMEOUT 170)
endif()
# The image as built carries what a snapshot needs.
add_test(NAME port_marnel_snapshot
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/server_snapshot.sh ${CMAKE_BINARY_DIR}/cli $<TARGET_FILE:qvload>)
set_tests_properties(port_marnel_snapshot PROPERTIES SKIP_RETURN_CODE 77)
# Every system call of the server reaches the port.
add_test(NAME port_marnel_no_raw_system_calls
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/no_system_calls.sh ${MARNEL_OBJDUMP}
          ${CMAKE_BINARY_DIR}/cli/marnel.objects/marnel.so)
find_program(NODE node)
if(NODE)
  add_test(NAME port_marnel_client
    COMMAND ${NODE} --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/server/image_client_test.js $<TARGET_FILE:marnel>
            ${CMAKE_SOURCE_DIR}/examples/modules $<TARGET_FILE:qvload> ${server_image})
  set_tests_properties(port_marnel_client PROPERTIES ENVIRONMENT "NODE_PATH=${CMAKE_BINARY_DIR}/node/node_modules"
    TIMEOUT 170)
endif()
