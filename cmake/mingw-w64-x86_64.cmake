# Cross-building for 64-bit Windows on Debian with MinGW-w64 (POSIX thread
# model: std::thread and std::mutex come from winpthreads) and running the
# programs under Wine. Used by scripts/test-windows; see the README.
#
# KV3_MINGW_PREFIX (environment or -D): the folder of the libraries built for
# Windows by scripts/build-windows-deps. Nothing from the Linux /usr is ever on
# the include or library path: its glibc headers would shadow MinGW's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(KV3_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV3_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV3_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KV3_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KV3_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KV3_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KV3_MINGW_PREFIX)
  if(DEFINED ENV{KV3_MINGW_PREFIX})
    set(KV3_MINGW_PREFIX "$ENV{KV3_MINGW_PREFIX}")
  else()
    message(FATAL_ERROR "Set KV3_MINGW_PREFIX to the folder scripts/build-windows-deps filled")
  endif()
endif()
set(KV3_MINGW_PREFIX "${KV3_MINGW_PREFIX}" CACHE PATH "Libraries built for Windows")
# CMake's trial builds read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV3_MINGW_PREFIX KV3_WINEPREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KV3_MINGW_TRIPLE} "${KV3_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KV3_MINGW_PREFIX}/lib/pkgconfig:${KV3_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Self-contained programs: libstdc++, libgcc and winpthreads linked in, so the
# .exe files run on Windows (and under Wine) without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# try_run, gtest_discover_tests and CTest run the .exe files through Wine, in
# a prefix of the build tree's own (scripts/wine-prefix makes it).
if(NOT KV3_WINEPREFIX)
  if(DEFINED ENV{WINEPREFIX})
    set(KV3_WINEPREFIX "$ENV{WINEPREFIX}")
  else()
    set(KV3_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  endif()
endif()
set(KV3_WINEPREFIX "${KV3_WINEPREFIX}" CACHE PATH "Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${KV3_WINEPREFIX}" "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
