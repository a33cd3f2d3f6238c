// SQLite as each platform links it (Debian's shared library on Linux, the static
// one built from Debian's source for Windows), on real files.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kv3 {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// SQLite takes UTF-8 paths on every platform, Windows too.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Db open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(utf8(path).c_str(), &db, flags, nullptr);
  Db owned(db);
  EXPECT_EQ(rc, SQLITE_OK) << (db ? sqlite3_errmsg(db) : "out of memory");
  return rc == SQLITE_OK ? std::move(owned) : Db();
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
  return Statement(s);
}

// The first column of the first row as text ("" with no row).
std::string single_text(sqlite3* db, const char* sql) {
  const Statement s = prepare(db, sql);
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return "";
  const auto* text = sqlite3_column_text(s.get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "";
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << ": " << sql;
  sqlite3_free(error);
}

struct Row {
  double received;
  std::string text;
};

TEST(SqliteLibrary, WalDatabaseKeepsRowsWrittenInOneTransaction) {
  // The header and the library linked are one build, and it may be used from several threads.
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_GE(sqlite3_libversion_number(), 3040000);
  EXPECT_NE(sqlite3_threadsafe(), 0);

  test::TempDir dir;
  const auto path = dir.path() / "day.sqlite";
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({1798848000.0 + i * 0.25, "$IIMWV," + std::to_string(i) + ",R,Å"});
  {
    const Db db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    EXPECT_EQ(single_text(db.get(), "PRAGMA journal_mode=WAL"), "wal");
    exec(db.get(), "CREATE TABLE sentences(received REAL NOT NULL, text TEXT NOT NULL)");
    exec(db.get(), "BEGIN");
    const Statement insert = prepare(db.get(), "INSERT INTO sentences(received, text) VALUES(?, ?)");
    ASSERT_TRUE(insert);
    for (const Row& row : rows) {
      sqlite3_bind_double(insert.get(), 1, row.received);
      sqlite3_bind_text(insert.get(), 2, row.text.data(), static_cast<int>(row.text.size()), SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE) << sqlite3_errmsg(db.get());
      sqlite3_reset(insert.get());
    }
    exec(db.get(), "COMMIT");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "day.sqlite-wal"));
  }
  // The last connection's close moves the log into the file: a new one reads it all from there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "day.sqlite-wal"));
  const Db db = open(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(single_text(db.get(), "PRAGMA journal_mode"), "wal");
  const Statement select = prepare(db.get(), "SELECT received, text FROM sentences ORDER BY rowid");
  ASSERT_TRUE(select);
  std::vector<Row> read;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    read.push_back({sqlite3_column_double(select.get(), 0),
                    reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 1))});
  }
  ASSERT_EQ(read.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(read[i].received, rows[i].received) << i;
    EXPECT_EQ(read[i].text, rows[i].text) << i;
  }
  EXPECT_EQ(single_text(db.get(), "PRAGMA integrity_check"), "ok");
}

TEST(SqliteLibrary, OpensAFileWhoseNameIsNotAscii) {
  test::TempDir dir;
  const std::filesystem::path name(u8"Å-log.sqlite");
  {
    const Db db = open(dir.path() / name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    exec(db.get(), "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES('k', 'ø')");
  }
  // The one file made has the name given, not its bytes read in the ANSI code page.
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) made.push_back(entry.path().filename());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(utf8(made[0]), utf8(name));
  const Db db = open(dir.path() / name, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(single_text(db.get(), "SELECT value FROM meta WHERE key = 'k'"), "ø");
}

}  // namespace
}  // namespace kv3
