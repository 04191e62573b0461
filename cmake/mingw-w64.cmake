# Cross build of the Windows targets with Debian's MinGW-w64, included by the
# toolchain file of each target after it set VOPIPE_MINGW_PROCESSOR (i686 or
# x86_64). The -posix compilers give the C++ runtime std::mutex and
# std::thread, which GoogleTest needs; the runtime is linked statically so
# that the programs and the DLL need no MinGW DLL at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VOPIPE_MINGW_PROCESSOR})
set(vopipe_mingw_triple ${VOPIPE_MINGW_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${vopipe_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vopipe_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${vopipe_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${vopipe_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine, in a prefix inside the build tree (wine-run);
# tests run through wine-test-run.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-test-run)
foreach(runner wine-run wine-test-run)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${runner}.in ${CMAKE_BINARY_DIR}/${runner}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        @ONLY)
endforeach()
unset(vopipe_mingw_triple)
