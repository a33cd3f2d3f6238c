// The headless bridge as a real process: it serves, or it fails loudly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "support/http_client.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

namespace net = boost::asio;
using support::HttpClient;

class Headless : public ::testing::Test {
 protected:
  void SetUp() override { files.install_default_catalogue(R"x(<channels><ch id="1" name="BSP"/></channels>)x"); }
  void write_config(const std::string& api_port, const std::string& expedition_port = "1",
                    const std::string& api_ip = "127.0.0.1") {
    std::filesystem::create_directories(files.data_dir());
    test::write_file(files.data_dir() / "config.json",
                     R"({"expedition_ip": "127.0.0.1", "expedition_port": ")" + expedition_port +
                         R"(", "api_ip": ")" + api_ip + R"(", "api_port": ")" + api_port + R"("})");
  }

  test::IsolatedFiles files;
};

// A port held by a listening socket of the test for as long as it lives.
struct TakenPort {
  net::io_context io;
  net::ip::tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
  std::string text() const { return std::to_string(acceptor.local_endpoint().port()); }
};

// An Expedition of the test's own: it sends its sentences to the first
// connection and keeps that open, so the bridge gets each exactly once.
struct FeedServer {
  net::io_context io;
  net::ip::tcp::acceptor acceptor{io, {net::ip::address_v4::loopback(), 0}};
  net::ip::tcp::socket peer{io};
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
  bool send_on_connect(const std::string& sentences) {
    bool accepted = false;
    acceptor.async_accept(peer, [&accepted](const boost::system::error_code& ec) { accepted = !ec; });
    io.run_for(test::ChildProcess::kTimeout);
    boost::system::error_code ec;
    if (accepted) net::write(peer, net::buffer(sentences), ec);
    return accepted && !ec;
  }
};

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The console's messages without their "[HH:MM:SS.mmm] " stamps.
std::vector<std::string> console_messages(std::string out) {
  std::erase(out, '\r');  // a Windows console's line ends
  std::vector<std::string> messages;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    const std::size_t stamp_end = line.find("] ");
    messages.push_back(line.starts_with('[') && stamp_end != std::string::npos ? line.substr(stamp_end + 2) : line);
  }
  return messages;
}

// The summaries of --no-feed-lines, added up.
struct Summaries {
  int lines = 0;
  std::uint64_t sentences = 0, requests = 0;
  std::size_t most_live = 0, most_clients = 0;
};
Summaries summaries(std::string_view out) {
  static const std::regex summary(
      R"(Feed: (\d+) sentences?, (\d+) channels? live; watch API: (\d+) clients?, (\d+) requests?\r?\n)");
  Summaries sum;
  for (std::cregex_iterator it(out.data(), out.data() + out.size(), summary), end; it != end; ++it) {
    ++sum.lines;
    sum.sentences += std::stoull((*it)[1]);
    sum.most_live = std::max<std::size_t>(sum.most_live, std::stoull((*it)[2]));
    sum.most_clients = std::max<std::size_t>(sum.most_clients, std::stoull((*it)[3]));
    sum.requests += std::stoull((*it)[4]);
  }
  return sum;
}

TEST_F(Headless, ExitsWithAReasonWhenTheWatchApiCannotListen) {
  TakenPort taken;
  write_config(taken.text());
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  EXPECT_EQ(bridge.wait(), 3);
  const std::string err = bridge.all_stderr();
  EXPECT_NE(err.find("kv3_bridged: The watch API could not start on address 127.0.0.1, port " + taken.text() + ": " +
                     platform::socket_error_text(platform::address_in_use_error())),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("api_port"), std::string::npos) << err;
  EXPECT_EQ(bridge.all_stdout().find("KV3 API started"), std::string::npos);
}

// A boat network joined after boot brings the address later: no failure, so
// a service manager does not give up on the bridge meanwhile.
TEST_F(Headless, KeepsRunningWhileTheApiAddressIsNotOfThisMachine) {
  write_config("5001", "1", "203.0.113.7");  // documentation range: on no machine
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  EXPECT_TRUE(bridge.read_stdout_until("Watch API waiting for 203.0.113.7 to appear on this machine",
                                       std::chrono::seconds(5)));
  const std::optional<int> status = bridge.terminate();
  if (test::ChildProcess::kTerminateAsksToStop) {
    EXPECT_EQ(status, 0);  // still running when asked to stop: it had not exited 3
  }
  EXPECT_EQ(bridge.all_stderr(), "");
}

// The same with a real address that comes up while the bridge waits: in a
// network namespace of its own (unshare -rn, no root needed), where the
// script adds 10.77.0.1 to loopback when the test says so.
TEST_F(Headless, ServesOnAnApiAddressOnceItComesUp) {
#ifndef __linux__
  GTEST_SKIP() << "network namespaces are Linux's";
#else
  const char* const unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) GTEST_SKIP() << "no " << unshare;
  {
    test::ChildProcess probe(unshare, {"-rn", "true"});
    if (probe.wait() != 0) GTEST_SKIP() << "no network namespace for this user: " << probe.all_stderr();
  }
  write_config("5003", "1", "10.77.0.1");
  const test::TempDir dir;
  const std::string go = (dir.path() / "go").string();
  const std::string script =
      "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up || exit 1; \"$1\" & pid=$!; "
      "trap 'kill -TERM $pid; wait $pid; exit $?' TERM; "
      "while [ ! -e \"$2\" ]; do sleep 0.01; done; ip addr add 10.77.0.1/32 dev lo || exit 1; wait $pid";
  test::ChildProcess bridge(unshare, {"-rn", "sh", "-c", script, "sh", KV3_BRIDGED_PATH, go});
  ASSERT_TRUE(bridge.read_stdout_until("Watch API waiting for 10.77.0.1 to appear on this machine",
                                       std::chrono::seconds(5)))
      << bridge.all_stderr();
  test::write_file(go, "");
  // Within one retry of the address coming up.
  EXPECT_TRUE(bridge.read_stdout_until("KV3 API started on http://10.77.0.1:5003",
                                       std::chrono::milliseconds(Bridge::kApiRetryInterval) + std::chrono::seconds(5)))
      << bridge.all_stderr();
  EXPECT_EQ(bridge.terminate(), 0);
  EXPECT_EQ(bridge.all_stderr(), "");
