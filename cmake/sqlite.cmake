# SQLite, the race log's database, as the target kv3::sqlite: Debian's
# libsqlite3-dev on Linux; in the MinGW cross build the static library
# scripts/build-windows-deps makes from Debian's source package.
if(WIN32 AND CMAKE_CROSSCOMPILING AND KV3_MINGW_PREFIX)
  # The archive named outright: without it FindSQLite3 would take a DLL's
  # import library from MinGW's folders, should one be there, and the
  # programs would need a DLL the installer does not carry.
  find_path(SQLite3_INCLUDE_DIR sqlite3.h PATHS "${KV3_MINGW_PREFIX}/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(SQLite3_LIBRARY NAMES libsqlite3.a PATHS "${KV3_MINGW_PREFIX}/lib" NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH)
  if(NOT SQLite3_INCLUDE_DIR OR NOT SQLite3_LIBRARY)
    message(FATAL_ERROR "SQLite not found in ${KV3_MINGW_PREFIX}: scripts/build-windows-deps builds it")
  endif()
endif()
find_package(SQLite3 3.40 REQUIRED)
add_library(kv3::sqlite INTERFACE IMPORTED)
set_property(TARGET kv3::sqlite PROPERTY INTERFACE_LINK_LIBRARIES SQLite::SQLite3)
