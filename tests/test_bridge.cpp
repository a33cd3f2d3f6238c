#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "net_support.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "support/http_client.hpp"
#include "test_support.hpp"

namespace kv3 {

// GoogleTest finds this by the namespace of StatusText, so it stands in kv3 itself; inside the
// unnamed namespace below it would not be found and a failure would print raw bytes.
static void PrintTo(const StatusText& s, std::ostream* os) {
  // Indexed by the enumerator's value, so the names must stay in the order of StatusColour.
  static constexpr const char* kColours[] = {"green", "amber", "red"};
  *os << '"' << s.text << "\" (" << kColours[static_cast<int>(s.colour)] << ')';
}

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Start and Stop with a real link, real HTTP services and a stand-in Expedition.
class BridgeTest : public ::testing::Test {
 protected:
  // User0 on channel 172 is a placeholder name: when a value arrives for it, the bridge asks
  // Expedition for the real one, which the end-to-end test relies on.
  void SetUp() override {
    files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="172" name="User0"/></channels>)x");
    catalogue->reload_channels();
  }
  // A copy under the lock, as the link and the listening attempts can write lines while a test
  // compares them.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Ports go in as text because start() does the parsing and range checks itself.
  Endpoints endpoints(std::uint16_t exp_port, std::uint16_t rest_port) const {
    return {"127.0.0.1", std::to_string(exp_port), "127.0.0.1", std::to_string(rest_port)};
  }
  // Polls the running link's phase until it is `phase`; false when it is not within the time.
  bool wait_for_phase(LinkPhase phase) const {
    // The phase is looked at before the deadline, so a state already reached succeeds at once.
    // Without a link link_state() is empty, which counts as not there yet.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto link = bridge.link_state();
      if (link && link->phase == phase) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool wait_for_api(ApiPhase phase) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bridge.api_state().phase != phase) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Until the console holds `line`; false when it does not within the time.
  bool wait_for_line(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      const auto shown = log();
      if (std::find(shown.begin(), shown.end(), line) != shown.end()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // No connection and a status other than 200 both give an empty result, so callers can test for
  // "answered" alone.
  static std::optional<json> get(std::uint16_t port, const std::string& target) {
    support::HttpClient client("127.0.0.1", port);
    const auto res = client.get(target);
    if (!res || res->status != 200) return std::nullopt;
    return json::parse(res->body);
  }

  test::IsolatedFiles files;
  test::FakeExpedition expedition;
  test::Reports reports;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  std::shared_ptr<ExpeditionDataStore> store = std::make_shared<ExpeditionDataStore>(catalogue);
  std::shared_ptr<ApiApp> app = create_api_app(store, std::nullopt, {});
  // Declared last and so destroyed first, while the store, the app, the mutex and the lines it
  // uses are still there.
  Bridge bridge{store, app, reports.callback(), [this](std::string_view m) {
                  std::lock_guard lock(mutex);
                  lines.emplace_back(m);
                }};
};

TEST_F(BridgeTest, RefusesBadPortsAfterReloadingTheCatalogue) {
  catalogue->set_channel_name(172, "Reported");
  struct Case {
    Endpoints endpoints;
    StartOutcome outcome;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{"127.0.0.1", "50x", "0.0.0.0", "5001"}, StartOutcome::invalid_port, {"ERROR: Invalid port number"}},
      {{"127.0.0.1", "5010", "0.0.0.0", ""}, StartOutcome::invalid_port, {"ERROR: Invalid port number"}},
      {{"127.0.0.1", " 5010 ", "0.0.0.0", "+5010"}, StartOutcome::port_conflict, {}},
      {{"127.0.0.1", "70000", "0.0.0.0", "5001"}, StartOutcome::port_out_of_range,
       {"ERROR: Port 70000 is outside the range 1 to 65535"}},
      {{"127.0.0.1", "5010", "0.0.0.0", "-1"}, StartOutcome::port_out_of_range,
       {"ERROR: Port -1 is outside the range 1 to 65535"}},
  };
  for (const Case& c : cases) {
    lines.clear();
    const StartResult result = bridge.start(c.endpoints);
    EXPECT_EQ(result.outcome, c.outcome) << c.endpoints.exp_port << " " << c.endpoints.rest_port;
    EXPECT_EQ(log(), c.log);
    EXPECT_FALSE(bridge.running());
  }
  EXPECT_EQ(catalogue->get_channel_name("172"), "User0");  // the catalogue was read again

  lines.clear();
  const StartResult conflict = bridge.start({"127.0.0.1", "5010", "0.0.0.0", "5010"});
  bridge.log_port_conflict(conflict.exp_port);
  EXPECT_EQ(log(), std::vector<std::string>{"ERROR: Expedition TCP port and Broadcast port are both 5010"});
  EXPECT_EQ(port_conflict_text(5010),
            "The Expedition TCP port and Broadcast port are both set to 5010.\n\nThese must be different. "
            "Please change one of them.");
  EXPECT_FALSE(bridge.service());
}

TEST_F(BridgeTest, SentencesReachTheWatchEndToEnd) {
  const std::uint16_t http_port = test::unused_port();
  EXPECT_EQ(bridge.link_state(), std::nullopt);
  ASSERT_EQ(bridge.start(endpoints(expedition.port(), http_port)).outcome, StartOutcome::started);
  EXPECT_EQ(bridge.link_endpoint(), "127.0.0.1:" + std::to_string(expedition.port()));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Connecting to Expedition at 127.0.0.1:" + std::to_string(expedition.port()),
                       "KV3 API started on http://127.0.0.1:" + std::to_string(http_port)}));
  EXPECT_EQ(bridge.start(endpoints(expedition.port(), http_port)).outcome, StartOutcome::already_running);

  ASSERT_TRUE(expedition.accept());
  EXPECT_TRUE(wait_for_phase(LinkPhase::connected));
  expedition.send("#BOAT7,1,6.54,172,3\r\n");
  EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  expedition.send("#S,CHANNELNAME,172,Forestay,Fstay\r\n");
  ASSERT_TRUE(reports.wait_for("INFO", "User channel 172 name: Fstay"));
  const auto watch = get(static_cast<std::uint16_t>(http_port), "/watch");
  ASSERT_TRUE(watch);
  EXPECT_EQ((*watch)["boat_id"], "BOAT7");
  EXPECT_EQ((*watch)["connected"], true);
  EXPECT_EQ((*watch)["channels"]["BSP"]["value"], "6.5");
  EXPECT_EQ((*watch)["channels"]["Fstay"]["value"], "3.00");

  // Stop ends the link only: the watch keeps its answers.
  bridge.stop();
  EXPECT_EQ(log().back(), "Server stopped");
  EXPECT_FALSE(bridge.running());
  EXPECT_EQ(bridge.link_state(), std::nullopt);
  EXPECT_EQ(bridge.link_endpoint(), "");
  EXPECT_TRUE(get(http_port, "/channel/BSP"));

  // Start again on the same port: the same service, no gap.
  const auto first = bridge.service();
  ASSERT_EQ(bridge.start(endpoints(expedition.port(), http_port)).outcome, StartOutcome::started);
  EXPECT_EQ(bridge.service(), first);
  bridge.stop();
  bridge.stop();
}

