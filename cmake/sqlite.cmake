# SQLite, the race log's database, as the target kv3::sqlite: Debian's
# libsqlite3-dev on Linux; in the MinGW cross build the static library
# scripts/build-windows-deps makes from Debian's source package.
find_package(SQLite3 3.40 REQUIRED)
add_library(kv3::sqlite INTERFACE IMPORTED)
set_property(TARGET kv3::sqlite PROPERTY INTERFACE_LINK_LIBRARIES SQLite::SQLite3)
