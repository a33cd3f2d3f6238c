// The race log as the bridge writes it: real SQLite files, read back with
// SQLite, fed through the real link from a stand-in Expedition or by a real
// kv3_bridged fed by expedition_sim.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/outputs/race_log.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "net_support.hpp"
#include "support/http_client.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;

// Rows of a query on a day file, each column as text ("" for NULL).
using Rows = std::vector<std::vector<std::string>>;
Rows query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  const std::u8string name = file.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* text = sqlite3_column_text(st, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A local midnight after t, on whatever time zone the machine has: the first
// second whose day file is another's.
double local_midnight_after(double t) {
  double lo = t, hi = t + 26 * 3600;
  while (hi - lo > 1) {
    const double mid = std::floor((lo + hi) / 2);
    (race_log::file_name(static_cast<std::time_t>(mid)) == race_log::file_name(static_cast<std::time_t>(t)) ? lo : hi) =
        mid;
  }
  return hi;
}

class Lines {
 public:
  RaceLogRecorder::Report sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(_lock);
      _lines.emplace_back(line);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(_lock);
    return _lines;
  }
  bool has(const std::string& line) {
    const auto all_lines = all();
    return std::find(all_lines.begin(), all_lines.end(), line) != all_lines.end();
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _lines;
};

class RaceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="5" name="TWS"/></channels>)x");
    catalogue->reload_channels();
  }
  RaceLogOptions options() {
    AppSettings settings;
    settings.record = true;
    settings.convert_depth_feet = true;
    RaceLogOptions o = *race_log_options(settings);
    o.dir = logs;
    o.clock = [this] { return now.load(); };
    return o;
  }
  std::filesystem::path day_file(double t) const {
    return logs / race_log::file_name(static_cast<std::time_t>(t));
  }

  test::IsolatedFiles files;
  std::filesystem::path logs = files.data_dir() / "logs";
  std::atomic<double> now{1'800'000'000.25};
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  std::shared_ptr<ExpeditionDataStore> store =
      std::make_shared<ExpeditionDataStore>(catalogue, [this] { return now.load(); });
  Lines lines;
};

// Through the real link: every sentence in order with the time it came, and
// the link's events beside them, from the Start's settings to its Stop.
TEST_F(RaceLog, TheLinkRecordsEverySentenceAndEventInOrderWithTheirTimes) {
  test::FakeExpedition expedition;
  std::shared_ptr<ApiApp> app = create_api_app(store, std::nullopt, {});
  Bridge bridge(store, app, {}, lines.sink());
  RaceLogOptions o = options();
  o.clock = {};  // the bridge gives the store's clock
  bridge.set_race_log(o);
  const double start = now;
  ASSERT_EQ(bridge.start({"127.0.0.1", std::to_string(expedition.port()), "127.0.0.1",
                          std::to_string(test::unused_port())})
                .outcome,
            StartOutcome::started);
  ASSERT_TRUE(expedition.accept());
  ASSERT_TRUE(wait_until([&] {
    const auto link = bridge.link_state();
    return link && link->phase == LinkPhase::connected;
  }));
  const std::vector<std::pair<double, std::string>> sent = {
      {start + 1.5, "#0,1,6.54,5,14.2"},
      {start + 1.75, "#S,CHANNELNAME,172,Forestay,Fstay"},
      {start + 2.125, "E,14,21.5"},
      {start + 3.0, "#0,1,6.61"},
  };
  for (const auto& [t, text] : sent) {
    now = t;
    expedition.send(text + "\r\n");
    // One at a time, so each is stamped with its own time.
    ASSERT_TRUE(wait_until([&, t = t] {
      return query(day_file(start), "SELECT count(*) FROM sentences WHERE received = " + std::to_string(t))
                 .front()
                 .front() == "1";
    })) << text;
  }
  now = start + 4;
  expedition.close_client();
  ASSERT_TRUE(wait_until([&] {
    const auto link = bridge.link_state();
    return link && link->phase != LinkPhase::connected;
  }));
  now = start + 5;
  bridge.stop();
  EXPECT_EQ(bridge.recording(), false);

  const auto file = day_file(start);
  Rows expected_sentences;
  for (const auto& [t, text] : sent) expected_sentences.push_back({std::to_string(t), text});
  EXPECT_EQ(query(file, "SELECT printf('%f', received), text FROM sentences ORDER BY rowid"), expected_sentences);
  const Rows events = query(file, "SELECT kind, detail FROM events ORDER BY rowid");
  const std::string endpoint = "127.0.0.1:" + std::to_string(expedition.port());
  const Rows wanted = {
      {"settings", R"({"use_boatlengths":false,"boatlength_m":"15.0","convert_bearings":false,)"
                   R"("use_manual_magvar":false,"manual_magvar":"0.0","convert_depth_feet":true})"},
      {"start", endpoint},
      {"connected", "Connected to " + endpoint},
      {"name", "User channel 172 name: Fstay"},
      {"closed", "Connection closed by server"},
      {"info", "Reconnecting in 3 seconds..."},
      {"stop", ""},
  };
  EXPECT_EQ(events, wanted);
  // In time order, the Stop last, at its time.
  EXPECT_EQ(query(file, "SELECT count(*) FROM events e JOIN events f ON f.rowid = e.rowid + 1 WHERE f.time < e.time"),
            Rows{{"0"}});
  EXPECT_EQ(query(file, "SELECT printf('%.3f', time) FROM events WHERE kind = 'stop'"),
            Rows{{std::to_string(start + 5).substr(0, std::to_string(start + 5).size() - 3)}});
  EXPECT_EQ(query(file, "SELECT key FROM meta ORDER BY key"),
            (Rows{{"catalogue_sha256"}, {"program_version"}, {"settings"}}));
  EXPECT_EQ(query(file, "SELECT value FROM meta WHERE key = 'catalogue_sha256'"),
            Rows{{file_sha256(files.data_dir() / "channels.xml")}});
  EXPECT_EQ(query(file, "PRAGMA integrity_check"), Rows{{"ok"}});
  EXPECT_EQ(query(file, "PRAGMA journal_mode"), Rows{{"wal"}});
  EXPECT_EQ(lines.all().front(), "Race log: recording to " + path_text(file));
}

