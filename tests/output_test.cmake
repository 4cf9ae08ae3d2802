# marnel_output_test(NAME name OUTPUT regex [STATUS regex]
#                    [WORKING_DIRECTORY dir] COMMAND program args...):
# a test that passes when the program's output (standard output and error
# together, as it wrote them) matches OUTPUT from where OUTPUT starts to its
# end and its exit status matches STATUS (0 unless told). A script runs the
# program and fails on either mismatch, so the test is judged by that
# script's own status. A program that is a target runs under the
# cross-compiling emulator where there is one, as CTest would run it.
function(marnel_output_test)
  cmake_parse_arguments(ARG "" "NAME;OUTPUT;STATUS;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT DEFINED ARG_STATUS)
    set(ARG_STATUS 0)
  endif()
  list(POP_FRONT ARG_COMMAND program)
  if(TARGET ${program})
    set(program ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>)
  endif()
  set(where)
  if(ARG_WORKING_DIRECTORY)
    set(where WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/output_check.cmake -- "${ARG_OUTPUT}" "${ARG_STATUS}"
            ${program} ${ARG_COMMAND}
    ${where})
endfunction()