#endif
}

TEST_F(Headless, AnswersItsOptionsWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // what standard output holds (all of it), what standard error contains
  };
  const Case cases[] = {
      {{"--version"}, 0, "kv3_bridged " KV3_VERSION "\n", ""},
      {{"--bogus"}, 2, "", "kv3_bridged: unknown option --bogus"},
      {{"--summary-seconds"}, 2, "", "kv3_bridged: --summary-seconds needs a whole number of seconds"},
      {{"--summary-seconds", "0"}, 2, "", "kv3_bridged: --summary-seconds needs a whole number of seconds"},
      {{"--summary-seconds", "1.5"}, 2, "", "kv3_bridged: --summary-seconds needs a whole number of seconds"},
      {{"--no-feed-lines", "--summary-seconds", "86401"}, 2, "", "kv3_bridged: --summary-seconds needs"},
  };
  for (const Case& c : cases) {
    test::ChildProcess bridge(KV3_BRIDGED_PATH, c.args);
    EXPECT_EQ(bridge.wait(), c.status) << c.args.front();
    if (c.status == 0) {
      std::string out = bridge.all_stdout();
      std::erase(out, '\r');  // a Windows console's line ends
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_NE(bridge.all_stderr().find(c.err), std::string::npos) << c.args.front();
    }
  }
}

