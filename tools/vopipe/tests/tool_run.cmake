# Shared by the tool's test scripts: the command that runs vopipe, a pipe
# name that no other case or run uses, and the check of what it wrote on
# standard error.
string(RANDOM LENGTH 10 ALPHABET 0123456789abcdef run_id)
set(pipe_name "vopipe-tool-${CASE}-${run_id}")
set(vopipe ${EMULATOR} ${TOOL})

# The "|"-joined arguments as a list, with @PIPE@ replaced.
function(tool_arguments joined out)
    string(REPLACE "@PIPE@" "${pipe_name}" joined "${joined}")
    string(REPLACE "|" ";" list "${joined}")
    set(${out} "${list}" PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when `text` has, in the order of the "|"-joined
# `patterns`, lines that begin with "vopipe: " and go on with a match of each
# pattern; with `last_line` set, the last of them is the tool's last line.
# Other lines of the tool may come between them, and lines of a debug build's
# trace anywhere: only the tool's own lines are looked at.
function(has_tool_lines text patterns last_line out)
    string(REPLACE "|" ";" patterns "${patterns}")
    set(regex "^")
    foreach(pattern IN LISTS patterns)
        string(APPEND regex ".*\nvopipe: ${pattern}[^\n]*")
    endforeach()
    if(last_line)
        string(APPEND regex "\n$")
    endif()
    # The lines go through a list, where ";" would split them: "." stands
    # for it in the patterns anyway.
    string(REPLACE "\r" "" text "\n${text}")
    string(REPLACE ";" "." text "${text}")
    string(REGEX MATCHALL "\nvopipe: [^\n]*" tool_lines "${text}")
    string(JOIN "" text ${tool_lines})
    if("${text}\n" MATCHES "${regex}")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()
