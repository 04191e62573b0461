# A listener and a sender, two processes at once. execute_process runs its
# commands together as a pipeline; the sender comes first so that the
# listener's output is the one captured, and the stderr of both is. The
# sender's retries of its open cover the listener's start.
include(${CMAKE_CURRENT_LIST_DIR}/tool_run.cmake)
tool_arguments("${LISTEN_ARGS}" listen_args)
tool_arguments("${SEND_ARGS}" send_args)

execute_process(
    COMMAND ${vopipe} send ${pipe_name} ${send_args}
    COMMAND ${vopipe} listen ${pipe_name} --count ${DATA} ${listen_args}
    RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r" "" out "${out}")
string(CONCAT report "send ${pipe_name} ${send_args} | listen ${pipe_name} --count ${DATA} ${listen_args}\n"
    "exit codes: ${results}\nlistener's stdout:\n${out}\nstderr:\n${err}")

if(NOT results STREQUAL "0;0")
    message(FATAL_ERROR "expected both to exit 0\n${report}")
endif()
string(REGEX MATCHALL "[^\n]* DATA [^\n]*" data_lines "${out}")
string(REGEX MATCHALL "[^\n]* OFFLINE [^\n]*" offline_lines "${out}")
list(LENGTH data_lines data_count)
list(LENGTH offline_lines offline_count)
if(NOT data_count EQUAL DATA OR offline_count LESS OFFLINE)
    message(FATAL_ERROR "expected ${DATA} DATA lines and at least ${OFFLINE} OFFLINE lines\n${report}")
endif()
foreach(line IN LISTS data_lines)
    if(NOT line MATCHES "^[0-9:.]+ ${DATA_MATCH}")
        message(FATAL_ERROR "DATA line '${line}' does not match '${DATA_MATCH}'\n${report}")
    endif()
endforeach()
# Only one-shot connections end before the last message: with the close signal.
foreach(line IN LISTS offline_lines)
    if(NOT line MATCHES "^[0-9:.]+ OFFLINE 62 0 \\(close signal\\)$")
        message(FATAL_ERROR "OFFLINE line '${line}' is not a close signal's\n${report}")
    endif()
endforeach()
# The notices are counted apart from the messages, and the noun agrees.
math(EXPR total "${DATA} + ${offline_count}")
if(total EQUAL 1)
    set(noun delivery)
else()
    set(noun deliveries)
endif()
if(NOT out MATCHES "\n${total} ${noun}: ${DATA} DATA, ${offline_count} OFFLINE\n")
    message(FATAL_ERROR "expected the final count '${total} ${noun}: ${DATA} DATA, ${offline_count} OFFLINE'\n${report}")
endif()
has_tool_lines("${err}" "${ERR}" FALSE err_matches)
if(NOT err_matches)
    message(FATAL_ERROR "expected these lines on stderr, in order: '${ERR}'\n${report}")
endif()