// A day ends at local midnight: the next sentence opens the next day's file,
// which gets its own settings and meta.
// A feed faster than the disk: what is dropped is counted and said, once in
// an interval rather than at every commit, the rest said at the stop.
TEST_F(RaceLog, SentencesTheDiskCannotTakeAreSaidOnceInAnIntervalAndAllCounted) {
  const std::string sentence(RaceLogRecorder::kMaxTextBytes, 'x');
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t dropped = 0;
  {
    RaceLogRecorder recorder(options(), lines.sink());
    // 25 times the buffer, handed over faster than any disk takes it.
    for (std::size_t i = 0; i < 25 * RaceLogRecorder::kMaxPendingBytes / sentence.size(); ++i)
      recorder.sentence(sentence);
    recorder.stop();
    dropped = recorder.dropped();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GT(dropped, 0u);
  std::uint64_t said = 0;
  std::size_t reports = 0;
  const std::regex report(R"(Race log: (\d+) sentences? not recorded: the disk fell behind the feed)");
  for (const std::string& line : lines.all()) {
    std::smatch m;
    if (!std::regex_match(line, m, report)) continue;
    ++reports;
    said += std::stoull(m[1].str());
  }
  EXPECT_EQ(said, dropped) << ::testing::PrintToString(lines.all());
  // The first at once, then at most one an interval, and the last at the stop.
  EXPECT_LE(reports, 2 + static_cast<std::size_t>(took / RaceLogRecorder::kDroppedReportInterval));
}

TEST_F(RaceLog, LocalMidnightBeginsTheNextDaysFile) {
  const double midnight = local_midnight_after(now);
  now = midnight - 2.5;
  {
    RaceLogRecorder recorder(options(), lines.sink());
    recorder.sentence("#0,1,6.5");
    now = midnight - 0.25;
    recorder.sentence("#0,1,6.6");
    std::this_thread::sleep_for(RaceLogRecorder::kCommitInterval * 2);  // written before the clock moves on
    now = midnight + 0.5;
    recorder.sentence("#0,1,6.7");
  }
  EXPECT_EQ(query(day_file(midnight - 1), "SELECT text FROM sentences"), (Rows{{"#0,1,6.5"}, {"#0,1,6.6"}}));
  EXPECT_EQ(query(day_file(midnight), "SELECT text FROM sentences"), Rows{{"#0,1,6.7"}});
  for (const double day : {midnight - 1, midnight}) {
    SCOPED_TRACE(day_file(day).string());
    EXPECT_EQ(query(day_file(day), "SELECT count(*) FROM events WHERE kind = 'settings'"), Rows{{"1"}});
    EXPECT_EQ(query(day_file(day), "SELECT count(*) FROM meta"), Rows{{"3"}});
  }
}

// A day file as another recorder's run left it: SQLite, the recorder's meta
// (or none), and a sentence of `bytes` to give it its size.
void make_day_file(const std::filesystem::path& file, std::size_t bytes, bool with_meta = true) {
  sqlite3* db = nullptr;
  const std::string name = path_text(file);
  ASSERT_EQ(sqlite3_open(name.c_str(), &db), SQLITE_OK);
  std::string sql = std::string(race_log::kSchema);
  if (with_meta)
    sql += "INSERT INTO meta VALUES('program_version', '1'), ('catalogue_sha256', 'ab'), ('settings', '{}');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO sentences VALUES(1, ?)", -1, &st, nullptr), SQLITE_OK);
  const std::string text(bytes, 'x');
  sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// The bytes of the recorder's files in the folder, and of every file.