// The console shows the start before the link's own lines, whichever thread
// is quicker: the stand-in's backlog completes the connection at once, so a
// link that runs before the bridge has said it is connecting would report first.
TEST_F(BridgeTest, SaysItIsConnectingBeforeTheLinkSaysItConnected) {
  test::Reports console;
  Bridge ordered{store, app, console.callback(), [&console](std::string_view m) { console.add("LOG", m); }};
  const std::string endpoint = "127.0.0.1:" + std::to_string(expedition.port());
  constexpr int kStarts = 20;  // the wrong order showed in about one start of six
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(i);
    const std::size_t from = console.size();
    ASSERT_EQ(ordered.start(endpoints(expedition.port(), test::unused_port())).outcome, StartOutcome::started);
    const auto connected = console.wait_for("INFO", "Connected to " + endpoint, 5000ms, from);
    ASSERT_TRUE(connected);
    const auto connecting = console.wait_for("LOG", "Connecting to Expedition at " + endpoint, 0ms, from);
    ASSERT_TRUE(connecting);
    EXPECT_LT(*connecting, *connected);
    ordered.stop();
    ASSERT_TRUE(expedition.accept());  // the backlog's connection, so the next one has room
    expedition.close_client();
  }
}

// What the sailor sets is what is served: a Start on another address or port
// replaces the service, an unchanged one keeps it. 0.0.0.0 holds the port on
// 127.0.0.x as well, so a Start there and back again must let the old one go first.
TEST_F(BridgeTest, AStartOnAnotherAddressOrPortReplacesTheWatchApi) {
  const std::uint16_t a = test::unused_port();
  // Moved between loopback addresses and to 0.0.0.0: a port another process may never be given.
  const std::uint16_t b = test::unused_port_below_ephemeral();
  struct Step {
    const char* ip;
    std::uint16_t port;
    std::vector<std::pair<const char*, std::uint16_t>> serving, refusing;
  } steps[] = {
      {"127.0.0.1", a, {{"127.0.0.1", a}}, {}},
      {"127.0.0.1", b, {{"127.0.0.1", b}}, {{"127.0.0.1", a}}},
      {"127.0.0.2", b, {{"127.0.0.2", b}}, {{"127.0.0.1", b}}},
      {"0.0.0.0", b, {{"127.0.0.1", b}, {"127.0.0.2", b}}, {}},
      {"127.0.0.1", b, {{"127.0.0.1", b}}, {{"127.0.0.2", b}}},
  };
  std::string previous;
  for (const Step& step : steps) {
    const std::string url = "http://" + std::string(step.ip) + ":" + std::to_string(step.port);
    SCOPED_TRACE(url);
    lines.clear();
    const StartResult result = bridge.start({"127.0.0.1", std::to_string(expedition.port()), step.ip,
                                             std::to_string(step.port)});
    ASSERT_EQ(result.outcome, StartOutcome::started);
    EXPECT_EQ(result.api_error, "");
    std::vector<std::string> expected = {"Connecting to Expedition at 127.0.0.1:" + std::to_string(expedition.port()),
                                         "KV3 API started on " + url};
    if (!previous.empty()) expected.push_back("KV3 API no longer serves " + previous);
    EXPECT_EQ(log(), expected);
    for (const auto& [host, port] : step.serving) {
      support::HttpClient client(host, port);
      const auto watch = client.get("/watch");
      EXPECT_TRUE(watch && watch->status == 200) << host << ":" << port;
    }
    for (const auto& [host, port] : step.refusing) EXPECT_FALSE(test::listening(host, port)) << host << ":" << port;
    bridge.stop();
    previous = url;
  }

  // Unchanged entries: the very same service, with no gap for a poll between.
  const auto kept = bridge.service();
  lines.clear();
  ASSERT_EQ(bridge.start(endpoints(expedition.port(), b)).outcome, StartOutcome::started);
  EXPECT_EQ(bridge.service(), kept);
  EXPECT_EQ(log().back(), "KV3 API started on http://127.0.0.1:" + std::to_string(b));
  bridge.stop();
}

