# Cross toolchain: 32-bit Windows executables (the product).
set(KZ_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
