// kv3_bridged --export as a real process, on race logs written here with
// SQLite as the recorder writes them.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

// Channel 172 is left out, so its name comes from the log's CHANNELNAME reply.
constexpr std::string_view kCatalogue = R"x(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <ch id="1" name="BSP"/>
  <ch id="2" name="AWA &quot;app&quot;"/>
  <ch id="5" name="TWS"/>
  <ch id="6" name="TWD" bearing="B"/>
  <ch id="17" name="Depth (m)" colour="R" precision="1"/>
</channels>
)x";
// The SHA-256 of its bytes, by sha256sum.
constexpr const char* kCatalogueSha256 = "295b91c1cde44a4d67c2c38ae097b7a0538673ff249ef0a7bf15040206b89b8c";

// 2027-01-02T13:03:57Z, 14:03:57 in Paris.
constexpr double kJan = 1798895037;
// 2027-03-28T00:59:59Z: a second before Paris moves its clocks from 02:00 to 03:00.
constexpr double kMar = 1806195599;

// The zones by their names on each system; Windows' runtime knows only the POSIX form.
#ifdef _WIN32
constexpr const char* kParis = "CET-1CEST";
// A POSIX zone spells out its offset, so UTC carries a 0 here.
constexpr const char* kUtc = "UTC0";
#else
constexpr const char* kParis = "Europe/Paris";
constexpr const char* kUtc = "UTC";
#endif

// Settings JSON as a log event carries it. Converting turns on true bearings with a manual
// variation of -2.5 and depths in feet; boat lengths stay off in both forms. With it on, a TWD of
// 351 exports as 348.5, and a depth of 12.4 m as 40.682416 ft.
std::string settings_detail(bool converting) {
  return converting ? R"({"use_boatlengths":false,"boatlength_m":"15.0","convert_bearings":true,)"
                      R"("use_manual_magvar":true,"manual_magvar":"-2.5","convert_depth_feet":true})"
                    : R"({"use_boatlengths":false,"boatlength_m":"15.0","convert_bearings":false,)"
                      R"("use_manual_magvar":false,"manual_magvar":"0.0","convert_depth_feet":false})";
}

// SQLite takes its paths in UTF-8.
std::string utf8(const std::filesystem::path& path) {
  // In C++20 u8string() yields char8_t, which does not convert to the char string SQLite's
  // functions take, so the bytes are copied one by one.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A day file as the recorder leaves it: its schema, in WAL mode, closed.
class RaceLogFile {
 public:
  // Leaves an open, empty log with its tables made, ready for chained inserts. Any failure throws,
  // so a test stops at the broken setup and not at a puzzling export.
  explicit RaceLogFile(const std::filesystem::path& path) {
    // SQLite creates a missing file but not a missing folder.
    std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open(utf8(path).c_str(), &_db) != SQLITE_OK) throw std::runtime_error("cannot open " + utf8(path));
    // The journal mode is stored in the database file, so the bridge meets a WAL database when it
    // opens the log later.
    exec("PRAGMA journal_mode=WAL");
    exec(std::string(race_log::kSchema));
  }
  // Closing the last connection moves the WAL's contents into the main file. This needs every
  // statement finalized first, which run() sees to.
  ~RaceLogFile() { sqlite3_close(_db); }
  RaceLogFile(const RaceLogFile&) = delete;
  RaceLogFile& operator=(const RaceLogFile&) = delete;

  // A sentence with its checksum, as Expedition sends it.
  RaceLogFile& sentence(double received, const std::string& body) {
    // The checksum is computed over the body alone, without the asterisk that separates the two.
    return insert("INSERT INTO sentences VALUES (?1, ?2)", received, body + "*" + calculate_command_checksum(body));
  }
  RaceLogFile& event(double time, std::string_view kind, const std::string& detail) {
    return insert("INSERT INTO events VALUES (?1, ?2, ?3)", time, std::string(kind), detail);
  }
  RaceLogFile& meta(std::string_view key, const std::string& value) {
    sqlite3_stmt* stmt = prepare("INSERT INTO meta VALUES (?1, ?2)");
    // A string_view need not end in a null, so its length is passed; the value below is a
    // std::string and can be read up to its terminator.
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    return run(stmt);
  }

 private:
  void exec(const std::string& sql) {
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(_db));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(_db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(_db));
    return stmt;
  }
  // Shared by sentence(), with two placeholders, and event(), with three; the time is the first in
  // both.
  RaceLogFile& insert(const char* sql, double time, const std::string& a, const std::string& b = {}) {
    sqlite3_stmt* stmt = prepare(sql);
    sqlite3_bind_double(stmt, 1, time);
    sqlite3_bind_text(stmt, 2, a.c_str(), -1, SQLITE_TRANSIENT);
    // For a two-placeholder statement index 3 is out of range: SQLite returns an error code, not
    // read here, and the row goes in with its two values.
    sqlite3_bind_text(stmt, 3, b.c_str(), -1, SQLITE_TRANSIENT);
    return run(stmt);
  }
  // Takes ownership of the statement and finalizes it whether or not the step worked. An INSERT
  // returns no rows, so a single step must end in SQLITE_DONE.
  RaceLogFile& run(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(_db));
    // Returning the object lets calls chain on a temporary, which lives until the end of the full
    // statement: the file is closed at the semicolon, before a bridge opens it.
    return *this;
  }

  sqlite3* _db = nullptr;
};

