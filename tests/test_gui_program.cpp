// The desktop program as a real process, where there may be no display to open its window on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "child_process.hpp"
#include "desktop/single_instance.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "net_support.hpp"
#include "race_log_files.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using Environment = test::ChildProcess::Environment;

// As over ssh: nothing tells Qt where a window could go.
const Environment kNoDisplay = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                {"QT_QPA_PLATFORM", std::nullopt}};

Environment with(Environment env, const char* name, const char* value) {
  env.emplace_back(name, value);
  return env;
}

constexpr const char* kNoDisplayLine = "No display: use kv3_bridged to run the bridge without a window\n";

std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');  // a Windows console's line ends
  return text;
}

TEST(DesktopProgram, AnswersItsOptionsAndRefusesToStartWithoutADisplay) {
  const test::IsolatedFiles files;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Environment env;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // all of standard error
    bool display_check;  // Windows always has a display
  };
  const Case cases[] = {
      {"--version", {"--version"}, kNoDisplay, 0, "KV3_Bridge " KV3_VERSION "\n", "", false},
      {"--help", {"--help"}, kNoDisplay, 0, "Usage: KV3_Bridge", "", false},
      {"--version after another option", {"-style", "fusion", "--version"}, kNoDisplay, 0,
       "KV3_Bridge " KV3_VERSION "\n", "", false},
      {"no display", {}, kNoDisplay, 1, "", kNoDisplayLine, true},
      {"an empty platform", {}, with(kNoDisplay, "QT_QPA_PLATFORM", ""), 1, "", kNoDisplayLine, true},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (c.display_check) continue;
#endif
    test::ChildProcess program(KV3_BRIDGE_PATH, c.args, c.env);
    EXPECT_EQ(program.wait(), c.status) << c.what;
    const std::string out = without_carriage_returns(program.all_stdout());
    EXPECT_TRUE(out.starts_with(c.out)) << c.what << ": " << out;
    if (c.status != 0) {
      EXPECT_EQ(out, "") << c.what;
    }
    EXPECT_EQ(without_carriage_returns(program.all_stderr()), c.err) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(files.data_dir())) << "the program started";
}

TEST(DesktopProgram, StartsOnAPlatformChosenWithoutADisplay) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows always has a display";
#else
  const test::IsolatedFiles files;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Environment env;
  };
  const Case cases[] = {
      {"QT_QPA_PLATFORM", {}, with(kNoDisplay, "QT_QPA_PLATFORM", "offscreen")},
      {"-platform", {"-platform", "offscreen"}, kNoDisplay},
  };
  for (const Case& c : cases) {
    const auto catalogue = files.data_dir() / "channels.xml";
    std::filesystem::remove(catalogue);
    test::ChildProcess program(KV3_BRIDGE_PATH, c.args, c.env);
    // Started: it seeds the user's catalogue.
    const auto deadline = std::chrono::steady_clock::now() + test::ChildProcess::kTimeout;
    while (!std::filesystem::exists(catalogue) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool started = std::filesystem::exists(catalogue);
    const std::string err = program.all_stderr();
    EXPECT_TRUE(started) << c.what << ": " << err;
    EXPECT_EQ(err.find("No display"), std::string::npos) << c.what;
  }
#endif
}

// A session manager's SIGTERM, Ctrl-C in a terminal, a terminal closed: each
// ends the program as its close box does, saving config.json (a Start saved
// it too). Windows has none of these; its session's end is a window message.
TEST(DesktopProgram, EndsOnASignalAsOnTheCloseBoxAndKeepsTheSettings) {
#ifdef _WIN32
  GTEST_SKIP() << "no such signals on Windows";
#else
  const std::string api_port = std::to_string(test::unused_port());
  std::string expected = std::string(test::kDefaultFile);
  const auto set = [&expected](const std::string& from, const std::string& to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  set("\"expedition_port\": \"5010\"", "\"expedition_port\": \"1\"");
  set("\"api_ip\": \"0.0.0.0\"", "\"api_ip\": \"127.0.0.1\"");
  set("\"api_port\": \"5001\"", "\"api_port\": \"" + api_port + "\"");
  set("\"auto_start\": false", "\"auto_start\": true");
  const std::pair<const char*, int> requests[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& [name, number] : requests) {
    SCOPED_TRACE(name);
    const test::IsolatedFiles files;
    const auto config = files.data_dir() / "config.json";
    std::filesystem::create_directories(files.data_dir());
    test::write_file(config, R"({"expedition_port": "1", "api_ip": "127.0.0.1", "api_port": ")" + api_port +
                                 R"(", "auto_start": true, "not_ours": 1})");
    test::ChildProcess program(KV3_BRIDGE_PATH, {}, {{"QT_QPA_PLATFORM", "offscreen"}});
    // The auto start's save: the file in the written form.
    const auto deadline = std::chrono::steady_clock::now() + test::ChildProcess::kTimeout;
    while (test::read_file_text(config) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(test::read_file_text(config), expected) << program.all_stderr();
    test::write_file(config, "{}");  // from now on, only a save at the signal brings it back
    const std::filesystem::path lock = gui::SingleInstance().lockFileName().toStdWString();
    EXPECT_TRUE(std::filesystem::exists(lock)) << lock;
    EXPECT_EQ(program.end_with(number), 0);
    EXPECT_EQ(test::read_file_text(config), expected);
    EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock outlived the program: " << lock;
    EXPECT_EQ(program.all_stderr().find("Settings not saved"), std::string::npos);
  }
#endif
}

