// The publisher against a real mosquitto broker, started by the test on a
// free loopback port, and read by a real subscriber.
#include <gtest/gtest.h>

#include <mosquitto.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "kv3_bridge/outputs/mqtt_publisher.hpp"
#include "net_support.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Generous for a loaded machine: these end a wait for what never comes.
constexpr auto kDeadline = 40s;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

std::string mosquitto_program() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// A mosquitto broker of the test's own on 127.0.0.1:port.
class Broker {
 public:
  void pause() { _process->signal(SIGSTOP); }
  void resume() { _process->signal(SIGCONT); }
  explicit Broker(std::uint16_t port, std::string_view access = "allow_anonymous true\n")
      : _dir(std::filesystem::temp_directory_path() / ("kv3-mqtt-" + std::to_string(port))) {
    std::filesystem::create_directories(_dir);
    std::ofstream(_dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\n" << access;
    _process = std::make_unique<test::ChildProcess>(mosquitto_program(),
                                                    std::vector<std::string>{"-c", (_dir / "mosquitto.conf").string()});
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!test::listening("127.0.0.1", port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  }
  ~Broker() {
    _process.reset();
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
  }

 private:
  std::filesystem::path _dir;
  std::unique_ptr<test::ChildProcess> _process;
};

// A subscriber to everything, keeping what it got in order.
class Subscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
  };

  explicit Subscriber(std::uint16_t port) {
    mosquitto_lib_init();
    _mosq = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->_lock);
      s->_messages.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                              m->retain});
      s->_changed.notify_all();
    });
    mosquitto_connect_callback_set(_mosq, [](mosquitto* mosq, void*, int rc) {
      if (rc == 0) mosquitto_subscribe(mosq, nullptr, "#", 0);
    });
    mosquitto_connect(_mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(_mosq);
  }
  ~Subscriber() {
    mosquitto_disconnect(_mosq);
    mosquitto_loop_stop(_mosq, false);
    mosquitto_destroy(_mosq);
  }
  // The last message on topic, once `done` holds for it.
  std::optional<Message> wait_for(const std::string& topic, const std::function<bool(const Message&)>& done) {
    std::unique_lock lock(_lock);
    std::optional<Message> found;
    _changed.wait_for(lock, kDeadline, [&] {
      for (auto it = _messages.rbegin(); it != _messages.rend(); ++it)
        if (it->topic == topic) {
          if (done(*it)) found = *it;
          return found.has_value();
        }
      return false;
    });
    return found;
  }
  std::vector<Message> on(const std::string& topic) {
    std::lock_guard lock(_lock);
    std::vector<Message> out;
    for (const Message& m : _messages)
      if (m.topic == topic) out.push_back(m);
    return out;
  }

 private:
  mosquitto* _mosq = nullptr;
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<Message> _messages;
};

// What the publisher said on the console, in order.
class Lines {
 public:
  MqttPublisher::Report sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(_lock);
      _lines.emplace_back(line);
      _changed.notify_all();
    };
  }
  bool wait_for(std::string_view text) {
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, kDeadline, [&] {
      for (const auto& l : _lines)
        if (l == text) return true;
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(_lock);
    return _lines;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
};

class Mqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (mosquitto_program().empty()) {
      if (in_ci()) FAIL() << "no mosquitto in CI (scripts/install-deps test installs it)";
      GTEST_SKIP() << "no mosquitto broker (scripts/install-deps test installs it)";
    }
  }
  MqttPublisherOptions options(double interval = 0.1) {
    MqttPublisherOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.topic_prefix = "kv3/test-boat";
    o.interval_seconds = interval;
    return o;
  }
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  std::atomic<double> now{1'800'000'000.0};
  std::shared_ptr<ExpeditionDataStore> store =
      std::make_shared<ExpeditionDataStore>(catalogue, [this] { return now.load(); });
  std::uint16_t port = test::unused_port();
  Lines lines;
};

TEST_F(Mqtt, RetainedRecordsOnlineAndStatusReachALateSubscriberAndStaleOnesAreCleared) {
  Broker broker(port);
  store->update_channel("BSP", 6.54, std::nullopt);
  store->set_boat_id("7");
  auto publisher = std::make_unique<MqttPublisher>(store, options(), lines.sink());
  ASSERT_TRUE(lines.wait_for("MQTT: publishing to 127.0.0.1:" + std::to_string(port)));

  {
    Subscriber early(port);
    ASSERT_TRUE(early.wait_for("kv3/test-boat/channels/BSP", [](const auto& m) { return !m.payload.empty(); }));
  }
  Subscriber late(port);  // connects after the messages went out: it gets the retained ones
  const auto bsp = late.wait_for("kv3/test-boat/channels/BSP", [](const auto& m) { return !m.payload.empty(); });
  ASSERT_TRUE(bsp);
  EXPECT_TRUE(bsp->retained);
  EXPECT_EQ(json::parse(bsp->payload),
            json::parse(R"({"value":6.54,"display_value":"6.5","color":"white","last_update":1800000000.0})"));
  ASSERT_TRUE(late.wait_for("kv3/test-boat/online", [](const auto& m) { return m.payload == "1"; }));
  const auto status = late.wait_for("kv3/test-boat/status", [](const auto&) { return true; });
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->payload)["boat_id"], "7");

  // Stale: cleared on the broker, so no one sees a frozen value as live; back with its next value.
  now = now + ExpeditionDataStore::kDefaultStaleAfterSeconds + 1;
  ASSERT_TRUE(late.wait_for("kv3/test-boat/channels/BSP", [](const auto& m) { return m.payload.empty(); }));
  store->update_channel("BSP", 7.0, std::nullopt);
  const auto back = late.wait_for("kv3/test-boat/channels/BSP", [](const auto& m) { return !m.payload.empty(); });
  ASSERT_TRUE(back);
  EXPECT_EQ(json::parse(back->payload)["value"], 7.0);

  // A clean stop says it is offline itself.
  publisher->stop();
  EXPECT_TRUE(late.wait_for("kv3/test-boat/online", [](const auto& m) { return m.payload == "0"; }));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{"MQTT: publishing to 127.0.0.1:" + std::to_string(port),
                                                   "MQTT: stopped publishing to 127.0.0.1:" + std::to_string(port)}));
}

