// The race log between real programs: kv3_bridged --record fed by
// expedition_sim, killed outright, and its log replayed into another bridge.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "net_support.hpp"
#include "race_log_files.hpp"
#include "support/http_client.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Generous for a sanitizer build on a loaded machine: it ends a wait for what never comes.
constexpr auto kDeadline = 30s;

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One value of a query, opened as any user's tool opens the file (read and
// write: a log left by a killed writer has its WAL to recover).
std::string one_value(const std::filesystem::path& file, const std::string& sql) {
  return test::sqlite_value(file, sql, SQLITE_OPEN_READWRITE);
}

class RaceLogPrograms : public ::testing::Test {
 protected:
  void SetUp() override { files.install_default_catalogue(test::read_file_text(test::shipped_catalogue())); }
  void write_config(std::uint16_t expedition_port, std::uint16_t api_port) {
    std::filesystem::create_directories(files.data_dir());
    test::write_file(files.data_dir() / "config.json",
                     json{{"expedition_port", std::to_string(expedition_port)},
                          {"api_ip", "127.0.0.1"},
                          {"api_port", std::to_string(api_port)}}
                         .dump());
  }
  std::filesystem::path today() const {
    return files.data_dir() / "logs" / race_log::file_name(static_cast<std::time_t>(unix_now()));
  }
  // /channels without the times of arrival, which a replay cannot share.
  static json values(std::uint16_t api_port) {
    support::HttpClient client("127.0.0.1", api_port);
    const auto answer = client.get("/channels");
    if (!answer || answer->status != 200) return {};
    json records = json::parse(answer->body);
    for (auto& [name, record] : records.items()) record.erase("last_update");
    return records;
  }

  test::IsolatedFiles files;
};

// Killed outright during a flat-out feed: the log opens, passes
// integrity_check, and holds everything up to about a second before the kill.
TEST_F(RaceLogPrograms, AKilledRecorderLeavesASoundLogShortOfAtMostTheLastSecond) {
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "max", "--quiet"});
  write_config(sim.port(), test::unused_port());
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines", "--record"});
  ASSERT_TRUE(bridge.read_stdout_until("Race log: recording to ", kDeadline)) << bridge.all_stdout();
  const auto file = today();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline && one_value(file, "SELECT count(*) FROM sentences") < "1")
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);  // flat out for a while
  const double killed = unix_now();
#ifdef _WIN32
  bridge.terminate();  // TerminateProcess: no goodbye, as a kill -9
#else
  bridge.end_with(SIGKILL);
#endif

  EXPECT_EQ(one_value(file, "PRAGMA integrity_check"), "ok");
  const double last = std::stod(one_value(file, "SELECT max(received) FROM sentences"));
  const long long count = std::stoll(one_value(file, "SELECT count(*) FROM sentences"));
  EXPECT_GT(count, 1000) << "a flat-out feed for two seconds";
  // A commit every half second, and the writer's own turn: about a second at
  // most, with room for a loaded machine (Wine, the sanitizers, parallel tests).
  EXPECT_GT(last, killed - 2.0) << count << " sentences, the last " << killed - last << " s before the kill";
  // One Start, one start event: the log was opened once.
  EXPECT_EQ(one_value(file, "SELECT count(*) FROM events WHERE kind = 'start'"), "1");
  // A disk slower than a flat-out feed (a loaded machine, Wine's file writes)
  // drops past the waiting buffer's bound: what is dropped is said, never held
  // in memory.
  const std::string out = bridge.all_stdout();
  const auto said = out.find("Race log: ");
  EXPECT_TRUE(out.find("not recorded") == std::string::npos ||
              out.find("sentences not recorded: the disk fell behind the feed") != std::string::npos)
      << out.substr(said == std::string::npos ? 0 : said);
}

// Asked to stop (a service manager's SIGTERM, Ctrl-C, the terminal closed):
// the log ends with its stop event, and the .sqlite file alone, copied
// without its -wal, holds the whole session.
TEST_F(RaceLogPrograms, AStopRequestLeavesTheSessionInTheSqliteFileAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "no stop request to send a Windows console program from here";
#else
  for (const auto& [name, number] : {std::pair{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(files.data_dir() / "logs");
    test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "200", "--quiet"});
    write_config(sim.port(), test::unused_port());
    test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines", "--record"});
    ASSERT_TRUE(bridge.read_stdout_until("Race log: recording to ", kDeadline)) << bridge.all_stdout();
    const auto file = today();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline &&
           std::stoll("0" + (seen = test::sqlite_value(file, "SELECT count(*) FROM sentences"))) < 200)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bridge.end_with(number), 0);
    const test::AloneCopy copy = test::read_alone(file, files.data_dir() / "sent");
    EXPECT_FALSE(copy.wal_left);
    EXPECT_EQ(copy.integrity, "ok");
    EXPECT_GE(std::stoll("0" + copy.sentences), std::stoll("0" + seen));
    EXPECT_GE(std::stoll("0" + copy.sentences), 200);
    EXPECT_EQ(copy.last_event, "stop");
    EXPECT_EQ(bridge.all_stdout().find("ERROR: exiting after"), std::string::npos) << bridge.all_stdout();
  }
#endif
}

// A recorded session replayed into another bridge leaves it with the same
// values as the bridge that recorded it.
TEST_F(RaceLogPrograms, AReplayedLogGivesAnotherBridgeTheSameValues) {
  const std::uint16_t first_api = test::unused_port();
  json recorded;
  {
    test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "200", "--count", "400", "--quiet"});
    write_config(sim.port(), first_api);
    test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines", "--record"});
    ASSERT_TRUE(bridge.read_stdout_until("Connection closed by server", kDeadline)) << bridge.all_stdout();
    recorded = values(first_api);
    // Committed with the sentences before it: once the close is in the log, they all are.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline &&
           one_value(today(), "SELECT count(*) FROM events WHERE kind = 'closed'") != "1")
      std::this_thread::sleep_for(50ms);
    bridge.terminate();  // however it ends (Windows has no stop request to send)
  }
  ASSERT_GT(recorded.size(), 50u);
  const auto log = today();
  // The 400 sentences, and the answers to the bridge's channel-name requests.
  EXPECT_GE(std::stoi(one_value(log, "SELECT count(*) FROM sentences")), 400);

  const std::uint16_t second_api = test::unused_port();
  test::ChildProcess replay(KV3_SIM_PATH, {"--port", "0", "--replay", log.string(), "--fast", "--quiet"});
  write_config(replay.port(), second_api);
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines"});
  ASSERT_TRUE(bridge.read_stdout_until("Connection closed by server", kDeadline)) << bridge.all_stdout();
  EXPECT_EQ(values(second_api), recorded);
}

}  // namespace
}  // namespace kv3