// The replaced service lets its clients down gently: a request under way is
// answered, as the connection's last; a kept-alive connection between polls
// is closed, so the watch reconnects to the address now set.
TEST_F(BridgeTest, AReplacedWatchApiAnswersTheRequestUnderWayThenCloses) {
  const std::uint16_t old_port = test::unused_port();
  ASSERT_EQ(bridge.start(endpoints(expedition.port(), old_port)).outcome, StartOutcome::started);
  support::HttpClient idle("127.0.0.1", old_port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.get("/status"));
  ASSERT_TRUE(idle.connected());

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket under_way(io);
  under_way.connect({boost::asio::ip::make_address("127.0.0.1"), old_port});
  boost::asio::write(under_way, boost::asio::buffer(std::string("GET /status HTTP/1.1\r\nHost: boat\r\n")));
  // Accepted, with the head's first half on its way: a request under way, not an idle connection.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (bridge.service()->open_connections() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(bridge.service()->open_connections(), 2u);
  bridge.stop();
  ASSERT_EQ(bridge.start(endpoints(expedition.port(), test::unused_port())).outcome, StartOutcome::started);
  EXPECT_FALSE(test::listening("127.0.0.1", old_port));

  boost::asio::write(under_way, boost::asio::buffer(std::string("\r\n")));
  std::string answer;
  boost::system::error_code ec;
  char chunk[4096];
  while (!ec) answer.append(chunk, under_way.read_some(boost::asio::buffer(chunk), ec));
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;

  // The kept connection was closed: the next poll cannot reuse it, and finds nothing on the old port.
  EXPECT_FALSE(idle.get("/status"));
  bridge.stop();
}