// What `cmake --install` lays out works on its own: the bridge seeds the
// user's catalogue from the installed copy, not from the source tree.
TEST_F(Headless, TheInstalledBridgeFindsItsResourcesInTheInstalledTree) {
#ifdef _WIN32
  GTEST_SKIP() << "this build's installing cmake is a Linux program";
#else
  const test::TempDir prefix;
  test::ChildProcess install(KV3_CMAKE_COMMAND, {"--install", KV3_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(install.wait(), 0) << install.all_stderr();
  const auto installed_catalogue = prefix.path() / "share" / "kv3-bridge" / "kv3_bridge" / "channels.xml";
  for (const auto& file : {installed_catalogue, prefix.path() / "share" / "kv3-bridge" / "Help.txt",
                           prefix.path() / "share" / "kv3-bridge" / "EULA.txt",
                           prefix.path() / "share" / "doc" / "kv3-bridge" / "examples" / "config.json"})
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
  // Marked, so a copy taken from the source tree shows.
  const std::string marked = test::read_file_text(installed_catalogue) + "<!-- the installed copy -->\n";
  test::write_file(installed_catalogue, marked);
  const auto bridge_path = (prefix.path() / "bin" / ("kv3_bridged" KV3_EXE_SUFFIX)).string();
  write_config("70000");  // a bad port: the bridge seeds the catalogue, then exits
  test::ChildProcess bridge(bridge_path, {});
  EXPECT_EQ(bridge.wait(), 1) << bridge.all_stderr();
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), marked);
  test::ChildProcess version(bridge_path, {"--version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.all_stdout(), "kv3_bridged " KV3_VERSION "\n");
#endif
}

// --print-config gives a complete file that reads back as the settings in
// effect, whatever config.json held, and says on standard error which file counted.
TEST_F(Headless, PrintsTheSettingsInEffectAsACompleteConfigFile) {
  AppSettings full;
  full.expedition_ip = "10.0.0.2";
  full.expedition_port = "6010";
  full.api_ip = "127.0.0.1";
  full.api_port = "6001";
  full.auto_start = true;
  full.use_boatlengths = true;
  full.boatlength_m = "12.5";
  full.convert_bearings = true;
  full.use_manual_magvar = true;
  full.manual_magvar = "-3.5";
  full.convert_depth_feet = true;
  full.channel_precision = {{93, 0}, {1, 1}};
  full.stale_after_seconds = 2.5;
  full.history_minutes = 90;
  full.api_allow_origin = "http://192.168.1.50:8080";
  full.mqtt_broker = "mqtts://broker.example.com:8884";
  full.mqtt_username = "boat";
  full.mqtt_password_file = "mqtt-password";
  full.mqtt_topic_prefix = "team/boat";
  full.mqtt_interval_seconds = 0.5;
  full.record = true;
  full.record_max_mb = 200;
  AppSettings partial;
  partial.api_port = "6002";
  partial.convert_depth_feet = true;

  const std::string path = path_text(get_config_path());
  const struct {
    const char* name;
    std::optional<std::string> file;  // absent: no config.json at all
    AppSettings expected;
    std::string said;  // standard error's line
  } cases[] = {
      {"no file", std::nullopt, AppSettings{}, "No config.json at " + path + ": the defaults are used"},
      {"every key", R"({"expedition_ip": "10.0.0.2", "expedition_port": "6010", "api_ip": "127.0.0.1",
          "api_port": "6001", "auto_start": true, "use_boatlengths": true, "boatlength_m": "12.5",
          "convert_bearings": true, "use_manual_magvar": true, "manual_magvar": "-3.5",
          "convert_depth_feet": true, "channel_precision": {"93": 0, "1": 1}, "stale_after_seconds": 2.5,
          "history_minutes": "90", "api_allow_origin": "HTTP://192.168.1.50:8080",
          "mqtt_broker": " mqtts://broker.example.com:8884 ", "mqtt_username": "boat",
          "mqtt_password_file": "mqtt-password", "mqtt_topic_prefix": "team/boat", "mqtt_interval_seconds": "0.5",
          "record": true, "record_max_mb": 200})",
       full, "Settings from " + path},
      {"some keys, in another order", R"({"convert_depth_feet": true, "api_port": "6002"})", partial,
       "Settings from " + path},
  };
  const Settings defaults = default_config();
  // The password file named: its path is printed, never what it holds.
  const std::string secret = "Zq9!xK-password";
  std::filesystem::create_directories(files.data_dir());
  test::write_file(files.data_dir() / "mqtt-password", secret + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(files.data_dir() / "config.json");
    if (c.file) {
      std::filesystem::create_directories(files.data_dir());
      test::write_file(files.data_dir() / "config.json", *c.file);
    }
    test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--print-config"});
    ASSERT_EQ(bridge.wait(), 0) << bridge.all_stderr();
    std::string out = bridge.all_stdout();
    std::erase(out, '\r');  // a Windows console's line ends
    ASSERT_TRUE(out.ends_with("}\n")) << out;
    const Settings printed = Settings::parse(out);  // throws on anything beside the one object
    std::vector<std::string> keys, documented;
    for (const auto& [key, value] : printed.items()) keys.push_back(key);
    for (const auto& [key, value] : defaults.items()) documented.push_back(key);
    EXPECT_EQ(keys, documented);
    EXPECT_EQ(config_from_settings(settings_from_config(printed)), config_from_settings(c.expected)) << out;
    if (!c.file) {
      // The example config.json of the package is what a machine without one gets.
      EXPECT_EQ(out, test::read_file_text(std::filesystem::path(KV3_SOURCE_DIR) / "packaging" / "examples" /
                                          "config.json"));
    }
    std::string err = bridge.all_stderr();
    std::erase(err, '\r');
    EXPECT_EQ(err, "kv3_bridged: " + c.said + "\n");
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
}

// A log read later shows which file counted and what came of it, before anything else.
TEST_F(Headless, StartsBySayingWhichConfigItReadAndTheSettingsInEffect) {
  std::filesystem::create_directories(files.data_dir());
  test::write_file(files.data_dir() / "config.json",
                   R"({"api_ip": "127.0.0.1", "api_port": "70000", "expedition_port": "1", "manual_magvar": "",
                       "boatlength_m": "12 m", "channel_precision": {"93": 1}, "stale_after_seconds": "soon",
                       "history_minutes": 241, "mqtt_broker": "x:99999", "mqtt_username": "crew one",
                       "mqtt_interval_seconds": 0})");
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  EXPECT_EQ(bridge.wait(), 1);  // the bad port ends it right after the start-up
  const auto messages = console_messages(bridge.all_stdout());
  const std::string path = path_text(get_config_path());
  ASSERT_GE(messages.size(), 6u) << bridge.all_stdout();
  EXPECT_EQ(messages[0], "Settings from " + path);
  EXPECT_EQ(messages[1],
            "Settings: expedition_ip=127.0.0.1 expedition_port=1 api_ip=127.0.0.1 api_port=70000 auto_start=false "
            "use_boatlengths=false boatlength_m=\"12 m\" convert_bearings=false use_manual_magvar=false "
            "manual_magvar=\"\" convert_depth_feet=false channel_precision={\"93\":1} stale_after_seconds=10 "
            "history_minutes=60 api_allow_origin=\"\" mqtt_broker=\"\" mqtt_username=\"crew one\" "
            "mqtt_password=not set mqtt_topic_prefix=\"\" (default: " +
                effective_topic_prefix(AppSettings{}) + ") mqtt_interval_seconds=1 record=false record_max_mb=1024");
  EXPECT_EQ(messages[2], "ERROR: " + path + R"(: stale_after_seconds is "soon", not a number of seconds from 0 )"
                                            "to 3600: 10 is used");
  EXPECT_EQ(messages[3], "ERROR: " + path + ": history_minutes is 241, not a whole number of minutes from 0 to 240: "
                         "60 is used");
  EXPECT_EQ(messages[4], "ERROR: " + path + R"(: mqtt_broker "x:99999": port must be 1 to 65535 (allowed: "" for )"
                         "off, host, host:port, mqtts://host:port or [IPv6 address]:port): publishing is off");
  EXPECT_EQ(messages[5], "ERROR: " + path + ": mqtt_interval_seconds is 0, not a number of seconds from 0.1 to 60: "
                         "1 is used");
}