// What one bridge run left behind. The status stays -1 when no exit code was obtained, which
// matches neither the 0 nor the 2 the tests expect.
struct Exported {
  int status = -1;
  std::string out, err;
};

class RaceLogExport : public ::testing::Test {
 protected:
  // Runs before each test, so each starts from both logs and the matching catalogue. The fractions
  // place sentences inside a second: +0.2 and +0.7 share the row 14:03:57, where 6.61 replaces
  // 6.54. Nothing arrives during 14:03:59, which must still give a row. Channel 172 sends 3.25 at
  // +4.2, just before its name at +4.3, and the value must still appear under FstayT.
  void SetUp() override {
    // These must be the bytes kCatalogueSha256 was taken from: any other text makes the bridge
    // warn on standard error, which most cases expect to be empty.
    files.write_user_catalogue(kCatalogue);
    // Seven seconds across a minute's turn, and a day file of the spring's change of clocks.
    RaceLogFile(jan_log())
        .meta(race_log::kMetaCatalogueHash, kCatalogueSha256)
        .event(kJan - 1, race_log::kStart, "127.0.0.1:5010")
        .event(kJan - 1, race_log::kSettings, settings_detail(false))
        .sentence(kJan + 0.2, "#0,1,6.54,2,-31.4,5,14.2,6,350.5")
        .sentence(kJan + 0.7, "#0,1,6.61")  // the same second: the last value counts
        .sentence(kJan + 1.1, "#0,5,14.8,17,12.3")
        .event(kJan + 3.0, race_log::kSettings, settings_detail(true))  // 14:04:00
        .sentence(kJan + 3.5, "#0,1,6.7,6,351,17,12.4")
        .sentence(kJan + 4.2, "#0,172,3.25")
        .sentence(kJan + 4.3, "#S,CHANNELNAME,172,Forestay tension,FstayT")
        .sentence(kJan + 4.6, "#0,A,J2")
        .sentence(kJan + 5.1, "#0,172,3.5,1,6.8")
        .sentence(kJan + 5.9, "E,17,12.5")
        .event(kJan + 6.0, race_log::kStop, "");
    // The sentences fall at 00:59:59.5Z and 01:00:01.5Z, on either side of the change: local
    // 01:59:59+01:00 and 03:00:01+02:00, two seconds apart.
    RaceLogFile(files.data_dir() / "logs" / "2027-03-28.sqlite")
        .meta(race_log::kMetaCatalogueHash, kCatalogueSha256)
        .event(kMar - 10, race_log::kSettings, settings_detail(false))
        .sentence(kMar + 0.5, "#0,1,7.1")
        .sentence(kMar + 2.5, "#0,1,7.2");
  }
  std::filesystem::path jan_log() const { return files.data_dir() / "logs" / "2027-01-02.sqlite"; }

  // Passes the zone in the child's environment, so the expected local times do not depend on the
  // machine running the test.
  static Exported run(std::vector<std::string> args, const char* tz = kParis) {
    test::ChildProcess bridge(KV3_BRIDGED_PATH, std::move(args), {{"TZ", tz}});
    Exported e;
    e.status = bridge.wait().value_or(-1);  // the tables are small: the pipes hold them meanwhile
    e.out = bridge.all_stdout();
    e.err = bridge.all_stderr();
    std::erase(e.out, '\r');  // a Windows console's line ends
    std::erase(e.err, '\r');
    return e;
  }