TEST_F(BridgeTest, AnHttpPortThatIsTakenIsReportedAndTheLinkStillRuns) {
  // Another app on a port of its own plays the other program and holds the port until the test
  // ends.
  auto other = create_api_app(store, std::nullopt, {});
  std::string error;
  const auto taken = other->serve("127.0.0.1", 0, error);
  ASSERT_TRUE(taken);
  const StartResult result = bridge.start(endpoints(expedition.port(), static_cast<std::uint16_t>(taken->port())));
  // A failed API does not fail the start: the outcome is still `started`, and api_error carries
  // the reason.
  ASSERT_EQ(result.outcome, StartOutcome::started);
  EXPECT_EQ(result.api_error, platform::socket_error_text(platform::address_in_use_error()));
  EXPECT_FALSE(result.api_waiting);  // another program's port does not come free by waiting
  EXPECT_EQ(bridge.api_state(), (ApiState{ApiPhase::failed, "127.0.0.1", taken->port(), result.api_error}));
  const auto messages = log();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "ERROR: KV3 API could not start on http://127.0.0.1:" + std::to_string(taken->port()) +
                             ": " + platform::socket_error_text(platform::address_in_use_error()));
  EXPECT_TRUE(bridge.running());
  // The link really connects, so running() is not just a flag left set beside the failed service.
  EXPECT_TRUE(expedition.accept());
  bridge.stop();
}

// A laptop whose api_ip is a Wi-Fi address not up yet: the bridge tries
// again until the address appears, with no Stop and Start.
TEST_F(BridgeTest, AnApiAddressNotYetOfThisMachineIsWaitedFor) {
  using State = test::ComingAddress::State;
  const std::string in_use = platform::socket_error_text(platform::address_in_use_error());
  struct Case {
    State then;  // what the address does after a few attempts
    ApiPhase phase;
    std::string line;  // after the http:// address
    std::string reason;
  };
  const Case cases[] = {
      {State::up, ApiPhase::serving, "KV3 API started on ", ""},
      {State::taken, ApiPhase::failed, "ERROR: KV3 API could not start on ", in_use},
  };
  std::string previous;  // the service of the case before
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::ComingAddress address;
    bridge.set_api_listen(address.listen(bridge.api_listen()), 1ms);
    lines.clear();
    const std::uint16_t http_port = test::unused_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(http_port);
    const StartResult result = bridge.start(endpoints(expedition.port(), http_port));
    ASSERT_EQ(result.outcome, StartOutcome::started);
    EXPECT_TRUE(result.api_waiting);
    EXPECT_EQ(result.api_error, "");
    EXPECT_EQ(bridge.api_state(), (ApiState{ApiPhase::waiting, "127.0.0.1", http_port, ""}));
    ASSERT_TRUE(address.wait_for_attempts(5));
    EXPECT_TRUE(expedition.accept());  // the link runs meanwhile
    std::vector<std::string> waiting = {
        "Connecting to Expedition at 127.0.0.1:" + std::to_string(expedition.port()),
        "Watch API waiting for 127.0.0.1 to appear on this machine"};
    if (!previous.empty()) waiting.push_back("KV3 API no longer serves " + previous);
    EXPECT_EQ(log(), waiting);  // once, however often it tries

    address.set(c.then);
    ASSERT_TRUE(wait_for_api(c.phase));
    EXPECT_EQ(bridge.api_state(), (ApiState{c.phase, "127.0.0.1", http_port, c.reason}));
    const std::string line = c.line + url + (c.reason.empty() ? "" : ": " + c.reason);
    ASSERT_TRUE(wait_for_line(line));
    EXPECT_EQ(log().size(), waiting.size() + 1);
    EXPECT_EQ(get(http_port, "/watch").has_value(), c.phase == ApiPhase::serving);
    EXPECT_TRUE(bridge.running());
    bridge.stop();
    EXPECT_EQ(bridge.api_state(), ApiState{});
    previous = url;
  }
  EXPECT_FALSE(bridge.service());  // the one that served went with the next Start
}