// The password is read from its file and never shown: the Settings line says
// only whether there is one, an unusable file is named with the reason, and
// no line, --print-config's output or config.json holds a byte of it.
TEST_F(Headless, SaysWhetherAPasswordIsSetAndNeverWhatItIs) {
  const std::string secret = "Zq9!xK-password";
  const std::filesystem::path dir = files.data_dir();
  const auto quoted = [](const std::filesystem::path& p) { return shown_value(Settings(path_text(p))); };
  const struct {
    const char* what;
    std::optional<std::string> file;  // config.json's mqtt_password_file; absent: not in the file
    std::optional<std::string> bytes;  // what the password file holds; absent: no such file
    bool set;
    std::string problem;  // the ERROR line's end; empty: none
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, false, ""},
      {"empty", "", std::nullopt, false, ""},
      {"a readable file, relative to the data directory", "mqtt-password", secret + "\n", true, ""},
      {"an absolute path", path_text(dir / "mqtt-password"), secret, true, ""},
      {"a missing file", "none.txt", std::nullopt, false,
       "mqtt_password_file " + quoted(dir / "none.txt") + ": cannot be read: "},
      {"a file too large", "mqtt-password", secret + std::string(kMaxMqttPasswordFileBytes, 'x'), false,
       "mqtt_password_file " + quoted(dir / "mqtt-password") +
           ": is larger than 4096 bytes: a password file holds the password alone: no password is sent"},
      {"two lines", "mqtt-password", secret + "\n" + secret + "\n", false,
       "mqtt_password_file " + quoted(dir / "mqtt-password") +
           ": holds more than one line: a password file holds the password alone: no password is sent"},
  };
  const std::string path = path_text(get_config_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "mqtt-password");
    if (c.bytes) test::write_file(dir / "mqtt-password", *c.bytes);
    std::string config = R"({"api_ip": "127.0.0.1", "api_port": "70000", "mqtt_username": "boat")";
    if (c.file) config += ", \"mqtt_password_file\": " + Settings(*c.file).dump();
    test::write_file(dir / "config.json", config + "}");

    test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
    EXPECT_EQ(bridge.wait(), 1);  // the bad port ends it right after the start-up
    const std::string out = bridge.all_stdout();
    const auto messages = console_messages(out);
    ASSERT_GE(messages.size(), 2u) << out;
    const std::string shown = c.set ? " mqtt_password=set " : " mqtt_password=not set ";
    EXPECT_NE(messages[1].find(" mqtt_username=boat" + shown + "mqtt_topic_prefix="), std::string::npos)
        << messages[1];
    EXPECT_EQ(messages[1].find("mqtt_password_file"), std::string::npos) << messages[1];
    const auto problems = std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.starts_with("ERROR: " + path + ": ");  // a problem of config.json, not the refused port
    });
    if (c.problem.empty()) {
      EXPECT_EQ(problems, 0) << out;
    } else {
      ASSERT_GE(messages.size(), 3u) << out;
      EXPECT_EQ(problems, 1) << out;
      EXPECT_TRUE(messages[2].starts_with("ERROR: " + path + ": " + c.problem)) << messages[2];
    }

    test::ChildProcess print(KV3_BRIDGED_PATH, {"--print-config"});
    EXPECT_EQ(print.wait(), 1);  // the port the bridge refuses
    const std::string printed = print.all_stdout();
    const std::string said = print.all_stderr();
    EXPECT_EQ(Settings::parse(printed)["mqtt_password_file"], c.file.value_or(""));
    if (!c.problem.empty()) {
      EXPECT_NE(said.find("kv3_bridged: ERROR: " + path + ": " + c.problem), std::string::npos) << said;
    }
    for (const std::string& text : {out, bridge.all_stderr(), printed, said, test::read_file_text(dir / "config.json")})
      EXPECT_EQ(text.find("Zq9!xK"), std::string::npos) << text;
  }
}

// Without the feed's lines the link's own lines stay, and a summary says what
// came: every sentence and every request counted once, in one summary or another.
TEST_F(Headless, LeavesTheFeedOutAndSumsItUpWithNoFeedLines) {
  constexpr int kSentences = 25;
  constexpr int kRequests = 3;
  FeedServer feed;
  std::string api_port;
  {
    TakenPort probe;  // a free port, given back at once
    api_port = probe.text();
  }
  std::filesystem::create_directories(files.data_dir());
  // Never stale: the channel stays live however slowly the summaries come.
  test::write_file(files.data_dir() / "config.json",
                   R"({"expedition_port": ")" + feed.port() + R"(", "api_ip": "127.0.0.1", "api_port": ")" +
                       api_port + R"(", "stale_after_seconds": 0})");
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines", "--no-api-bodies", "--summary-seconds", "1"});
  std::string sentences;
  for (int i = 0; i < kSentences; ++i) sentences += "#0,1," + std::to_string(i) + ".5\n";
  ASSERT_TRUE(feed.send_on_connect(sentences));
  ASSERT_TRUE(bridge.read_stdout_until("KV3 API started on http://127.0.0.1:" + api_port, std::chrono::seconds(5)));
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(api_port)));
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(client.get("/watch"));

  const bool summed_up = bridge.read_stdout_until(
      [](std::string_view out) {
        const Summaries sum = summaries(out);
        return sum.sentences >= kSentences && sum.requests >= kRequests;
      },
      std::chrono::seconds(20));
  bridge.terminate();
  const std::string out = bridge.all_stdout();
  ASSERT_TRUE(summed_up) << out;
  const Summaries sum = summaries(out);
  EXPECT_EQ(sum.sentences, kSentences) << out;
  EXPECT_EQ(sum.requests, kRequests) << out;
  EXPECT_EQ(sum.most_live, 1u) << out;  // BSP, the one channel sent
  EXPECT_EQ(sum.most_clients, 1u) << out;
  EXPECT_NE(out.find("[INFO] Connected to 127.0.0.1:" + feed.port()), std::string::npos) << out;
  EXPECT_NE(out.find("API 127.0.0.1 GET /watch -> 200"), std::string::npos) << out;
  EXPECT_EQ(out.find("[127.0.0.1] #0,1,"), std::string::npos) << out;
}