// A recording window asked to end from outside (a session manager's
// SIGTERM) stops the race log first: its stop event is in, and the .sqlite
// file alone, copied without its -wal, holds the session.
TEST(DesktopProgram, ASignalToARecordingWindowLeavesTheSessionInTheSqliteFileAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "no such signals on Windows";
#else
  const test::IsolatedFiles files;
  test::FakeExpedition expedition;
  std::filesystem::create_directories(files.data_dir());
  test::write_file(files.data_dir() / "config.json",
                   R"({"record": true, "auto_start": true, "api_ip": "127.0.0.1", "expedition_port": ")" +
                       std::to_string(expedition.port()) + R"(", "api_port": ")" +
                       std::to_string(test::unused_port()) + R"("})");
  test::ChildProcess program(KV3_BRIDGE_PATH, {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(expedition.accept(test::ChildProcess::kTimeout)) << program.all_stderr();
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto file = files.data_dir() / "logs" / race_log::file_name(now);
  for (int i = 0; i < 100; ++i) expedition.send("#0,1,6." + std::to_string(i) + "\r\n");
  const auto deadline = std::chrono::steady_clock::now() + test::ChildProcess::kTimeout;
  while (test::sqlite_value(file, "SELECT count(*) FROM sentences") != "100" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(test::sqlite_value(file, "SELECT count(*) FROM sentences"), "100");
  EXPECT_EQ(program.end_with(SIGTERM), 0);
  const test::AloneCopy copy = test::read_alone(file, files.data_dir() / "sent");
  EXPECT_FALSE(copy.wal_left);
  EXPECT_EQ(copy.integrity, "ok");
  EXPECT_EQ(copy.sentences, "100");
  EXPECT_EQ(copy.last_event, "stop");
  EXPECT_EQ(program.all_stderr().find("exiting after"), std::string::npos) << program.all_stderr();
#endif
}

// The first copy is this test, holding the claim and answering on its event
// loop; the second is the real program, which must end without touching the
// data folder.
TEST(DesktopProgram, ASecondCopyBringsTheFirstToTheFrontAndEnds) {
  const test::IsolatedFiles files;
  gui::SingleInstance first;
  int raised = 0;
  first.setRaiseHandler([&] { ++raised; });
  ASSERT_EQ(first.claim(), gui::SingleInstance::Claim::first);

  test::ChildProcess second(KV3_BRIDGE_PATH, {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  std::atomic<bool> ended = false;
  std::optional<int> status;
  std::thread waiter([&] {
    status = second.wait();
    ended = true;
  });
  while (!ended) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  waiter.join();
  EXPECT_EQ(status, 0);
  // Qt may warn before it (no XDG_RUNTIME_DIR, say).
  const std::string err = without_carriage_returns(second.all_stderr());
  EXPECT_TRUE(err.ends_with("KV3 Bridge is already running: its window was brought to the front\n")) << err;
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(std::filesystem::exists(files.data_dir() / "channels.xml")) << "the second copy started";

  // Another data folder is another bridge: its copy is a first one.
  const test::IsolatedFiles other;
  gui::SingleInstance elsewhere;
  EXPECT_EQ(elsewhere.claim(), gui::SingleInstance::Claim::first);
}

// A first copy that holds the claim but does not answer (its event loop is
// stuck): a later one gives up, and names it.
TEST(DesktopProgram, ASecondCopyThatGetsNoAnswerSaysWhoHoldsTheClaim) {
  const test::IsolatedFiles files;
  gui::SingleInstance first;
  ASSERT_EQ(first.claim(), gui::SingleInstance::Claim::first);
  gui::SingleInstance second(300);
  EXPECT_EQ(second.claim(), gui::SingleInstance::Claim::unreachable);
  EXPECT_EQ(second.holderPid(), QCoreApplication::applicationPid());
}

// A copy ends without removing its lock (by _Exit), so the lock keeps its
// process id. A later copy given that same id, as the first process after a
// restart may be, still owns the lock: nobody holds it.
TEST(DesktopProgram, ALockLeftWithThisCopysOwnProcessIdIsNoOtherCopy) {
  const test::IsolatedFiles files;
  QString path;
  QByteArray left;
  {
    gui::SingleInstance earlier;
    ASSERT_EQ(earlier.claim(), gui::SingleInstance::Claim::first);
    path = earlier.lockFileName();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    left = file.readAll();
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));  // as the copy that ended left it
  file.write(left);
  file.close();
  gui::SingleInstance later(300);
  EXPECT_EQ(later.claim(), gui::SingleInstance::Claim::first);
}

}  // namespace
}  // namespace kv3