TEST_F(BridgeTest, StopEndsTheWaitForTheApiAddress) {
  const Bridge::ApiListen real = bridge.api_listen();
  // An hour between attempts: a Stop that waited for the next one would not end.
  // Then attempts every millisecond: nothing of them may be left after Stop.
  for (const auto interval : {std::chrono::milliseconds(std::chrono::hours(1)), 1ms}) {
    test::ComingAddress address;
    bridge.set_api_listen(address.listen(real), interval);
    ASSERT_TRUE(bridge.start(endpoints(expedition.port(), test::unused_port())).api_waiting);
    ASSERT_TRUE(address.wait_for_attempts(interval == 1ms ? 5 : 1));
    bridge.stop();
    EXPECT_EQ(bridge.api_state(), ApiState{});
    EXPECT_EQ(log().back(), "Server stopped");
    bridge.set_api_listen(real);
    EXPECT_FALSE(address.held()) << "still waiting after Stop";
  }
  EXPECT_FALSE(bridge.service());
}

// The system's own answer for an address this machine does not have.
TEST_F(BridgeTest, AnAddressNotOfThisMachineIsWaitedForNotFailed) {
  // No listening function is swapped in here, so the refusal comes from the system and must be
  // recognised as a reason to wait.
  Endpoints e = endpoints(expedition.port(), test::unused_port());
  e.rest_ip = "203.0.113.7";  // documentation range: on no machine
  const StartResult result = bridge.start(e);
  EXPECT_TRUE(result.api_waiting);
  EXPECT_EQ(result.api_error, "");
  EXPECT_EQ(bridge.api_state().phase, ApiPhase::waiting);
  EXPECT_EQ(log().back(), "Watch API waiting for 203.0.113.7 to appear on this machine");
  bridge.stop();
}

// One of two bridges in a process: a catalogue file, ports and stand-in Expedition of its own.
struct OwnBridge {
  // `folder` is declared before `catalogue`, so its path exists when the catalogue is built. The
  // file is only written here, since start() reads the catalogue itself.
  explicit OwnBridge(std::string_view boat_speed_name)
      : catalogue(std::make_shared<ChannelCatalogue>(folder.path() / "channels.xml")) {
    test::write_file(catalogue->path(), "<channels><ch id=\"1\" name=\"" + std::string(boat_speed_name) +
                                            "\"/><ch id=\"172\" name=\"User0\"/></channels>");
  }
  // Started, connected and fed one sentence, whose User channel it must ask the name of.
  void start(std::string_view sentence) {
    http_port = test::unused_port();
    ASSERT_EQ(bridge.start({"127.0.0.1", std::to_string(expedition.port()), "127.0.0.1", std::to_string(http_port)})
                  .outcome,
              StartOutcome::started);
    ASSERT_TRUE(expedition.accept());
    expedition.send(sentence);
    EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  }
  // Gives just the channels, or a null value when the request fails.
  json watch() const {
    support::HttpClient client("127.0.0.1", http_port);
    const auto res = client.get("/watch");
    return res && res->status == 200 ? json::parse(res->body)["channels"] : json();
  }

  test::TempDir folder;
  test::FakeExpedition expedition;
  test::Reports reports;
  std::shared_ptr<ChannelCatalogue> catalogue;
  std::shared_ptr<ExpeditionDataStore> store = std::make_shared<ExpeditionDataStore>(catalogue);
  // Last again, so that the link ends before the store, the catalogue and the folder go. The log
  // lines are dropped; these tests look at the reports.
  Bridge bridge{store, create_api_app(store, std::nullopt, {}), reports.callback(),
                [](std::string_view) {}};
  std::uint16_t http_port = 0;
};