// With Expedition absent the journal gets the failure once, then a summary a
// period, and the connection when it comes; with a short period here. The
// port is held, bound without listening (refused), until the test listens on it.
TEST_F(Headless, SaysAFailingLinkOnceThenSumsItUpUntilItConnects) {
  net::io_context io;
  net::ip::tcp::acceptor expedition(io);
  expedition.open(net::ip::tcp::v4());
  expedition.bind({net::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(expedition.local_endpoint().port());
  std::string api_port;
  {
    TakenPort probe;  // a free port, given back at once
    api_port = probe.text();
  }
  write_config(api_port, port);
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-api-bodies", "--summary-seconds", "5"});
  static const std::regex summary(R"(\[ERROR\] Expedition at 127\.0\.0\.1:(\d+) still not reachable: )"
                                  R"(connection refused, (\d+) attempts? in (\d+) s\r?\n)");
  std::string seen;
  std::smatch found;  // in seen
  const auto summed_up = [&](std::string_view out) {
    seen = out;
    return std::regex_search(seen, found, summary);
  };
  ASSERT_TRUE(bridge.read_stdout_until(summed_up, std::chrono::seconds(20))) << bridge.all_stdout();
  EXPECT_EQ(found[1], port);
  EXPECT_GE(std::stoi(found[2]), 1);
  EXPECT_GE(std::stoi(found[3]), 5);

  expedition.listen();  // connections complete in the backlog, unaccepted
  const std::string connected = "[INFO] Connected to 127.0.0.1:" + port;
  EXPECT_TRUE(bridge.read_stdout_until(connected, std::chrono::seconds(10)));
  bridge.terminate();
  std::vector<std::string> link_lines;
  for (const std::string& message : console_messages(bridge.all_stdout()))
    if (message.starts_with("[")) link_lines.push_back(message.substr(0, message.find(" still not reachable")));
  ASSERT_GE(link_lines.size(), 4u) << bridge.all_stdout();
  EXPECT_EQ(std::vector<std::string>(link_lines.begin(), link_lines.begin() + 3),
            (std::vector<std::string>{"[ERROR] Connection refused to 127.0.0.1:" + port,
                                      "[INFO] Reconnecting in 3 seconds...",
                                      "[ERROR] Expedition at 127.0.0.1:" + port}));
  EXPECT_EQ(link_lines.back(), connected);
  for (std::size_t i = 3; i + 1 < link_lines.size(); ++i)
    EXPECT_EQ(link_lines[i], "[ERROR] Expedition at 127.0.0.1:" + port) << "one summary a period, nothing else";
}

// Tests that wait out the link's keep-alive; CMakeLists.txt labels them slow.
class SlowHeadless : public Headless {};

#ifdef __linux__
// How this machine cuts a connection without a close: a network namespace of
// the test's own (a user namespace with it where allowed, else as root), and
// the firewall commands that drop every packet of port 5010 in it and let
// them through again. Absent, with the reason, when there is no way.
struct Cutter {
  std::vector<std::string> unshare;  // the program and its options
  std::string cut, heal;
};
std::optional<Cutter> cutter(std::string& why) {
  const std::string unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare)) return why = "no " + unshare, std::nullopt;
  Cutter c;
  for (const char* option : {"-rn", "-n"}) {
    test::ChildProcess probe(unshare, {option, "true"});
    if (probe.wait() == 0) {
      c.unshare = {unshare, option};
      break;
    }
    why += std::string("unshare ") + option + ": " + probe.all_stderr();
  }
  if (c.unshare.empty()) return std::nullopt;
  const auto found = [](const char* name) {
    return std::filesystem::exists(std::string("/usr/sbin/") + name) ||
           std::filesystem::exists(std::string("/sbin/") + name);
  };
  if (found("nft")) {
    c.cut = "nft add table inet kv3cut && nft add chain inet kv3cut input '{ type filter hook input priority 0; }' && "
            "nft add rule inet kv3cut input tcp dport 5010 drop && nft add rule inet kv3cut input tcp sport 5010 drop";
    c.heal = "nft delete table inet kv3cut";
  } else if (found("iptables")) {
    c.cut = "iptables -A INPUT -p tcp --dport 5010 -j DROP && iptables -A INPUT -p tcp --sport 5010 -j DROP";
    c.heal = "iptables -D INPUT -p tcp --dport 5010 -j DROP && iptables -D INPUT -p tcp --sport 5010 -j DROP";
  } else {
    return why = "neither nft nor iptables (scripts/install-deps test installs nftables)", std::nullopt;
  }
  return c;
}
#endif

