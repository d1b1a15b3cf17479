# Shared part of the two cross toolchains (mingw-i686.cmake, mingw-x86_64.cmake): Debian's
# mingw-w64 with the posix thread model. The including file sets KZ_WINDOWS_ARCH first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KZ_WINDOWS_ARCH})

set(_triple ${KZ_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Recompiles of unchanged sources come from the compiler cache when one is installed.
find_program(KZ_CCACHE ccache)
if(KZ_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KZ_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KZ_CCACHE})
endif()

# CTest runs the Windows test executables through Wine, via a wrapper that keeps
# Wine's helper processes from holding CTest's output pipes open. The wrapper takes the
# loader from the test's environment (see kz_wine_environment in KZHelpers.cmake).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