TEST(TwoBridges, RunSideBySideSharingNothing) {
  // Channel 1 has a different name in each catalogue file, so a catalogue shared by mistake would
  // show the wrong name in one of the two answers.
  OwnBridge one("BSP");
  OwnBridge two("Boat Speed");
  one.start("#BOAT1,1,6.54,172,3\r\n");
  two.start("#BOAT2,1,7.25,172,4\r\n");  // asked again: the other link's request is not its own

  // Only the first side gets a reply. The second must keep showing User0 below, both in its answer
  // and in its catalogue.
  one.expedition.send("#S,CHANNELNAME,172,Forestay,Fstay\r\n");
  ASSERT_TRUE(one.reports.wait_for("INFO", "User channel 172 name: Fstay"));
  // The received line is also reported as such, under the address it came from.
  ASSERT_TRUE(one.reports.wait_for("127.0.0.1", "#S,CHANNELNAME,172,Forestay,Fstay"));
  const json first = one.watch();
  EXPECT_EQ(first["BSP"]["value"], "6.5");
  EXPECT_EQ(first["Fstay"]["value"], "3.00");
  EXPECT_FALSE(first.contains("Boat Speed"));
  const json second = two.watch();
  EXPECT_EQ(second["Boat Speed"]["value"], "7.25");
  EXPECT_EQ(second["User0"]["value"], "4.00");
  EXPECT_FALSE(second.contains("BSP"));
  EXPECT_FALSE(second.contains("Fstay"));
  EXPECT_EQ(two.catalogue->get_channel_name("172"), "User0");

  // A bound reported on one link is reported on the other too.
  const std::string too_long = "#S,CHANNELNAME,175,x," + std::string(257, 'b') + "\r\n";
  const std::string report =
      "Channel name longer than 256 bytes: name of channel 175 skipped (reported once per Start)";
  // The report comes once per Start, so a note of it shared between the links would keep the
  // second side silent.
  for (OwnBridge* side : {&one, &two}) {
    side->expedition.send(too_long);
    EXPECT_TRUE(side->reports.wait_for("ERROR", report));
  }
  one.bridge.stop();
  two.bridge.stop();
}

// Surrounding spaces and exponents are accepted, and so is infinity, which does not bring the
// fallback. Only a text that is no number at all, or an empty one, does.
TEST(StoreSettings, TypedNumbersFallBackWhenTheyAreNoNumbers) {
  EXPECT_EQ(number_or(" 12.5 ", 15.0), 12.5);
  EXPECT_EQ(number_or("1e1", 15.0), 10.0);
  EXPECT_EQ(number_or("twelve", 15.0), 15.0);
  EXPECT_EQ(number_or("", 0.0), 0.0);
  EXPECT_TRUE(std::isinf(number_or("-Infinity", 0.0)));

  test::IsolatedFiles files;
  files.write_user_catalogue(R"x(<channels><ch id="84" name="Dist" nm_m="m"/><ch id="1" name="Speed"/></channels>)x");
  const auto catalogue = std::make_shared<ChannelCatalogue>();
  catalogue->reload_channels();
  AppSettings settings;
  settings.use_boatlengths = true;
  // Not a number, so the fallback of 15 m must apply. The precision entries are sorted out as
  // well: {1, 0} is kept and {2, 7} is not.
  settings.boatlength_m = "ten";
  settings.channel_precision = {{1, 0}, {2, 7}};
  ExpeditionDataStore store(catalogue);
  // Comes before the update, because the boat-length record is made when the distance arrives.
  apply_store_settings(store, settings);
  ASSERT_TRUE(store.update_channel("Dist m", 0.1, 84));
  // 0.1 nautical miles are 185.2 m, and 185.2 / 15 = 12.35, cut to one decimal as 12.3 because the
  // exact value is 12.3467.
  EXPECT_EQ(store.get_channel("Dist BL")->display_value, "12.3");  // 15 m
  EXPECT_EQ(store.get_all_channel_precisions(), (ChannelPrecisions{{1, 0}}));
}

// What the front ends show.
TEST(LocalAddresses, InterfacesStandInWhenTheHostNameGivesOnlyLoopback) {
  using List = std::vector<std::string>;
  struct Case {
    List by_name, by_addrinfo, interfaces;
    const char* text;
  };
  // Loopback addresses are dropped and duplicates merged. The rest is sorted as text, not by
  // number, which puts the address ending in 100 before the one ending in 20. The interfaces count
  // only when both look-ups leave nothing.
  const Case cases[] = {
      // A stock Debian: the name resolves to 127.0.1.1 only.
      {{"127.0.1.1"}, {"127.0.1.1"}, {"192.168.1.20", "127.0.0.1", "10.0.0.5", "192.168.1.20"}, "10.0.0.5, 192.168.1.20"},
      // The look-ups found an address: the interfaces are not asked.
      {{"192.168.1.20"}, {"192.168.1.100", "127.0.0.1"}, {"10.9.9.9"}, "192.168.1.100, 192.168.1.20"},
      {{}, {}, {}, "No network adapters found"},
      {{"127.0.0.1"}, {}, {"127.0.0.1"}, "No network adapters found"},
  };
  for (const Case& c : cases) {
    // Records both look-ups by host name. Each is asked once, even when the other has found an
    // address already, and their results are joined.
    std::vector<std::string> asked;
    AddressLookups lookups;
    lookups.host_name = [] { return std::string("boat-pc"); };
    lookups.by_name = [&](const std::string& host) { asked.push_back(host); return c.by_name; };
    lookups.by_addrinfo = [&](const std::string& host) { asked.push_back(host); return c.by_addrinfo; };
    // Not recorded, as the text shows its use: in the second case the interface's address would
    // appear if it had been asked.
    lookups.interfaces = [&] { return c.interfaces; };
    EXPECT_EQ(local_ip_addresses_text(lookups), c.text);
    EXPECT_EQ(asked, (std::vector<std::string>{"boat-pc", "boat-pc"}));
  }
}