std::uintmax_t folder_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) total += entry.file_size();
  return total;
}

// record_max_mb: the oldest of the recorder's days go first, as far as that
// brings the folder within the bound, each said once; when today's file alone
// passes it nothing is deleted and recording goes on, said once, here and in
// the state; a file the recorder did not make is never counted nor touched.
TEST_F(RaceLog, TheBoundDeletesTheOldestDaysOnlyWhenThatBringsTheFolderWithinIt) {
  constexpr std::size_t kMB = 1 << 20;
  // Files no recorder made, each over the bound on its own.
  const std::vector<std::string> foreign = {"2025-13-45.sqlite", "2026-02-29.sqlite", "2026-11-30.sqlite",
                                            "2026-11-29.sqlite", "notes.txt"};
  const auto make_foreign = [&] {
    make_day_file(logs / foreign[0], 3 * kMB);               // a month that is none, with the recorder's meta
    make_day_file(logs / foreign[1], 3 * kMB);               // a day 2026 does not have
    make_day_file(logs / foreign[2], 3 * kMB, false);        // another program's database
    test::write_file(logs / foreign[3], std::string(3 * kMB, 'x'));  // not SQLite
    test::write_file(logs / foreign[4], std::string(3 * kMB, 'x'));
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> older;  // bytes of the days 2026-12-01, -02, -03 (0: none)
    std::size_t today;               // bytes of today's file before the Start
    std::vector<std::string> deleted_at_start;
    std::size_t written;             // then bytes of sentences, as fast as they go
    std::vector<std::string> deleted_then;
    bool today_over;
  };
  const std::vector<std::string> older = {"2026-12-01", "2026-12-02", "2026-12-03"};
  const Case cases[] = {
      {"the oldest two suffice", {kMB, kMB, kMB}, 0, {"2026-12-01", "2026-12-02"}, 0, {}, false},
      {"today's alone is over", {kMB, kMB, kMB}, 2 * kMB + kMB / 2, {}, 0, {}, true},
      // Faster than any timer: the bound is looked at by the bytes written.
      {"a flat-out feed", {kMB, 2 * kMB - kMB / 8, 0}, 0, {"2026-12-01"}, 3 * kMB / 2, {"2026-12-02"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    for (std::size_t i = 0; i < older.size(); ++i)
      if (c.older[i] > 0) make_day_file(logs / (older[i] + ".sqlite"), c.older[i]);
    make_foreign();
    if (c.today > 0) make_day_file(day_file(now), c.today);
    Lines said;
    std::vector<std::pair<RaceLogState, std::string>> states;
    std::mutex states_lock;
    RaceLogOptions o = options();
    o.max_bytes = 2 * kMB;
    RaceLogRecorder recorder(o, said.sink(), [&](RaceLogState state, const std::string& reason) {
      std::lock_guard lock(states_lock);
      states.emplace_back(state, reason);
    });
    const std::string over = "Race log: today's log alone is over record_max_mb (2 MB): earlier days are kept; "
                             "raise record_max_mb or free space";
    const auto deleted = [](const std::string& day) {
      return "Race log: deleted the log of " + day + " to keep the logs folder within record_max_mb (2 MB)";
    };
    std::vector<std::string> wanted = {"Race log: recording to " + path_text(day_file(now))};
    for (const std::string& day : c.deleted_at_start) wanted.push_back(deleted(day));
    if (c.today_over) wanted.push_back(over);
    EXPECT_TRUE(wait_until([&] { return said.all().size() >= wanted.size(); })) << ::testing::PrintToString(said.all());
    const std::string sentence = "#0,1," + std::string(200, '6');
    std::size_t sentences = 0;
    for (; sentences * sentence.size() < c.written; ++sentences) recorder.sentence(sentence);
    for (const std::string& day : c.deleted_then) wanted.push_back(deleted(day));
    if (c.today_over) {
      // It goes on recording, and says it no more, however often the bound is looked at.
      for (; sentences < 2000; ++sentences) recorder.sentence(sentence);
    }
    recorder.stop();
    // The file alone holds the run: its WAL is checkpointed and gone.
    EXPECT_FALSE(std::filesystem::exists(path_text(day_file(now)) + "-wal"));
    EXPECT_EQ(said.all(), wanted);
    for (const std::string& day : older) {
      const bool made = c.older[static_cast<std::size_t>(&day - older.data())] > 0;
      const bool gone = std::find(c.deleted_at_start.begin(), c.deleted_at_start.end(), day) !=
                            c.deleted_at_start.end() ||
                        std::find(c.deleted_then.begin(), c.deleted_then.end(), day) != c.deleted_then.end();
      EXPECT_EQ(std::filesystem::exists(logs / (day + ".sqlite")), made && !gone) << day;
    }
    for (const std::string& name : foreign) EXPECT_TRUE(std::filesystem::exists(logs / name)) << name;
    const std::uintmax_t foreign_bytes = 3 * kMB * foreign.size() + 2 * 4096 * 3;  // their few pages of schema
    if (!c.today_over) {
      EXPECT_LE(folder_bytes(logs), foreign_bytes + o.max_bytes * 3 / 2);
    }
    EXPECT_EQ(query(day_file(now), "SELECT count(*) FROM sentences WHERE length(text) = 205"),
              Rows{{std::to_string(sentences)}});
    std::lock_guard lock(states_lock);
    std::vector<std::pair<RaceLogState, std::string>> wanted_states = {{RaceLogState::recording, ""}};
    if (c.today_over) wanted_states.emplace_back(RaceLogState::recording, over);
    wanted_states.emplace_back(RaceLogState::off, "");
    EXPECT_EQ(states, wanted_states);
  }
}

// A folder that cannot be made stops recording with one report, keeps every
// other path working, and is tried again: once it can be, recording resumes.
TEST_F(RaceLog, AnUnwritableFolderStopsRecordingWithOneReportAndIsTriedAgain) {
  test::write_file(logs, "a file where the folder should be");
  RaceLogOptions o = options();
  o.retry_interval = 200ms;
  std::vector<std::pair<RaceLogState, std::string>> states;
  std::mutex states_lock;
  RaceLogRecorder recorder(o, lines.sink(), [&](RaceLogState state, const std::string& reason) {
    std::lock_guard lock(states_lock);
    states.emplace_back(state, reason);
  });
  EXPECT_EQ(recorder.state(), RaceLogState::failed);
  for (int i = 0; i < 50; ++i) recorder.sentence("#0,1,6.5");
  std::this_thread::sleep_for(RaceLogRecorder::kCommitInterval * 3);  // several retries, all failing
  ASSERT_EQ(lines.all().size(), 1u) << ::testing::PrintToString(lines.all());
  const std::string said = lines.all().front();
  EXPECT_TRUE(said.starts_with("Race log: cannot record to " + path_text(day_file(now)) + ": ")) << said;
  EXPECT_TRUE(said.ends_with("; recording stops, and is tried again every minute")) << said;

  std::filesystem::remove(logs);
  ASSERT_TRUE(wait_until([&] { return recorder.state() == RaceLogState::recording; }));
  recorder.sentence("#0,1,7.0");
  recorder.stop();
  EXPECT_EQ(query(day_file(now), "SELECT text FROM sentences"), Rows{{"#0,1,7.0"}});
  EXPECT_EQ(lines.all().back(), "Race log: recording to " + path_text(day_file(now)) +
                                    " (50 sentences not recorded while it had stopped)");
  std::lock_guard lock(states_lock);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].first, RaceLogState::failed);
  EXPECT_EQ("Race log: " + states[0].second + "; recording stops, and is tried again every minute", said);
  EXPECT_EQ(states[1].first, RaceLogState::recording);
  EXPECT_EQ(states[2].first, RaceLogState::off);
}