// Expedition's machine loses power or Wi-Fi: no close arrives. In a network
// namespace of its own the simulator feeds the bridge until every packet of
// port 5010 is dropped; keep-alive must find the loss within about 16 s, and
// once the packets pass again the bridge is back by itself at its next attempt.
TEST_F(SlowHeadless, FindsAVanishedExpeditionAndConnectsAgain) {
#ifndef __linux__
  GTEST_SKIP() << "network namespaces and nftables are Linux's";
#else
  // CI runs as root with scripts/install-deps test: there the test must run.
  const char* ci = std::getenv("CI");
  const bool must_run = ci != nullptr && std::string_view(ci) == "true";
  std::string why;
  const std::optional<Cutter> way = cutter(why);
  if (!way && must_run) FAIL() << why;
  if (!way) GTEST_SKIP() << "cannot cut a connection here: " << why;

  write_config("5001", "5010", "127.0.0.1");  // the namespace's own ports: free whatever else runs
  const test::TempDir dir;
  const std::string cut_file = (dir.path() / "cut").string(), heal_file = (dir.path() / "heal").string();
  const std::string script =
      "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up || exit 1; "
      "\"$1\" --port 5010 --bind 127.0.0.1 --rate 5 --quiet & sim=$!; "
      "\"$2\" --no-feed-lines --no-api-bodies & bridge=$!; "
      "trap 'kill -TERM $bridge; wait $bridge; s=$?; kill $sim; exit $s' TERM; "
      "while [ ! -e \"$3\" ]; do sleep 0.01; done; "
      "if out=$(sh -c \"$5\" 2>&1); then echo 'packets dropped'; else echo \"no rule: $out\"; fi; "
      "while [ ! -e \"$4\" ]; do sleep 0.01; done; sh -c \"$6\"; wait $bridge";
  std::vector<std::string> args(way->unshare.begin() + 1, way->unshare.end());
  for (const std::string& arg : {std::string("sh"), std::string("-c"), script, std::string("sh"),
                                 std::string(KV3_SIM_PATH), std::string(KV3_BRIDGED_PATH), cut_file, heal_file,
                                 way->cut, way->heal})
    args.push_back(arg);
  test::ChildProcess bridge(way->unshare.front(), args);
  const std::string connected = "[INFO] Connected to 127.0.0.1:5010";
  ASSERT_TRUE(bridge.read_stdout_until(connected, std::chrono::seconds(10))) << bridge.all_stderr();

  test::write_file(cut_file, "");
  std::string rule;
  ASSERT_TRUE(bridge.read_stdout_until(
      [&rule](std::string_view out) {
        const std::size_t at = std::min(out.find("packets dropped\n"), out.find("no rule: "));
        if (at == out.npos || out.find('\n', at) == out.npos) return false;
        rule = out.substr(at, out.find('\n', at) - at);
        return true;
      },
      test::ChildProcess::kTimeout));
  if (rule != "packets dropped" && must_run) FAIL() << rule;
  if (rule != "packets dropped") GTEST_SKIP() << "cannot cut a connection here: " << rule;

  const std::string lost = "[ERROR] " + platform::net_error_text(ETIMEDOUT);
  EXPECT_TRUE(bridge.read_stdout_until(lost, std::chrono::seconds(20))) << "no loss found within 20 s";
  test::write_file(heal_file, "");
  const auto twice = [&connected](std::string_view out) {
    const std::size_t first = out.find(connected);
    return first != out.npos && out.find(connected, first + 1) != out.npos;
  };
  EXPECT_TRUE(bridge.read_stdout_until(twice, std::chrono::seconds(10))) << "not connected again";
  bridge.terminate();

  // The link's lines after the cut: the loss in the usual words, the pause, the connection.
  // The cut comes as soon as the bridge says it is connected, so what the first
  // sentences and the name replies taught it may come after the cut's line.
  const auto link_line = [](const std::string& message) {
    return message.starts_with("[") && !message.starts_with("[INFO] Dropped ") &&
           !message.starts_with("[INFO] Alt channel ") && !message.starts_with("[INFO] User channel ");
  };
  const std::vector<std::string> messages = console_messages(bridge.all_stdout());
  std::vector<std::string> after_cut;
  for (auto it = std::find(messages.begin(), messages.end(), rule); it != messages.end(); ++it)
    if (link_line(*it) && after_cut.size() < 3) after_cut.push_back(*it);
  EXPECT_EQ(after_cut, (std::vector<std::string>{lost, "[INFO] Reconnecting in 3 seconds...", connected}))
      << bridge.all_stdout();
#endif
}

