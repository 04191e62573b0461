# Toolchain of the 32-bit Windows build (VoPipe.dll for x86).
set(VOPIPE_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