  test::IsolatedFiles files;
};

TEST_F(RaceLogExport, WritesEachSecondAsTheBridgeStoredIt) {
  const std::string jan = "logs/2027-01-02.sqlite";  // found in the data folder
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* tz;
    std::string out;
    std::string err;  // what standard error contains; empty: nothing at all
  };
  // The cases fix these rules: --from is included and --to is not, so "--to 14:04" ends at
  // 14:03:59; a second without a value leaves an empty CSV field or a JSON null, never the
  // previous value; spaces around names, repeats and a trailing comma are dropped. A unit that
  // changes within the window is headed with both, as for TWD.
  const std::vector<Case> cases = {
      {"every column; from 14:04:00 bearings are true (MagVar -2.5) and depths also in feet",
       {"--export", jan, "--channels", "BSP,TWS,TWD,Depth (m),Depth (ft),FstayT,Sail"},
       kParis,
       "time,BSP [kn],TWS [kn],TWD [\xC2\xB0 then \xC2\xB0T],Depth (m) [m],Depth (ft) [ft],FstayT,Sail\n"
       "2027-01-02T14:03:57+01:00,6.61,14.2,350.5,,,,\n"
       "2027-01-02T14:03:58+01:00,,14.8,,12.3,,,\n"
       "2027-01-02T14:03:59+01:00,,,,,,,\n"
       "2027-01-02T14:04:00+01:00,6.7,,348.5,12.4,40.682416,,\n"
       "2027-01-02T14:04:01+01:00,,,,,,3.25,J2\n"
       "2027-01-02T14:04:02+01:00,6.8,,,12.5,41.0105,3.5,\n",
       ""},
      {"in UTC, a name quoted, each name once",
       {"--export", jan, "--channels", "BSP, AWA \"app\",BSP,", "--format", "csv"},
       kUtc,
       "time,BSP [kn],\"AWA \"\"app\"\" [\xC2\xB0]\"\n"
       "2027-01-02T13:03:57+00:00,6.61,-31.4\n"
       "2027-01-02T13:03:58+00:00,,\n"
       "2027-01-02T13:03:59+00:00,,\n"
       "2027-01-02T13:04:00+00:00,6.7,\n"
       "2027-01-02T13:04:01+00:00,,\n"
       "2027-01-02T13:04:02+00:00,6.8,\n",
       ""},
      {"JSON from a minute on",
       {"--export", jan, "--channels", "BSP,AWA \"app\",Sail", "--format", "json", "--from", "14:04"},
       kParis,
       "[\n"
       "{\"time\":\"2027-01-02T14:04:00+01:00\",\"BSP\":6.7,\"AWA \\\"app\\\"\":null,\"Sail\":null},\n"
       "{\"time\":\"2027-01-02T14:04:01+01:00\",\"BSP\":null,\"AWA \\\"app\\\"\":null,\"Sail\":\"J2\"},\n"
       "{\"time\":\"2027-01-02T14:04:02+01:00\",\"BSP\":6.8,\"AWA \\\"app\\\"\":null,\"Sail\":null}\n"
       "]\n",
       ""},
      {"up to a minute, the path as given",
       {"--export", jan_log().string(), "--channels", "TWS", "--to", "14:04"},
       kParis,
       "time,TWS [kn]\n"
       "2027-01-02T14:03:57+01:00,14.2\n"
       "2027-01-02T14:03:58+01:00,14.8\n"
       "2027-01-02T14:03:59+01:00,\n",
       ""},
      {"a window wider than the log",
       {"--export", jan, "--channels", "BSP", "--from", "9:30", "--to", "14:05", "--format", "csv"},
       kParis,
       "time,BSP [kn]\n"
       "2027-01-02T14:03:57+01:00,6.61\n"
       "2027-01-02T14:03:58+01:00,\n"
       "2027-01-02T14:03:59+01:00,\n"
       "2027-01-02T14:04:00+01:00,6.7\n"
       "2027-01-02T14:04:01+01:00,\n"
       "2027-01-02T14:04:02+01:00,6.8\n",
       ""},
      {"a window after the log",
       {"--export", jan, "--channels", "BSP", "--from", "15:00", "--format", "json"},
       kParis,
       "[\n]\n",
       "falls in the window: they run from 14:03:57 to 14:04:02\n"},
#ifndef _WIN32  // Windows' runtime changes the clocks of a POSIX zone by the US rules
      {"the clocks go forward",
       {"--export", "logs/2027-03-28.sqlite", "--channels", "BSP", "--from", "01:59"},
       kParis,
       "time,BSP [kn]\n"
       "2027-03-28T01:59:59+01:00,7.1\n"
       "2027-03-28T03:00:00+02:00,\n"
       "2027-03-28T03:00:01+02:00,7.2\n",
       ""},
#endif
  };
  // Taken before the first export and compared after the last, so a write by any of the cases
  // shows up.
  const std::string before = test::read_file_text(jan_log());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Exported e = run(c.args, c.tz);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, c.out);
    // Empty needs its own check: searching for an empty string succeeds in any text and would let
    // an unexpected warning pass.
    if (c.err.empty()) EXPECT_EQ(e.err, "");
    else EXPECT_NE(e.err.find(c.err), std::string::npos) << e.err;
  }
  EXPECT_EQ(test::read_file_text(jan_log()), before) << "the export wrote to the log";
}

