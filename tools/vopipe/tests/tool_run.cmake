# Shared by the tool's test scripts: the command that runs vopipe, and a pipe
# name that no other case or run uses.
string(RANDOM LENGTH 10 ALPHABET 0123456789abcdef run_id)
set(pipe_name "vopipe-tool-${CASE}-${run_id}")
set(vopipe ${EMULATOR} ${TOOL})

# The "|"-joined arguments as a list, with @PIPE@ replaced.
function(tool_arguments joined out)
    string(REPLACE "@PIPE@" "${pipe_name}" joined "${joined}")
    string(REPLACE "|" ";" list "${joined}")
    set(${out} "${list}" PARENT_SCOPE)
endfunction()
