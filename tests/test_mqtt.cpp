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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "support/http_client.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/outputs/mqtt_publisher.hpp"
#include "net_support.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Generous for a loaded machine: these end a wait for what never comes.
constexpr auto kDeadline = 40s;

// A sanitizer's allocator holds freed memory back (ASan's quarantine), so a
// bridge built with one grows with any churn: its resident size tells nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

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
  void kill() { _process->end_with(SIGKILL); }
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
    std::chrono::steady_clock::time_point at;  // when it came
  };

  struct Login {
    std::string username;
    std::string password;
  };
  // The topic of the message it sends itself once subscribed: the broker
  // sends the retained messages before it.
  static constexpr const char* kSettled = "kv3-test/settled";

  explicit Subscriber(std::uint16_t port, const std::optional<Login>& login = std::nullopt) {
    mosquitto_lib_init();
    _mosq = mosquitto_new(nullptr, true, this);
    if (login) mosquitto_username_pw_set(_mosq, login->username.c_str(), login->password.c_str());
    mosquitto_message_callback_set(_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->_lock);
      s->_messages.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)),
                              m->retain, std::chrono::steady_clock::now()});
      s->_changed.notify_all();
    });
    mosquitto_connect_callback_set(_mosq, [](mosquitto* mosq, void*, int rc) {
      if (rc != 0) return;
      mosquitto_subscribe(mosq, nullptr, "#", 0);
      mosquitto_publish(mosq, nullptr, kSettled, 1, "1", 0, false);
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
  // Every retained message the broker held at subscribing has come.
  bool settled() { return wait_for(kSettled, [](const Message&) { return true; }).has_value(); }
  std::vector<Message> on(const std::string& topic) {
    std::lock_guard lock(_lock);
    std::vector<Message> out;
    for (const Message& m : _messages)
      if (m.topic == topic) out.push_back(m);
    return out;
  }
  // The topics under `prefix` whose last message holds a value.
  std::vector<std::string> holding_values(std::string_view prefix) {
    std::lock_guard lock(_lock);
    std::map<std::string, bool> last;
    for (const Message& m : _messages)
      if (m.topic.starts_with(prefix)) last[m.topic] = !m.payload.empty();
    std::vector<std::string> out;
    for (const auto& [topic, value] : last)
      if (value) out.push_back(topic);
    return out;
  }
  std::vector<Message> all() {
    std::lock_guard lock(_lock);
    return _messages;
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
            json::parse(R"({"value":6.54,"unit":null,"display_value":"6.5","color":"white","last_update":1800000000.0})"));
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

// The record's number is the tile's, in its unit: metres and boat lengths where
// the feed sends nautical miles, seconds where it sends days.
TEST_F(Mqtt, EachRecordCarriesTheTilesNumberAndItsUnit) {
  test::IsolatedFiles files;
  files.write_user_catalogue(test::kConvertedChannelsCatalogue);
  auto units_catalogue = std::make_shared<ChannelCatalogue>();
  units_catalogue->reload_channels();
  auto units_store = std::make_shared<ExpeditionDataStore>(units_catalogue, [this] { return now.load(); });
  units_store->set_boatlength_settings(true, 19.4);
  units_store->set_bearing_settings(true, true, -2.5);
  units_store->set_depth_settings(true);
  ExpeditionSession session{units_catalogue};
  parse_expedition_packet("#0,84,0.607,204,0.00342,6,350,17,3.1,1,6.54", *units_store, session);

  Broker broker(port);
  Subscriber subscriber(port);
  MqttPublisher publisher(units_store, options(), lines.sink());
  const struct {
    const char* topic;
    const char* unit;
  } cases[] = {{"Dist Line m", "m"}, {"Dist Line BL", "BL"}, {"Time Gun", "s"}, {"TWD", "\xC2\xB0T"},
               {"Depth (ft)", "ft"}, {"BSP", "kn"}};
  for (const auto& c : cases) {
    const auto got = subscriber.wait_for(std::string("kv3/test-boat/channels/") + c.topic,
                                         [](const auto& m) { return !m.payload.empty(); });
    ASSERT_TRUE(got) << c.topic;
    const json record = json::parse(got->payload);
    EXPECT_EQ(record["unit"], c.unit) << c.topic;
    const std::string text = record["display_value"];
    EXPECT_TRUE(test::tile_shows(text, record["value"])) << c.topic << ": " << got->payload;
  }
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
  constexpr int kChannels = 2000;  // each look far more than the socket buffers hold
  const auto feed = [&](int round) {
    for (int c = 0; c < kChannels; ++c) store->update_channel("CH" + std::to_string(c), round, std::nullopt);
  };
  feed(0);
  MqttPublisher publisher(store, options(0.1), lines.sink());
  ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/CH1999", [](const auto& m) { return !m.payload.empty(); }));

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
  // Never published, so the stop does not say it stopped publishing.
  publisher.stop();
  EXPECT_EQ(lines.all(), (std::vector<std::string>{line, "MQTT: stopped trying to connect to 127.0.0.1:" +
                                                             std::to_string(port)}));
}

TEST_F(Mqtt, EveryNameFromTheFeedHasATopicOfItsOwn) {
  const struct {
    std::string name;
    std::string topic;
  } cases[] = {
      {"BSP", "BSP"},
      {"Dist Line m", "Dist Line m"},
      {"a/b", "a%2Fb"},
      {"a_b", "a_b"},
      {"+", "%2B"},
      {"#", "%23"},
      {"a%2Fb", "a%252Fb"},  // the escape itself is escaped: no name takes another's topic
      {"tab\there", "tab%09here"},
      {"esc\x1b[0m", "esc%1B[0m"},
      {"cr\r", "cr%0D"},
      {"del\x7f", "del%7F"},
      {"nel\xC2\x85", "nel%C2%85"},  // C1
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"bad\xC3(utf8", "bad%C3(utf8"},
      {"\xED\xA0\x80", "%ED%A0%80"},                            // a surrogate
      {"\xEF\xB7\x90 \xEF\xBF\xBE", "%EF%B7%90 %EF%BF%BE"},  // non-characters
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8A", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8A"},  // valid UTF-8 stays
  };
  for (const auto& c : cases) {
    bool changed = false;
    EXPECT_EQ(mqtt_topic_name(c.name, changed), c.topic) << c.topic;
    EXPECT_EQ(changed, c.name != c.topic) << c.topic;
    EXPECT_EQ(mqtt_channel_name(c.topic), c.name) << c.topic;
    // libmosquitto's own checks take it.
    const std::string topic = "kv3/test-boat/channels/" + c.topic;
    EXPECT_EQ(mosquitto_pub_topic_check(topic.c_str()), MOSQ_ERR_SUCCESS) << c.topic;
    EXPECT_EQ(mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())), MOSQ_ERR_SUCCESS) << c.topic;
  }
  EXPECT_FALSE(mqtt_channel_name("a%2"));
  EXPECT_FALSE(mqtt_channel_name("a%zz"));

  Broker broker(port);
  Subscriber subscriber(port);
  std::vector<std::string> names = {"a/b", "a_b", "+", "#", "tab\t", "esc\x1b"};
  for (std::size_t i = 0; i < names.size(); ++i) store->update_channel(names[i], static_cast<double>(i), std::nullopt);
  names.push_back(std::string(MAX_CHANNEL_NAME_BYTES, '\x01'));  // the longest name, every byte encoded
  store->update_channel(names.back(), static_cast<double>(names.size() - 1), std::nullopt);
  MqttPublisher publisher(store, options(), lines.sink());
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool changed = false;
    const std::string topic = "kv3/test-boat/channels/" + mqtt_topic_name(names[i], changed);
    const auto got = subscriber.wait_for(topic, [](const auto& m) { return !m.payload.empty(); });
    ASSERT_TRUE(got) << topic;
    EXPECT_EQ(json::parse(got->payload)["value"], static_cast<double>(i)) << topic;
  }
  // Looks go on: each name that needed encoding is said once.
  for (int round = 1; round <= 3; ++round) {
    now = now + 0.2;
    for (const std::string& name : names) store->update_channel(name, 10 + round, std::nullopt);
    ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/a%2Fb", [&](const auto& m) {
      return !m.payload.empty() && json::parse(m.payload)["value"] == 10 + round;
    }));
  }
  const auto said = lines.all();
  EXPECT_EQ(std::count(said.begin(), said.end(), "MQTT: channel \"a/b\" published as \"kv3/test-boat/channels/a%2Fb\""),
            1);
  EXPECT_EQ(said.size(), names.size()) << ::testing::PrintToString(said);  // "publishing to", and one per name but a_b
}

