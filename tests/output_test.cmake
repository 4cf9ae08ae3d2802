# marnel_output_test(NAME name OUTPUT regex [STATUS regex]
#                    [WORKING_DIRECTORY dir] COMMAND program args...):
# a test that passes when the program's output (standard output and error
# together, as it wrote them) matches OUTPUT from where OUTPUT starts to its
# end and its exit status matches STATUS (0 unless told). CTest's
# PASS_REGULAR_EXPRESSION alone passes on the output whatever the status,
# so a shell runs the program, adds "ended with status N" as a last line,
# which the regex must then meet too, and says "unexpected exit status N"
# when N does not match STATUS, which fails the test whatever it printed. A program that is a target runs under
# the cross-compiling emulator where there is one, as CTest would run it.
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
    COMMAND sh -c "\"$@\" 2>&1; s=$?; echo \"$s\" | grep -Eqx '${ARG_STATUS}' || echo \"unexpected exit status $s\"; echo \"ended with status $s\"" sh ${program} ${ARG_COMMAND} ${where})
  set_tests_properties(${ARG_NAME} PROPERTIES
    PASS_REGULAR_EXPRESSION "${ARG_OUTPUT}ended with status (${ARG_STATUS})\n$"
    FAIL_REGULAR_EXPRESSION "unexpected exit status")
endfunction()
