# Cross toolchain: 64-bit Windows executables of the same source, tested on hosts that
# cannot run 32-bit x86 code.
set(KZ_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