// Run on the defaults, a file the user wrote would be silently replaced by
// 0.0.0.0, every network: the bridge refuses it, and says where it is wrong.
TEST_F(Headless, RefusesAConfigFileThatIsNotAJsonObjectAndSaysWhere) {
  const std::string path = path_text(files.data_dir() / "config.json");
  const struct {
    const char* name;
    std::string bytes;
    const char* where;  // line, column and the start of what was found
  } cases[] = {
      {"truncated", R"({"api_ip": "127.0.0.1", "api_port":"5001", )", "line 1, column 44: syntax error"},
      {"trailing comma", "{\n  \"api_ip\": \"127.0.0.1\",\n}", "line 3, column 1: syntax error"},
      {"not an object", R"(["api_ip", "127.0.0.1"])", "line 1, column 1: an array, not a JSON object"},
      {"invalid UTF-8", "{\"api_ip\": \"127.0.0.1\", \"boat\": \"B\xE9la\"}", "line 1, column 35: byte 0xE9 is not UTF-8"},
      {"empty", "", "line 1, column 1: the file is empty"},
  };
  std::filesystem::create_directories(files.data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(files.data_dir() / "config.json", c.bytes);
    test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
    EXPECT_EQ(bridge.wait(), 78);  // ended: nothing listens for it
    std::string err = bridge.all_stderr();
    std::erase(err, '\r');
    const std::string head = "kv3_bridged: not started: " + path + ": " + c.where;
    EXPECT_TRUE(err.starts_with(head)) << err;
    EXPECT_TRUE(err.ends_with(". Correct the file, or remove it to run on the defaults\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(bridge.all_stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(files.data_dir() / "channels.xml")) << "it went on to start";

    test::ChildProcess print(KV3_BRIDGED_PATH, {"--print-config"});
    EXPECT_EQ(print.wait(), 78);
    EXPECT_EQ(print.all_stdout(), "");
    err = print.all_stderr();
    std::erase(err, '\r');
    EXPECT_TRUE(err.starts_with("kv3_bridged: the bridge would not start: " + path + ": " + c.where)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(test::read_file_text(files.data_dir() / "config.json"), c.bytes);
  }
}

// --print-config exits as the bridge would start on the file: 0, or 1 with
// the reason for each port it refuses, which the bridge gives when it exits.
TEST_F(Headless, PrintConfigSucceedsOnlyWhereTheBridgeWouldStart) {
  std::string free_port;
  {
    TakenPort probe;  // a free port, given back at once
    free_port = probe.text();
  }
  const struct {
    const char* name;
    std::string expedition_port, api_port;
    int status;
    std::vector<std::string> reasons;
  } cases[] = {
      {"good ports", "1", free_port, 0, {}},
      {"a port beyond 65535", "1", "99999", 1, {R"(api_port "99999" is outside the range 1 to 65535)"}},
      {"port 0", "0", free_port, 1, {R"(expedition_port "0" is outside the range 1 to 65535)"}},
      {"not a whole number", "50o1", free_port, 1, {R"(expedition_port "50o1" is not a whole number)"}},
      {"neither a number", "5010.5", " ", 1,
       {R"(expedition_port "5010.5" is not a whole number)", R"(api_port " " is not a whole number)"}},
      {"equal ports", " 5001", "5001", 1, {"expedition_port and api_port are both 5001: they must differ"}},
  };
  const std::string path = path_text(files.data_dir() / "config.json");
  const auto lines = [](std::string text) {
    std::erase(text, '\r');
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.api_port, c.expedition_port);
    test::ChildProcess print(KV3_BRIDGED_PATH, {"--print-config"});
    EXPECT_EQ(print.wait(), c.status);
    // A file to edit all the same, with the values as they are.
    const Settings printed = Settings::parse(print.all_stdout());
    EXPECT_EQ(printed["api_port"], c.api_port);
    std::vector<std::string> expected = {"kv3_bridged: Settings from " + path};
    for (const std::string& reason : c.reasons)
      expected.push_back("kv3_bridged: the bridge would not start: " + path + ": " + reason);
    EXPECT_EQ(lines(print.all_stderr()), expected);

    test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
    if (c.status == 0) {
      EXPECT_TRUE(bridge.read_stdout_until("KV3 API started on http://127.0.0.1:" + free_port, std::chrono::seconds(5)));
      continue;
    }
    EXPECT_EQ(bridge.wait(), c.status);
    expected.clear();
    for (const std::string& reason : c.reasons) expected.push_back("kv3_bridged: not started: " + path + ": " + reason);
    EXPECT_EQ(lines(bridge.all_stderr()), expected);
  }
}

TEST_F(Headless, RemovesTheTemporaryFilesOfAnInterruptedReplaceAtStart) {
  write_config("70000");  // ends right after the start-up
  test::write_file(files.data_dir() / "config.json.tmp-Ab12Cd", "{\"api_");
  test::write_file(files.data_dir() / "channels.xml.tmp-4242", "<chan");
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  EXPECT_EQ(bridge.wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(files.data_dir() / "config.json.tmp-Ab12Cd"));
  EXPECT_FALSE(std::filesystem::exists(files.data_dir() / "channels.xml.tmp-4242"));
  EXPECT_TRUE(std::filesystem::exists(files.data_dir() / "config.json"));
}

TEST_F(Headless, ServesUntilTerminated) {
  std::string port;
  {
    TakenPort probe;  // a free port, given back at once
    port = probe.text();
  }
  write_config(port);
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  net::io_context io;
  net::ip::tcp::socket client(io);
  boost::system::error_code ec = net::error::connection_refused;
  for (int i = 0; i < 300 && ec; ++i) {
    client.close();
    client.connect({net::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))}, ec);
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ec) << ec.message();
  client.close();
  // Read before the end: on Windows the end is a hard one, and lines still queued then are lost.
  EXPECT_TRUE(bridge.read_stdout_until("KV3 API started on http://127.0.0.1:" + port, std::chrono::seconds(5)));
  const std::optional<int> status = bridge.terminate();
  if (test::ChildProcess::kTerminateAsksToStop) {
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(bridge.all_stderr(), "");
}

// The two programs end to end, as a boat computer runs them: the simulator
// feeds the bridge over loopback and a client reads what the watch would.
TEST_F(Headless, ServesTheSimulatorsDataToAWatch) {
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--bind", "127.0.0.1", "--rate", "20", "--quiet"});
  const std::uint16_t sim_port = sim.port();
  std::string api_port;
  {
    TakenPort probe;  // a free port, given back at once
    api_port = probe.text();
  }
  write_config(api_port, std::to_string(sim_port));
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-api-bodies"});
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(api_port)));
  client.set_connect_timeout(std::chrono::seconds(1));
  nlohmann::json watch;
  for (int i = 0; i < 100; ++i) {
    if (const auto res = client.get("/watch"); res && res->status == 200) {
      watch = nlohmann::json::parse(res->body);
      if (watch["connected"] == true && watch["channels"].size() > 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(watch.is_object()) << "no answer from the bridge";
  EXPECT_EQ(watch["connected"], true) << watch.dump();
  EXPECT_GT(watch["channels"].size(), 20u) << watch.dump();
  ASSERT_TRUE(watch["channels"].contains("BSP")) << watch.dump();
  EXPECT_FALSE(watch["channels"]["BSP"]["value"].get<std::string>().empty());
  // A second poll at least: the watch's interval is known, and said though the bodies are left out.
  ASSERT_TRUE(client.get("/watch"));
  EXPECT_TRUE(bridge.read_stdout_until("API Watch 127.0.0.1 polling every ", std::chrono::seconds(5)));
  EXPECT_EQ(bridge.all_stdout().find("API   {"), std::string::npos);
}

// The watch table is swept only when something is due, not every second; a
// watch that stops is still said to be silent when its ten seconds are up.
TEST_F(SlowHeadless, SaysAWatchIsSilentTenSecondsAfterItsLastPoll) {
  std::string api_port;
  {
    TakenPort probe;  // a free port, given back at once
    api_port = probe.text();
  }
  write_config(api_port);
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-api-bodies"});
  ASSERT_TRUE(bridge.read_stdout_until("KV3 API started on ", test::ChildProcess::kTimeout)) << bridge.all_stdout();
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(api_port)));
  // Timed from before the last request goes: the bridge counts from its arrival.
  auto last_poll = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last_poll = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.get("/watch"));
  }
  ASSERT_TRUE(bridge.read_stdout_until("Watch 127.0.0.1 silent for 10 s", std::chrono::seconds(20)))
      << bridge.all_stdout();
  const auto said_after = std::chrono::steady_clock::now() - last_poll;
  // Its clock is the wall clock, which time sync may slew by up to 0.05 %.
  EXPECT_GE(said_after, std::chrono::seconds(10) - std::chrono::milliseconds(10));
  // When due, not at a later sweep (10 s apart with none due); the rest is slack for a loaded machine.
  EXPECT_LT(said_after, std::chrono::seconds(15));
}

