# One run of vopipe: its exit code, and what it printed.
include(${CMAKE_CURRENT_LIST_DIR}/tool_run.cmake)
tool_arguments("${ARGS}" args)

execute_process(COMMAND ${vopipe} ${args}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r" "" out "${out}")
string(REPLACE "\r" "" err "${err}")
set(report "vopipe ${args}\nexit: ${result}\nstdout:\n${out}\nstderr:\n${err}")

if(EXIT STREQUAL "0")
    if(NOT result STREQUAL "0" OR NOT out MATCHES "${MATCH}")
        message(FATAL_ERROR "expected exit 0 and stdout matching '${MATCH}'\n${report}")
    endif()
else()
    # A failure is one line on stderr; a build that traces adds lines of its own.
    if(TRACED)
        string(REGEX MATCHALL "vopipe: [^\n]*\n" tool_lines "${err}")
        string(JOIN "" err ${tool_lines})
    endif()
    if(NOT result MATCHES "^[1-9][0-9]*$" OR NOT err MATCHES "^vopipe: [^\n]*\n$" OR NOT err MATCHES "${MATCH}")
        message(FATAL_ERROR "expected a non-zero exit and one line on stderr matching '${MATCH}'\n${report}")
    endif()
endif()
