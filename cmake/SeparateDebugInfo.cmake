# vopipe_separate_debug_info(target component)
# After each link, moves the target's debug information into
# <file>.debug beside it, strips the file and gives it a .gnu_debuglink to
# that file, which debuggers follow from the folder where the file is. The
# .debug file is installed with the target, in the same folder.
# For the Windows builds, whose DLL and programs are all in bin/; the Debian
# packages split theirs in scripts/debian-packages.
function(vopipe_separate_debug_info target component)
    if(NOT WIN32)
        message(FATAL_ERROR "VOPIPE_SEPARATE_DEBUG_INFO is for the Windows builds")
    endif()
    if(NOT CMAKE_OBJCOPY)
        message(FATAL_ERROR "VOPIPE_SEPARATE_DEBUG_INFO needs objcopy, which the toolchain did not find")
    endif()
    set(file $<TARGET_FILE:${target}>)
    set(name $<TARGET_FILE_NAME:${target}>)
    # --add-gnu-debuglink records the .debug file's name and checksum; it is
    # run in the folder so that the name carries no path.
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all ${file}
        COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${name}.debug ${name}
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
        COMMENT "Moving the debug information of ${name} to ${name}.debug"
        VERBATIM)
    install(FILES ${file}.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
endfunction()