// Standard output is a pipe here that the test does not read until the end:
// the console fills it within a few thousand lines, and from then on the
// bridge must go on reading the feed and answering the watch regardless.
TEST_F(Headless, ServesAndReadsTheFeedWhileNobodyReadsItsOutput) {
  constexpr int kSentences = 50000;  // megabytes of console lines, far more than any pipe holds
  test::TempDir dir;
  std::string replay;
  for (int i = 0; i < kSentences; ++i) replay += "#0,1," + std::to_string(i % 50) + ".5,2,-31.4,3,12.1\n";
  replay += "#0,1,77.5\n";  // the last: seen in /watch only when every line before was read
  const std::filesystem::path file = dir.path() / "flood.txt";
  test::write_file(file, replay);

  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--bind", "127.0.0.1", "--replay", file.string(), "--fast",
                                        "--quiet"});
  std::string api_port;
  {
    TakenPort probe;  // a free port, given back at once
    api_port = probe.text();
  }
  write_config(api_port, std::to_string(sim.port()));
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});  // with the JSON answers: every poll adds to the output too
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(api_port)));
  client.set_connect_timeout(std::chrono::seconds(1));
  client.set_deadline(std::chrono::seconds(11));  // generous: a bridge stuck on its output never answers at all

  bool answered = false;
  std::string last_bsp;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && !last_bsp.starts_with("77")) {
    const auto res = client.get("/watch");
    if (!res) {
      // Refused only before the bridge listens; an answer that never comes is the fault looked for.
      ASSERT_TRUE(!answered && res.failed_at == support::HttpStage::connect)
          << "/watch went unanswered: " << res.error_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    answered = true;
    ASSERT_EQ(res->status, 200);
    const nlohmann::json watch = nlohmann::json::parse(res->body);
    if (watch["channels"].contains("BSP")) last_bsp = watch["channels"]["BSP"]["value"].get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(answered) << "the bridge never served";
  EXPECT_TRUE(last_bsp.starts_with("77")) << "the feed stalled at BSP " << last_bsp;

  // A stop that finds its output blocked still ends, after a bounded wait.
  const std::optional<int> status = bridge.terminate();
  if (test::ChildProcess::kTerminateAsksToStop) {
    EXPECT_EQ(status, 0);
  }
}

// Text from the feed reaches a terminal with its controls escaped, so an ESC
// sequence in a sentence cannot clear or recolour it.
TEST_F(Headless, ControlCharactersFromTheFeedAreEscapedOnStandardOutput) {
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "controls.txt";
  test::write_file(file, "#0,1,6.5,2,-31.4\x1b[2J\x1b]0;title\x07\x7f,3,12.1\n");
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--bind", "127.0.0.1", "--replay", file.string(), "--quiet"});
  std::string api_port;
  {
    TakenPort probe;  // a free port, given back at once
    api_port = probe.text();
  }
  write_config(api_port, std::to_string(sim.port()));
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  const std::string escaped = R"([127.0.0.1] #0,1,6.5,2,-31.4\x1b[2J\x1b]0;title\x07\x7f,3,12.1)";
  EXPECT_TRUE(bridge.read_stdout_until(escaped, std::chrono::seconds(20)));
  bridge.terminate();
  const std::string out = bridge.all_stdout();
  EXPECT_NE(out.find(escaped), std::string::npos) << out;
  for (const char control : {'\x1b', '\x07', '\x7f'}) {
    EXPECT_EQ(out.find(control), std::string::npos) << "raw control " << int{control} << " in:\n" << out;
  }
}

// Clients that trickle their request heads hold no thread, so the stop signal
// ends the bridge at once (the program's deadline is the test helper's).
TEST_F(Headless, EndsOnTheStopSignalWithSlowClientsConnected) {
  if (!test::ChildProcess::kTerminateAsksToStop) GTEST_SKIP() << "a Windows test can only end the bridge hard";
  std::string port;
  {
    TakenPort probe;
    port = probe.text();
  }
  write_config(port);
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {});
  ASSERT_TRUE(bridge.read_stdout_until("KV3 API started on http://127.0.0.1:" + port, std::chrono::seconds(5)));
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> slow;
  for (int i = 0; i < 30; ++i) {
    slow.emplace_back(io);
    boost::system::error_code ec;
    slow.back().connect({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port))}, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string start = "GET /watch HTTP/1.1\r\nX-Slow: 1\r\n";
    boost::asio::write(slow.back(), boost::asio::buffer(start), ec);
  }
  EXPECT_EQ(bridge.terminate(), 0) << "not stopped in time, or not cleanly";
}

}  // namespace
}  // namespace kv3