TEST_F(Mqtt, ValuesComingFasterThanTheIntervalGoOutOncePerIntervalAndTheLastWins) {
  Broker broker(port);
  Subscriber subscriber(port);
  MqttPublisher publisher(store, options(0.5), lines.sink());
  ASSERT_TRUE(lines.wait_for("MQTT: publishing to 127.0.0.1:" + std::to_string(port)));
  const auto start = std::chrono::steady_clock::now();
  constexpr int kValues = 150;  // 3 s at 50 Hz
  for (int i = 1; i <= kValues; ++i) {
    now = now + 0.02;
    store->update_channel("BSP", i, std::nullopt);
    std::this_thread::sleep_for(20ms);
  }
  const auto last = subscriber.wait_for("kv3/test-boat/channels/BSP", [](const auto& m) {
    return !m.payload.empty() && json::parse(m.payload)["value"] == kValues;
  });
  ASSERT_TRUE(last) << "the last value never came";
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto got = subscriber.on("kv3/test-boat/channels/BSP");
  // One per interval at most (and one more for the edges), never one per value.
  EXPECT_LE(got.size(), static_cast<std::size_t>(elapsed / 0.5) + 2) << "over " << elapsed << " s";
  EXPECT_GE(got.size(), 2u);
  double previous = 0;
  for (const auto& m : got) {  // in order, each newer than the one before
    const double v = json::parse(m.payload)["value"];
    EXPECT_GT(v, previous);
    previous = v;
  }
}

TEST_F(Mqtt, AStoppedBrokerMakesMessagesOlderNeverMorePending) {
  Broker broker(port);
  Subscriber subscriber(port);
  constexpr int kChannels = 126;
  const auto feed = [&](int round) {
    for (int c = 0; c < kChannels; ++c) store->update_channel("CH" + std::to_string(c), round, std::nullopt);
  };
  feed(0);
  MqttPublisher publisher(store, options(0.1), lines.sink());
  ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/CH125", [](const auto& m) { return !m.payload.empty(); }));

  // Frozen, the broker reads nothing: the socket's buffers fill, then only
  // the one batch already handed over waits, however many values come.
  broker.pause();
  std::size_t most = 0;
  for (int round = 1; round <= 500; ++round) {
    feed(round);
    most = std::max(most, publisher.pending());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, static_cast<std::size_t>(kChannels) + 2);
  broker.resume();
  // Back: the latest values come, not a backlog of the old ones.
  ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/CH0", [](const auto& m) {
    return !m.payload.empty() && json::parse(m.payload)["value"] == 500;
  })) << "pending " << publisher.pending() << " state " << static_cast<int>(publisher.state()) << " "
      << ::testing::PrintToString(lines.all()) << " got " << subscriber.on("kv3/test-boat/channels/CH0").size()
      << " last " << subscriber.on("kv3/test-boat/channels/CH0").back().payload;
  EXPECT_LT(subscriber.on("kv3/test-boat/channels/CH0").size(), 100u);
}

TEST_F(Mqtt, AnAbsentBrokerIsSaidOnceAndPublishingStartsWhenItComes) {
  store->update_channel("TWS", 14.2, std::nullopt);
  MqttPublisher publisher(store, options(), lines.sink());
  const std::string where = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(lines.wait_for("MQTT: broker " + where + " not reachable, retrying")) << ::testing::PrintToString(lines.all());
  std::this_thread::sleep_for(3s);  // attempts go on: no line for each
  EXPECT_EQ(publisher.state(), MqttLinkState::retrying);
  Broker broker(port);
  Subscriber subscriber(port);
  ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/TWS", [](const auto& m) { return !m.payload.empty(); }));
  EXPECT_EQ(publisher.state(), MqttLinkState::publishing);
  EXPECT_EQ(lines.all(), (std::vector<std::string>{"MQTT: broker " + where + " not reachable, retrying",
                                                   "MQTT: publishing to " + where}));
}

