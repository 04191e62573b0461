# A listener and a sender, two processes at once. execute_process runs its
# commands together as a pipeline; the sender comes first so that the
# listener's output is the one captured. The sender's retries of its open
# cover the listener's start.
include(${CMAKE_CURRENT_LIST_DIR}/tool_run.cmake)
tool_arguments("${LISTEN_ARGS}" listen_args)
tool_arguments("${SEND_ARGS}" send_args)
math(EXPR count "${DATA} + 1")

execute_process(
    COMMAND ${vopipe} send ${pipe_name} ${send_args}
    COMMAND ${vopipe} listen ${pipe_name} --count ${count} ${listen_args}
    RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r" "" out "${out}")
string(CONCAT report "send ${pipe_name} ${send_args} | listen ${pipe_name} --count ${count} ${listen_args}\n"
    "exit codes: ${results}\nlistener's stdout:\n${out}\nstderr:\n${err}")

if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "expected both to exit 0\n${report}")
endif()
string(REGEX MATCHALL "[^\n]* DATA [^\n]*" data_lines "${out}")
string(REGEX MATCHALL "[^\n]* OFFLINE [^\n]*" offline_lines "${out}")
list(LENGTH data_lines data_count)
if(NOT data_count EQUAL DATA OR NOT offline_lines MATCHES "^[0-9:.]+ OFFLINE 62 0 \\(close signal\\)$")
    message(FATAL_ERROR "expected ${DATA} DATA lines and one OFFLINE line with 0\n${report}")
endif()
foreach(line IN LISTS data_lines)
    if(NOT line MATCHES "^[0-9:.]+ ${DATA_MATCH}")
        message(FATAL_ERROR "DATA line '${line}' does not match '${DATA_MATCH}'\n${report}")
    endif()
endforeach()
if(NOT out MATCHES "\n${count} deliveries: ${DATA} DATA, 1 OFFLINE\n")
    message(FATAL_ERROR "expected the final count of ${count} deliveries\n${report}")
endif()
