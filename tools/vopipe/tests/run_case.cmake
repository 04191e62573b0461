# One run of vopipe: its exit code, and what it printed.
include(${CMAKE_CURRENT_LIST_DIR}/tool_run.cmake)
tool_arguments("${ARGS}" args)

execute_process(COMMAND ${vopipe} ${args}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r" "" out "${out}")
set(report "vopipe ${args}\nexit: ${result}\nstdout:\n${out}\nstderr:\n${err}")

if(NOT result STREQUAL EXIT)
    message(FATAL_ERROR "expected exit code ${EXIT}\n${report}")
endif()
if(NOT out MATCHES "${MATCH}")
    message(FATAL_ERROR "expected stdout matching '${MATCH}'\n${report}")
endif()
# A failure ends with its one line.
if(NOT EXIT STREQUAL "0")
    set(ends_with_it TRUE)
endif()
has_tool_lines("${err}" "${ERR}" "${ends_with_it}" err_matches)
if(NOT err_matches)
    message(FATAL_ERROR "expected these lines on stderr, in order: '${ERR}'\n${report}")
endif()
