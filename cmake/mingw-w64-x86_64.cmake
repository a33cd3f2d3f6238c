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

# A folder setting: as given with -D, else from the environment variable, else the fallback.
macro(kv3_folder_setting name variable fallback help)
  if(NOT ${name})
    if(DEFINED ENV{${variable}})
      set(${name} "$ENV{${variable}}")
    else()
      set(${name} "${fallback}")
    endif()
  endif()
  set(${name} "${${name}}" CACHE PATH "${help}")
endmacro()

kv3_folder_setting(KV3_MINGW_PREFIX KV3_MINGW_PREFIX "" "Libraries built for Windows")
if(NOT KV3_MINGW_PREFIX)
  message(FATAL_ERROR "Set KV3_MINGW_PREFIX to the folder scripts/build-windows-deps filled")
endif()
# CMake's trial builds read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV3_MINGW_PREFIX KV3_WINEPREFIX)

# Our libraries before MinGW's folder, where a zlib from Debian's
# libz-mingw-w64-dev would be found as a DLL's.
set(CMAKE_FIND_ROOT_PATH "${KV3_MINGW_PREFIX}" /usr/${KV3_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KV3_MINGW_PREFIX}/lib/pkgconfig:${KV3_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# A Qt built for Windows (scripts/build-windows-qt), for the window: its moc,
# uic and rcc are Debian's own (QT_HOST_PATH).
kv3_folder_setting(KV3_MINGW_QT_PREFIX KV3_MINGW_QT_PREFIX "" "Qt built for Windows")
if(KV3_MINGW_QT_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${KV3_MINGW_QT_PREFIX}")
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
  set(KV3_MINGW_DYNAMIC_RUNTIME ON)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV3_MINGW_QT_PREFIX KV3_MINGW_DYNAMIC_RUNTIME)

# Self-contained programs: libstdc++, libgcc and winpthreads linked in, so the
# .exe files run on Windows (and under Wine) without MinGW's DLLs beside them.
# Not with Qt, built as DLLs: a program and Qt must share the one C++ runtime.
# zlib is linked in either way.
set(ZLIB_USE_STATIC_LIBS ON)
if(NOT KV3_MINGW_DYNAMIC_RUNTIME)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# try_run, gtest_discover_tests and CTest run the .exe files through Wine, in
# a prefix of the build tree's own (scripts/wine-prefix makes it).
kv3_folder_setting(KV3_WINEPREFIX WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" "Wine prefix the tests run in")
# With DLLs, Wine finds MinGW's runtime and Qt's on its search path.
set(KV3_WINE_DLL_DIRS "")
if(KV3_MINGW_DYNAMIC_RUNTIME)
  foreach(dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE dll_path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(dll_dir "${dll_path}" DIRECTORY)
    get_filename_component(dll_dir "${dll_dir}" REALPATH)
    string(APPEND KV3_WINE_DLL_DIRS "${dll_dir}:")
  endforeach()
  if(KV3_MINGW_QT_PREFIX)
    string(APPEND KV3_WINE_DLL_DIRS "${KV3_MINGW_QT_PREFIX}/bin:")
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${KV3_WINEPREFIX}" "KV3_WINE_DLL_DIRS=${KV3_WINE_DLL_DIRS}"
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