TEST_F(Mqtt, AFlatOutFeedGetsEachTopicOncePerInterval) {
  Broker broker(port);
  Subscriber subscriber(port);
  ASSERT_TRUE(subscriber.settled());
  constexpr double kInterval = 0.5;
  constexpr int kChannels = 50;
  MqttPublisher publisher(store, options(kInterval), lines.sink());
  ASSERT_TRUE(lines.wait_for("MQTT: publishing to 127.0.0.1:" + std::to_string(port)));
  // Values as fast as the store takes them, for eight intervals.
  const auto start = std::chrono::steady_clock::now();
  double value = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(8 * kInterval)) {
    value += 1;
    now = now + 0.001;
    for (int c = 0; c < kChannels; ++c) store->update_channel("CH" + std::to_string(c), value, std::nullopt);
  }
  for (int c = 0; c < kChannels; ++c)
    ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/CH" + std::to_string(c), [&](const auto& m) {
      return !m.payload.empty() && json::parse(m.payload)["value"] == value;
    })) << "the last value of CH" << c << " never came";
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int c = 0; c < kChannels; ++c) {
    const auto got = subscriber.on("kv3/test-boat/channels/CH" + std::to_string(c));
    // Whatever wakes the publisher, one per interval (one more for the edges).
    EXPECT_LE(got.size(), static_cast<std::size_t>(elapsed / kInterval) + 2) << "CH" << c << " over " << elapsed << " s";
    // The broker and the sockets may hold one message back more than the
    // next (Nagle's algorithm, a busy machine), never bring one forward: a
    // gap under half an interval is two messages within one.
    for (std::size_t i = 1; i < got.size(); ++i)
      EXPECT_GE(std::chrono::duration<double>(got[i].at - got[i - 1].at).count(), kInterval / 2)
          << "CH" << c << " messages " << i - 1 << " and " << i;
  }
}

