// A race log's day file as a sailor sends it on: the .sqlite alone, copied to
// another folder without its -wal, opened there with SQLite. For the tests of
// the ways a recording program ends.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace kv3::test {

// One value of a query on a file, as text ("" when there is none), opened
// read-only unless `flags` says otherwise.
inline std::string sqlite_value(const std::filesystem::path& file, const std::string& sql,
                                int flags = SQLITE_OPEN_READONLY) {
  sqlite3* db = nullptr;
  std::string out;
  const std::u8string name = file.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

struct AloneCopy {
  bool wal_left = false;    // a -wal with anything in it beside the file
  std::string sentences;    // their count in the copy
  std::string last_event;   // the kind of its last event
  std::string integrity;    // integrity_check's answer
};

// Looks at `file` before anything opens it, then at its copy alone in `scratch`.
inline AloneCopy read_alone(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  AloneCopy out;
  std::filesystem::path wal = file;
  wal += "-wal";
  std::error_code ec;
  out.wal_left = std::filesystem::exists(wal) && std::filesystem::file_size(wal, ec) > 0;
  std::filesystem::create_directories(scratch);
  const std::filesystem::path copy = scratch / file.filename();
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  out.sentences = sqlite_value(copy, "SELECT count(*) FROM sentences");
  out.last_event = sqlite_value(copy, "SELECT kind FROM events ORDER BY rowid DESC LIMIT 1");
  out.integrity = sqlite_value(copy, "PRAGMA integrity_check");
  return out;
}

}  // namespace kv3::test