TEST(LinkStatus, TextAndColourForEveryPhase) {
  using enum StatusColour;
  // `since` is the time the link connected. It decides whether the last value came over this
  // connection or an earlier one.
  const auto up = [](double since) { return LinkState{LinkPhase::connected, "", since}; };
  const auto stored = [](std::optional<double> last) {
    StoreStatus s;
    s.last_packet_time = last;
    return s;
  };
  struct Case {
    std::optional<LinkState> link;
    std::size_t live;
    StoreStatus status;
    StatusText text;
  };
  const double now = 1000.0;
  // The quiet time runs from the last value or from the connection, whichever is later, and is cut
  // to whole seconds: 1000 - 987.3 = 12.7 shows as 12. An age of 4.9 s still counts as receiving,
  // 5.0 does not. Without a link the status is Stopped, however recent the stored value. A default
  // LinkState is one still connecting, and a single channel gets the singular.
  const Case cases[] = {
      {std::nullopt, 0, stored(999.0), {"Stopped", red}},
      {LinkState{LinkPhase::stopped, "", std::nullopt}, 0, {}, {"Stopped", red}},
      {LinkState{}, 0, {}, {"Connecting to Expedition at 127.0.0.1:5010...", amber}},
      {LinkState{LinkPhase::unreachable, "Connection refused", std::nullopt}, 0, stored(999.0),
       {"Expedition not reachable: Connection refused. Retrying every 3 s", red}},
      {up(990.0), 134, stored(999.8), {"Receiving from Expedition: 134 channels, last value 0.2 s ago", green}},
      {up(990.0), 1, stored(1000.0), {"Receiving from Expedition: 1 channel, last value 0.0 s ago", green}},
      {up(990.0), 2, stored(995.1), {"Receiving from Expedition: 2 channels, last value 4.9 s ago", green}},
      // Five seconds without a value is no longer receiving.
      {up(990.0), 2, stored(995.0), {"Connected to Expedition, no data for 5 s", amber}},
      // Quiet since the last value, when it came after the connection...
      {up(980.0), 2, stored(987.3), {"Connected to Expedition, no data for 12 s", amber}},
      // ...and since the connection when the value is older, however recent:
      // it came over the connection before.
      {up(997.8), 2, stored(996.9), {"Connected to Expedition, no data for 2 s", amber}},
      {up(988.0), 0, stored(std::nullopt), {"Connected to Expedition, no data for 12 s", amber}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_status_text(c.link, "127.0.0.1:5010", c.live, c.status, now), c.text)
        << "since " << (c.link && c.link->since ? *c.link->since : -1.0) << ", last "
        << c.status.last_packet_time.value_or(-1.0);
  }
}

TEST(WatchFrequency, TextForTheInterval) {
  struct Case {
    std::optional<double> interval;
    const char* text;
  };
  // Short intervals snap to steps: below 0.75 is 0.5s, below 1.5 is 1s and below 2.5 is 2s. From
  // 2.5 on the value is shown with one decimal, so 10.04 gives 10.0s and 10.05, stored slightly
  // above that, gives 10.1s. No interval shows as dashes.
  const Case cases[] = {{std::nullopt, "--"}, {0.2, "0.5s"}, {0.74, "0.5s"}, {0.75, "1s"},  {1.49, "1s"},
                        {1.5, "2s"},          {2.49, "2s"},  {2.5, "2.5s"},  {10.04, "10.0s"}, {10.05, "10.1s"}};
  for (const Case& c : cases)
    EXPECT_EQ(watch_frequency_text(c.interval), c.text) << c.interval.value_or(-1);
}

}  // namespace
}  // namespace kv3
