# Toolchain of the 64-bit Windows build (VoPipe.dll for x64).
set(VOPIPE_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