TEST_F(Mqtt, ABrokerThatRefusesTheLoginSaysSoOnce) {
  Broker broker(port, "allow_anonymous false\n");
  MqttPublisher publisher(store, options(), lines.sink());
  const std::string line = "MQTT: broker 127.0.0.1:" + std::to_string(port) +
                           " refused the connection (Connection Refused: not authorised.), retrying";
  ASSERT_TRUE(lines.wait_for(line)) << ::testing::PrintToString(lines.all());
  std::this_thread::sleep_for(3s);  // tried again meanwhile: no line for each
  EXPECT_EQ(lines.all(), std::vector<std::string>{line});
  EXPECT_EQ(publisher.state(), MqttLinkState::retrying);
}

TEST_F(Mqtt, NamesFromTheFeedCannotReachOtherTopics) {
  const struct {
    std::string name;
    std::string topic;
  } cases[] = {
      {"a/b", "a_b"},
      {"x+y#", "x_y_"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"bad\xC3(utf8", "bad_(utf8"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // valid UTF-8 stays
  };
  for (const auto& c : cases) {
    bool changed = false;
    EXPECT_EQ(mqtt_topic_name(c.name, changed), c.topic);
    EXPECT_EQ(changed, c.name != c.topic);
  }
  Broker broker(port);
  Subscriber subscriber(port);
  store->update_channel("a/b", 1, std::nullopt);
  MqttPublisher publisher(store, options(), lines.sink());
  ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/a_b", [](const auto& m) { return !m.payload.empty(); }));
  EXPECT_TRUE(subscriber.on("kv3/test-boat/channels/a/b").empty());
  const auto said = lines.all();
  EXPECT_EQ(std::count(said.begin(), said.end(), "MQTT: channel \"a/b\" published as \"kv3/test-boat/channels/a_b\""),
            1);
}

// Real bridges fed by the simulator, as boats on one broker.
TEST_F(Mqtt, ThreeBoatsOnOneBrokerAndAKilledBridgesWillSaysItIsOffline) {
  Broker broker(port);
  Subscriber subscriber(port);
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "10", "--quiet", "--no-external"});
  const std::uint16_t sim_port = sim.port();
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("kv3-fleet-" + std::to_string(port));
  const std::string secret = "s3cret-Pa55word";
  std::filesystem::create_directories(root);
  test::write_file(root / "password", secret + "\n");
  const std::vector<std::string> boats = {"a", "b", "c"};
  std::vector<std::unique_ptr<test::ChildProcess>> bridges;
  for (const std::string& boat : boats) {
    const auto data = root / boat;
    std::filesystem::create_directories(data / "Orlenby" / "Kestrova3 Bridge");
    const json config = {{"expedition_port", std::to_string(sim_port)},
                         {"api_ip", "127.0.0.1"},
                         {"api_port", std::to_string(test::unused_port())},
                         {"mqtt_broker", "127.0.0.1:" + std::to_string(port)},
                         {"mqtt_username", "crew"},
                         {"mqtt_password_file", (root / "password").string()},
                         {"mqtt_topic_prefix", "kv3/boat-" + boat},
                         {"mqtt_interval_seconds", 0.5}};
    test::write_file(data / "Orlenby" / "Kestrova3 Bridge" / "config.json", config.dump());
    bridges.push_back(std::make_unique<test::ChildProcess>(
        KV3_BRIDGED_PATH, std::vector<std::string>{"--no-feed-lines"},
        test::ChildProcess::Environment{{"PROGRAMDATA", data.string()}}));
  }
  // One subscriber to every boat sees each boat's channels.
  for (const std::string& boat : boats)
    ASSERT_TRUE(subscriber.wait_for("kv3/boat-" + boat + "/channels/BSP",
                                    [](const auto& m) { return !m.payload.empty(); }))
        << boat << ": " << bridges.front()->all_stdout();
  ASSERT_TRUE(subscriber.wait_for("kv3/boat-a/online", [](const auto& m) { return m.payload == "1"; }));

  // Killed outright, a bridge says nothing: the broker's will says it is offline.
  // (Its console line first: what it had not written yet would die with it.)
  ASSERT_TRUE(bridges[0]->read_stdout_until("MQTT: publishing to", std::chrono::seconds(kDeadline)));
  bridges[0]->end_with(SIGKILL);
  EXPECT_TRUE(subscriber.wait_for("kv3/boat-a/online", [](const auto& m) { return m.payload == "0"; }));
  // The others stop cleanly and say so themselves.
  for (std::size_t i = 1; i < bridges.size(); ++i) {
    bridges[i]->terminate();
    EXPECT_TRUE(subscriber.wait_for("kv3/boat-" + boats[i] + "/online", [](const auto& m) { return m.payload == "0"; }));
  }
  // The password went to the broker and nowhere else.
  for (const auto& bridge : bridges) {
    const std::string out = bridge->all_stdout() + bridge->all_stderr();
    EXPECT_NE(out.find("MQTT: publishing to 127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos);
  }
  for (const std::string& boat : boats)
    EXPECT_EQ(test::read_file_text(root / boat / "Orlenby" / "Kestrova3 Bridge" / "config.json").find(secret),
              std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace kv3