// A folder that is there but takes no new file is named as the cause, not
// left to SQLite's "unable to open database file". Permissions do not stop
// an administrator, whom only a folder no one can write (/proc's) stops.
TEST_F(RaceLog, AFolderThatCannotBeWrittenIsNamed) {
#ifdef _WIN32
  GTEST_SKIP() << "no folder is kept from its owner by its permissions here";
#else
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  struct Case {
    const char* what;
    std::filesystem::path dir;
  };
  std::vector<Case> cases;
  const bool kept_out = !std::ofstream(logs / "probe").is_open();
  std::error_code ignored;
  std::filesystem::remove(logs / "probe", ignored);
  if (kept_out) cases.push_back({"read-only", logs});
  if (std::filesystem::is_directory("/proc/self")) cases.push_back({"/proc", "/proc/self"});
  if (cases.empty()) GTEST_SKIP() << "this user writes to any folder and there is no /proc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RaceLogOptions o = options();
    o.dir = c.dir;
    Lines said;
    RaceLogRecorder recorder(o, said.sink(), {});
    EXPECT_EQ(recorder.state(), RaceLogState::failed);
    const std::filesystem::path file = c.dir / race_log::file_name(static_cast<std::time_t>(now.load()));
    EXPECT_EQ(said.all(), std::vector<std::string>{"Race log: cannot record to " + path_text(file) + ": the folder " +
                                                   path_text(c.dir) +
                                                   " cannot be written; recording stops, and is tried again every "
                                                   "minute"});
    recorder.stop();
  }
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
#endif
}

