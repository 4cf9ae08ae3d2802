# Runs a program and judges it by its exit status and its output: what it
# wrote to standard output and error, together as it wrote them, is shown,
# and the script fails (so the test does) when the status does not match
# the STATUS regex or the output does not match OUTPUT up to its end.
# Usage: cmake -P output_check.cmake -- <OUTPUT regex> <STATUS regex> <program> [args...]
set(separator -1)
foreach(i RANGE ${CMAKE_ARGC})
  if(CMAKE_ARGV${i} STREQUAL "--")
    set(separator ${i})
    break()
  endif()
endforeach()
math(EXPR first "${separator} + 3")
if(separator LESS 0 OR first GREATER_EQUAL CMAKE_ARGC)
  message(FATAL_ERROR "usage: cmake -P output_check.cmake -- <output regex> <status regex> <program> [args...]")
endif()
math(EXPR at "${separator} + 1")
set(expected "${CMAKE_ARGV${at}}")
math(EXPR at "${separator} + 2")
set(status_pattern "${CMAKE_ARGV${at}}")
set(command)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${first} ${last})
  # A semicolon of an argument stays in it, not a list separator.
  string(REPLACE ";" "\\;" argument "${CMAKE_ARGV${i}}")
  list(APPEND command "${argument}")
endforeach()
# Through a shell, so that a program ended by a signal has a status (128
# and the signal's number) rather than a word.
execute_process(COMMAND sh -c "\"\$@\"; exit \$?" sh ${command}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
# Shown whole, so that a test's own failure patterns see it too.
message("${output}")
if(NOT status MATCHES "^(${status_pattern})$")
  message(FATAL_ERROR "unexpected exit status ${status}")
endif()
if(NOT output MATCHES "${expected}$")
  message(FATAL_ERROR "the output does not end as the test expects: ${expected}")
endif()