TEST_F(Mqtt, ACleanStopLeavesALateSubscriberNoValuesAndNotConnected) {
  Broker broker(port);
  for (const char* name : {"BSP", "TWS", "a/b"}) store->update_channel(name, 5, std::nullopt);
  auto publisher = std::make_unique<MqttPublisher>(store, options(), lines.sink());
  {
    Subscriber early(port);
    for (const char* topic : {"BSP", "TWS", "a%2Fb"})
      ASSERT_TRUE(early.wait_for(std::string("kv3/test-boat/channels/") + topic,
                                 [](const auto& m) { return !m.payload.empty(); }));
    const auto status = early.wait_for("kv3/test-boat/status", [](const auto&) { return true; });
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->payload)["connected"], true);
  }
  publisher->stop();
  Subscriber late(port);
  ASSERT_TRUE(late.settled());
  EXPECT_EQ(late.holding_values("kv3/test-boat/channels/"), std::vector<std::string>{});
  const auto status = late.on("kv3/test-boat/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(json::parse(status[0].payload),
            json::parse(R"({"boat_id":null,"channel_count":3,"connected":false})"));
  const auto online = late.on("kv3/test-boat/online");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].payload, "0");
}

TEST_F(Mqtt, StatusIsSentOnlyWhenWhatItSaysChanges) {
  Broker broker(port);
  Subscriber subscriber(port);
  store->update_channel("BSP", 1, std::nullopt);
  MqttPublisher publisher(store, options(0.1), lines.sink());
  ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/status", [](const auto&) { return true; }));
  // New values, each seen published: looks that find the status as it was.
  for (int v = 2; v <= 6; ++v) {
    now = now + 0.3;
    store->update_channel("BSP", v, std::nullopt);
    ASSERT_TRUE(subscriber.wait_for("kv3/test-boat/channels/BSP", [&](const auto& m) {
      return !m.payload.empty() && json::parse(m.payload)["value"] == v;
    }));
  }
  EXPECT_EQ(subscriber.on("kv3/test-boat/status").size(), 1u);
  store->set_boat_id("7");
  const auto changed = subscriber.wait_for("kv3/test-boat/status", [](const auto& m) {
    return json::parse(m.payload)["boat_id"] == "7";
  });
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::parse(changed->payload),
            json::parse(R"({"boat_id":"7","channel_count":1,"connected":true})"));
  EXPECT_EQ(subscriber.on("kv3/test-boat/status").size(), 2u);
}

// A bridge's config.json under data/, as kv3_bridged finds it through PROGRAMDATA.
void write_bridge_config(const std::filesystem::path& data, const json& config) {
  std::filesystem::create_directories(data / "Orlenby" / "Kestrova3 Bridge");
  test::write_file(data / "Orlenby" / "Kestrova3 Bridge" / "config.json", config.dump());
}