// A Stop at the program's end that outlasts its bound (another program holds
// the day file's write lock, so the last rows wait for it) says what had not
// finished and ends the process anyway, with the status it was given.
TEST_F(RaceLog, AStopBeforeExitPastItsBoundSaysWhatIsUnfinishedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto stuck_stop = [this] {
    std::shared_ptr<ApiApp> app = create_api_app(store, std::nullopt, {});
    Bridge bridge(store, app, {}, lines.sink());
    bridge.set_race_log(options());
    bridge.start({"127.0.0.1", std::to_string(test::unused_port()), "127.0.0.1", std::to_string(test::unused_port())});
    sqlite3* other = nullptr;
    sqlite3_open(path_text(day_file(now)).c_str(), &other);
    sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    bridge.stop_before_exit(7, [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }, 200ms);
    std::exit(0);
  };
  EXPECT_EXIT(stuck_stop(), ::testing::ExitedWithCode(7),
              "exiting after 200 ms without waiting for the race log");
}

// A failed race log costs the watch nothing: the bridge serves on.
TEST_F(RaceLog, ABridgeThatCannotRecordServesOn) {
  test::write_file(logs, "a file where the folder should be");
  test::FakeExpedition expedition;
  std::shared_ptr<ApiApp> app = create_api_app(store, std::nullopt, {});
  Bridge bridge(store, app, {}, lines.sink());
  bridge.set_race_log(options());
  const std::uint16_t http = test::unused_port();
  ASSERT_EQ(bridge.start({"127.0.0.1", std::to_string(expedition.port()), "127.0.0.1", std::to_string(http)}).outcome,
            StartOutcome::started);
  ASSERT_TRUE(expedition.accept());
  expedition.send("#0,1,6.54\r\n");
  support::HttpClient client("127.0.0.1", http);
  EXPECT_TRUE(wait_until([&] {
    const auto answer = client.get("/watch");
    return answer && answer->status == 200 && answer->body.find("\"BSP\"") != std::string::npos;
  }));
  EXPECT_FALSE(bridge.recording());
  bridge.stop();
}

}  // namespace
}  // namespace kv3
