# Runs a program with its standard input from a file and fails unless its
# standard output equals the expected file byte for byte (line ends taken as
# \n). Arguments: -DPROGRAM="<command;args>" -DINPUT=<file> -DEXPECTED=<file>.
execute_process(COMMAND ${PROGRAM} INPUT_FILE ${INPUT} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REPLACE "\r\n" "\n" out "${out}")
file(READ ${EXPECTED} want)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}\n${err}")
endif()
if(NOT out STREQUAL want)
  message(FATAL_ERROR "${PROGRAM} gave\n${out}\ninstead of\n${want}")
endif()