// Real bridges fed by the simulator, as boats on one broker that checks their login.
TEST_F(Mqtt, ThreeBoatsOnOneBrokerAndAKilledBridgesWillSaysItIsOffline) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("kv3-fleet-" + std::to_string(port));
  const std::string secret = "s3cret-Pa55word";
  std::filesystem::create_directories(root);
  test::write_file(root / "password", secret + "\n");
  test::ChildProcess make_logins("/usr/bin/mosquitto_passwd", {"-b", "-c", (root / "logins").string(), "crew", secret});
  ASSERT_EQ(make_logins.wait(), 0) << make_logins.all_stderr();
  std::filesystem::permissions(root / "logins", std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  Broker broker(port, "allow_anonymous false\npassword_file " + (root / "logins").string() + "\n");
  Subscriber subscriber(port, Subscriber::Login{"crew", secret});
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "10", "--quiet", "--no-external"});
  const std::uint16_t sim_port = sim.port();
  const std::vector<std::string> boats = {"a", "b", "c"};
  std::vector<std::unique_ptr<test::ChildProcess>> bridges;
  for (const std::string& boat : boats) {
    const auto data = root / boat;
    write_bridge_config(data, {{"expedition_port", std::to_string(sim_port)},
                               {"api_ip", "127.0.0.1"},
                               {"api_port", std::to_string(test::unused_port())},
                               {"mqtt_broker", "127.0.0.1:" + std::to_string(port)},
                               {"mqtt_username", "crew"},
                               {"mqtt_password_file", (root / "password").string()},
                               {"mqtt_topic_prefix", "kv3/boat-" + boat},
                               {"mqtt_interval_seconds", 0.5}});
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

// A bridge killed outright says nothing, and its will says only "online" 0:
// the channels' retained values expire on their own, stale_after plus an
// interval after they were sent, so no late subscriber takes them for live ones.
TEST_F(Mqtt, AKilledBridgesValuesExpireOnTheBroker) {
  Broker broker(port);
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "10", "--quiet", "--no-external"});
  const std::filesystem::path data = std::filesystem::temp_directory_path() / ("kv3-mqtt-expiry-" + std::to_string(port));
  write_bridge_config(data, {{"expedition_port", std::to_string(sim.port())},
                             {"api_ip", "127.0.0.1"},
                             {"api_port", std::to_string(test::unused_port())},
                             {"stale_after_seconds", 1},
                             {"mqtt_broker", "127.0.0.1:" + std::to_string(port)},
                             {"mqtt_topic_prefix", "kv3/boat"},
                             {"mqtt_interval_seconds", 1}});
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines"}, {{"PROGRAMDATA", data.string()}});
  ASSERT_TRUE(bridge.read_stdout_until("MQTT: publishing to", kDeadline)) << bridge.all_stdout();
  // The broker keeps them while the bridge runs: a subscriber that comes
  // after the first batch gets BSP's from the broker's store.
  bool kept = false;
  for (const auto end = std::chrono::steady_clock::now() + kDeadline; !kept && std::chrono::steady_clock::now() < end;) {
    Subscriber late(port);
    ASSERT_TRUE(late.settled());
    const auto bsp = late.on("kv3/boat/channels/BSP");
    kept = !bsp.empty() && bsp.front().retained && !bsp.front().payload.empty();
    if (!kept) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(kept) << "no retained BSP while the bridge runs";
  bridge.end_with(SIGKILL);
  std::vector<std::string> left;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  do {
    Subscriber late(port);
    ASSERT_TRUE(late.settled());
    left = late.holding_values("kv3/boat/channels/");
    if (left.empty()) {
      EXPECT_EQ(late.on("kv3/boat/online").size(), 1u);
      EXPECT_EQ(late.on("kv3/boat/online").back().payload, "0");
      break;
    }
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(left, std::vector<std::string>{});
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

// How many times text is in the bridge's output so far.
std::size_t times_said(std::string_view out, std::string_view text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string_view::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// A real bridge fed by the simulator while its broker freezes for 10 s, then
// dies and comes back on its port: a phone polling /watch throughout gets
// every answer with live values, memory stays flat, publishing resumes.
TEST_F(Mqtt, ABrokerThatFreezesOrDiesNeverCostsTheWatch) {
  std::optional<Broker> broker(std::in_place, port);
  test::ChildProcess sim(KV3_SIM_PATH, {"--port", "0", "--rate", "10", "--quiet", "--no-external"});
  const std::uint16_t api_port = test::unused_port();
  const std::filesystem::path data = std::filesystem::temp_directory_path() / ("kv3-mqtt-watch-" + std::to_string(port));
  write_bridge_config(data, {{"expedition_port", std::to_string(sim.port())},
                             {"api_ip", "127.0.0.1"},
                             {"api_port", std::to_string(api_port)},
                             {"mqtt_broker", "127.0.0.1:" + std::to_string(port)},
                             {"mqtt_topic_prefix", "kv3/boat"},
                             {"mqtt_interval_seconds", 0.1}});
  test::ChildProcess bridge(KV3_BRIDGED_PATH, {"--no-feed-lines"}, {{"PROGRAMDATA", data.string()}});
  const std::string publishing = "MQTT: publishing to 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(bridge.read_stdout_until(publishing, kDeadline));
  {
    Subscriber subscriber(port);
    ASSERT_TRUE(subscriber.wait_for("kv3/boat/channels/BSP", [](const auto& m) { return !m.payload.empty(); }));
  }

  // The phone: one poll every 100 ms on a kept connection, each checked: an
  // answer, from a connected bridge, with BSP live in it.
  struct Polls {
    std::mutex lock;
    int answered = 0;
    std::vector<std::string> failures;
    std::string bsp;      // the last BSP shown
    int bsp_changes = 0;  // how often it changed: the simulator's BSP moves
  } polls;
  std::atomic<bool> polling{true};
  std::thread phone([&] {
    support::HttpClient client("127.0.0.1", api_port);
    client.set_keep_alive(true);
    while (polling) {
      const auto answer = client.get("/watch");
      std::lock_guard lock(polls.lock);
      const json body = answer && answer->status == 200 ? json::parse(answer->body, nullptr, false) : json();
      if (!body.is_object() || body.value("connected", false) != true || !body["channels"].contains("BSP")) {
        polls.failures.push_back(!answer ? answer.error_text()
                                         : std::to_string(answer->status) + " " + answer->body.substr(0, 200));
      } else {
        ++polls.answered;
        const std::string bsp = body["channels"]["BSP"]["value"];
        if (bsp != polls.bsp) ++polls.bsp_changes;
        polls.bsp = bsp;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto bsp_changes = [&] {
    std::lock_guard lock(polls.lock);
    return polls.bsp_changes;
  };
  const auto bsp_advances = [&] {  // the watch shows a new value, not a frozen one
    const int before = bsp_changes();
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (bsp_changes() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return bsp_changes() > before;
  };

  // Frozen for 10 s: the broker reads nothing, the bridge keeps serving and
  // holds no more than it did.
  std::this_thread::sleep_for(2s);
  const long before_kb = bridge.resident_kb();
  broker->pause();
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(bsp_advances()) << "the watch froze with the broker";
  const long frozen_kb = bridge.resident_kb();
  broker->resume();
  ASSERT_GT(before_kb, 0);
  if (kResidentMemoryTells) {
    EXPECT_LT(frozen_kb - before_kb, 4 * 1024) << before_kb << " kB before, " << frozen_kb << " kB after 10 s";
  }

  // Killed outright and started again on its port: publishing resumes by itself.
  broker->kill();
  broker.reset();
  ASSERT_TRUE(bridge.read_stdout_until("MQTT: lost the broker 127.0.0.1:" + std::to_string(port), kDeadline))
      << bridge.all_stdout();
  EXPECT_TRUE(bsp_advances()) << "the watch froze without a broker";
  broker.emplace(port);
  Subscriber after(port);  // the new broker holds nothing: what comes was published anew
  EXPECT_TRUE(after.wait_for("kv3/boat/channels/BSP", [](const auto& m) { return !m.payload.empty(); }));
  EXPECT_TRUE(bridge.read_stdout_until([&](std::string_view out) { return times_said(out, publishing) >= 2; },
                                       kDeadline))
      << bridge.all_stdout();

  polling = false;
  phone.join();
  std::lock_guard lock(polls.lock);
  EXPECT_TRUE(polls.failures.empty()) << ::testing::PrintToString(polls.failures);
  EXPECT_GT(polls.answered, 100);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

}  // namespace
}  // namespace kv3