TEST_F(RaceLogExport, SaysWhenTheCatalogueChangedSinceAndGoesOn) {
  // An XML comment changes the file's hash but none of its channels, so the names still resolve
  // and only the warning differs.
  files.write_user_catalogue(std::string(kCatalogue) + "<!-- edited -->\n");
  const Exported e = run({"--export", jan_log().string(), "--channels", "TWS", "--to", "14:04"});
  EXPECT_EQ(e.status, 0);
  // Compared whole, so the warning must come once and alone; it stays out of standard output,
  // where the table is unchanged.
  EXPECT_EQ(e.err, "kv3_bridged: the channel catalogue has changed since this log was recorded: names may differ\n");
  EXPECT_EQ(e.out, "time,TWS [kn]\n2027-01-02T14:03:57+01:00,14.2\n2027-01-02T14:03:58+01:00,14.8\n"
                   "2027-01-02T14:03:59+01:00,\n");
}

// The numbers the tiles showed, in the units the header names: metres, boat
// lengths and seconds where the feed sends nautical miles and days.
TEST_F(RaceLogExport, ConvertedRecordsAreTheTilesNumbers) {
  files.write_user_catalogue(test::kConvertedChannelsCatalogue);
  const std::filesystem::path log = files.data_dir() / "logs" / "2027-01-03.sqlite";
  // One sentence a day after kJan, worked through: 0.607 nautical miles is 1124.2 m, or 57.9
  // lengths of 19.4 m; 0.00342 days is 295.5 s, shown as 4m55; 350 less 2.5 is 347.5, shown as
  // 348; 3.1 m is 10.17 ft, shown as 10.2.
  RaceLogFile(log)
      .event(kJan + 86399, race_log::kSettings,
             R"({"use_boatlengths":true,"boatlength_m":"19.4","convert_bearings":true,)"
             R"("use_manual_magvar":true,"manual_magvar":"-2.5","convert_depth_feet":true})")
      .sentence(kJan + 86400.5, "#0,84,0.607,204,0.00342,6,350,17,3.1");
  const auto split = [](std::string_view text, char by) {
    std::vector<std::string> parts;
    // The <= keeps the empty part after a final separator: "a\n" gives "a" and "". Without a
    // further separator, end is the text's size and the next step leaves the loop.
    for (std::size_t at = 0; at <= text.size();) {
      const auto end = std::min(text.find(by, at), text.size());
      parts.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  const Exported e = run({"--export", log.string(), "--channels", "Dist Line m,Dist Line BL,Time Gun,TWD,Depth (ft)"});
  ASSERT_EQ(e.status, 0) << e.err;
  const auto lines = split(e.out, '\n');
  // A fatal check, as is the one on the fields, because the lines below index into the vectors.
  ASSERT_EQ(lines.size(), 3u) << e.out;  // the header, one second, the last line's end
  EXPECT_EQ(lines[0], "time,Dist Line m [m],Dist Line BL [BL],Time Gun [s],TWD [\xC2\xB0T],Depth (ft) [ft]");
  const auto fields = split(lines[1], ',');
  ASSERT_EQ(fields.size(), 6u) << lines[1];
  const char* tiles[] = {"1124", "57.9", "4m55", "348", "10.2"};
  for (std::size_t i = 0; i < std::size(tiles); ++i) {
    double number = 0;
    // Reads the number without regard to locale. Text that is no number leaves it at 0, which none
    // of the tiles reads.
    std::from_chars(fields[i + 1].data(), fields[i + 1].data() + fields[i + 1].size(), number);
    EXPECT_TRUE(test::tile_shows(tiles[i], number)) << tiles[i] << " is not " << fields[i + 1];
  }
}

TEST_F(RaceLogExport, RefusesWhatItCannotExportWithExit2) {
  const std::string jan = jan_log().string();
  const std::filesystem::path text_file = files.data_dir() / "notes.sqlite";
  test::write_file(text_file, "not a database, though its name says so\n");
  const std::filesystem::path other_db = files.data_dir() / "other.sqlite";
  {
    // A genuine database without the log's tables: it opens, and is refused only once sentences is
    // queried. The text file above fails earlier, as no database at all.
    sqlite3* db = nullptr;
    sqlite3_open(utf8(other_db).c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string many;
  // C0 to C32, one more than the limit; the trailing comma adds no name to the count.
  for (int i = 0; i < 33; ++i) many += "C" + std::to_string(i) + ",";

  struct Case {
    std::vector<std::string> args;
    std::string err;  // what standard error contains
  };
  // The first case matches both messages as one string, so a complaint about Depth (ft) between
  // them would fail it. Equal --from and --to are refused as an empty window, and 02:30 falls in
  // the hour Paris skips on 28 March.
  const Case cases[] = {
      {{"--export", jan, "--channels", "BSP,XYZ,TWS,Depth (ft) ,Q"},
       // Depth (ft) is no catalogue name, but the log's replay made it.
       "kv3_bridged: unknown channel \"XYZ\" in --channels\nkv3_bridged: unknown channel \"Q\" in --channels\n"},
      {{"--export", jan, "--channels", many}, "kv3_bridged: --channels names 33 channels, at most 32\n"},
      {{"--export", jan, "--channels", " , "}, "kv3_bridged: --channels names no channel\n"},
      {{"--export", jan}, "kv3_bridged: --export needs --channels"},
      {{"--export", jan, "--channels", "BSP", "--from", "25:61"},
       "kv3_bridged: --from \"25:61\" is not a time of day: HH:MM from 00:00 to 23:59\n"},
      {{"--export", jan, "--channels", "BSP", "--to", "7"}, "kv3_bridged: --to \"7\" is not a time of day"},
      {{"--export", jan, "--channels", "BSP", "--from", "14:04", "--to", "14:04"},
       "kv3_bridged: --from 14:04 is not before --to 14:04\n"},
      {{"--export", jan, "--channels", "BSP", "--format", "xml"},
       "kv3_bridged: --format takes csv or json, not \"xml\"\n"},
      {{"--export", "logs/2027-01-03.sqlite", "--channels", "BSP"},
       "kv3_bridged: no race log logs/2027-01-03.sqlite, neither from the working folder nor in the data folder "},
      {{"--export", text_file.string(), "--channels", "BSP"},
       "kv3_bridged: " + text_file.string() + " is not a race log (file is not a database)\n"},
      {{"--export", other_db.string(), "--channels", "BSP"},
       "kv3_bridged: " + other_db.string() + " is not a race log (no such table: sentences)\n"},
      {{"--export", jan, "--channels", "BSP", "--no-feed-lines"},
       "kv3_bridged: --no-feed-lines does not go with --export\n"},
      {{"--export"}, "kv3_bridged: --export needs a value\n"},
      {{"--channels", "BSP"}, "kv3_bridged: --channels goes with --export only\n"},
      {{"--print-config", "--to", "14:00"}, "kv3_bridged: --to goes with --export only\n"},
#ifndef _WIN32  // Windows' runtime changes the clocks of a POSIX zone by the US rules
      {{"--export", "logs/2027-03-28.sqlite", "--channels", "BSP", "--from", "02:30"},
       "kv3_bridged: --from 02:30: the local clock never reads it on 2027-03-28\n"},
#endif
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += " " + arg;
    SCOPED_TRACE(command);
    const Exported e = run(c.args);
    EXPECT_EQ(e.status, 2);
    // A refusal must leave standard output empty, without even a header, so a redirected export
    // cannot pass for a table.
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find(c.err), std::string::npos) << e.err;
  }
}

}  // namespace
}  // namespace kv3
