// libmosquitto as the build links it (Debian's shared library on Linux, the
// static one with OpenSSL made by scripts/build-windows-deps for Windows),
// against a real mosquitto broker: retained messages, TLS (pre-shared key, so
// no certificate is needed), its own network thread, and a will message.
//
// The broker: KV3_MQTT_BROKER and KV3_MQTT_PSK_BROKER (host:port) name one that
// is already running, as scripts/test-windows starts on the Linux side for the
// tests under Wine; otherwise the test starts Debian's mosquitto itself on free
// loopback ports. Without either it is skipped, but under CI=true it fails.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "child_process.hpp"
#include "net_support.hpp"
#include "test_support.hpp"

namespace kv3::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A broker on this machine answers in milliseconds; this leaves room for a
// loaded machine, the sanitizer builds and Wine.
constexpr auto kDeadline = 30s;
// Longer than any test: no PINGREQ is needed while one runs.
constexpr int kKeepAliveSeconds = 60;
// One pass of the external loop before the condition is looked at again.
constexpr int kLoopPassMs = 50;
// Another program may take a port between unused_port() and the broker's bind.
constexpr int kBrokerStartAttempts = 5;
// How often the broker's log is looked at while it starts.
constexpr auto kLogPoll = 20ms;
constexpr int kQos = 1;

// The TLS-PSK identity and key, the same as tests/data/mqtt_psk (the broker's psk_file).
constexpr const char* kPskIdentity = "kv3-test";
constexpr const char* kPskKeyHex = "6b76332d6d7174742d746c732d70736b";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct Address {
  std::string host;
  int port = 0;
};

Address parse_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("not host:port: " + text);
  return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

// The broker is only started here on Linux.
std::string user_name() {
#ifdef _WIN32
  return {};
#else
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "root";
#endif
}

// Topics and client ids of their own: the broker under Wine serves every test at once.
std::string unique_token() {
  std::random_device rd;
  return std::to_string(rd()) + "-" + std::to_string(rd());
}

// The broker the tests talk to: one already running, or one started here.
class Broker {
 public:
  // A plain and a TLS-PSK address, or why() there is none.
  Broker() {
    if (const auto plain = env("KV3_MQTT_BROKER")) {
      const auto psk = env("KV3_MQTT_PSK_BROKER");
      if (!psk) {
        _why = "KV3_MQTT_BROKER is set without KV3_MQTT_PSK_BROKER";
        return;
      }
      _plain = parse_address(*plain);
      _psk = parse_address(*psk);
      return;
    }
    const std::string program = KV3_MOSQUITTO_PATH;
    if (program.empty() || !std::filesystem::exists(program)) {
      _why = "no mosquitto broker: neither KV3_MQTT_BROKER nor a mosquitto program (scripts/install-deps test)";
      return;
    }
    bool port_taken = true;
    for (int attempt = 0; attempt < kBrokerStartAttempts && port_taken; ++attempt) port_taken = start(program);
  }

  bool available() const { return _why.empty(); }
  const std::string& why() const { return _why; }
  const Address& plain() const { return _plain; }
  const Address& psk() const { return _psk; }

 private:
  // False once started, or failed for good (why() says); true when a port was
  // taken: worth another try.
  bool start(const std::string& program) {
    const std::uint16_t plain = unused_port();
    std::uint16_t psk = unused_port();
    while (psk == plain) psk = unused_port();
    const std::filesystem::path config = _dir.path() / "mosquitto.conf", log = _dir.path() / "mosquitto.log";
    std::filesystem::remove(log);
    // The log goes to a file, which mosquitto flushes line by line (its stdout
    // is a pipe here, buffered until it ends).
    // As root it would run as the user "mosquitto", who may not write here.
    write_file(config, "user " + user_name() + "\nper_listener_settings false\nallow_anonymous true\npersistence false\n"
                       "log_dest file " + log.string() + "\n"
                       "listener " + std::to_string(plain) + " 127.0.0.1\n"
                       "listener " + std::to_string(psk) + " 127.0.0.1\n"
                       "psk_hint kv3\npsk_file " KV3_TEST_DATA_DIR "/mqtt_psk\n");
    auto process = std::make_unique<ChildProcess>(program, std::vector<std::string>{"-c", config.string()});
    // "running" once every listener is bound; a port taken is an "Error:" and its end.
    const auto deadline = Clock::now() + kDeadline;
    std::string text;
    while (Clock::now() < deadline && text.find(" running") == std::string::npos &&
           text.find("Error") == std::string::npos) {
      std::this_thread::sleep_for(kLogPoll);
      text = std::filesystem::exists(log) ? read_file_text(log) : std::string();
    }
    if (text.find(" running") == std::string::npos) {
      _why = "mosquitto did not start: " + text + process->all_stderr();
      return text.find("Address already in use") != std::string::npos;
    }
    _why.clear();
    _process = std::move(process);
    _plain = {"127.0.0.1", plain};
    _psk = {"127.0.0.1", psk};
    return false;
  }

  TempDir _dir;
  std::unique_ptr<ChildProcess> _process;
  std::string _why;
  Address _plain, _psk;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// One libmosquitto client. Threaded: on the library's own network thread
// (mosquitto_loop_start); otherwise run by the test's calls to mosquitto_loop.
class Client {
 public:
  enum class Loop { own_thread, external };

  Client(const std::string& id, Loop loop) : _loop(loop), _mosq(mosquitto_new(id.c_str(), true, this)) {
    if (_mosq == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(_mosq, [](mosquitto*, void* self, int rc) {
      static_cast<Client*>(self)->update([&](Client& c) { c._connack = rc; });
    });
    mosquitto_subscribe_callback_set(_mosq, [](mosquitto*, void* self, int mid, int, const int*) {
      static_cast<Client*>(self)->update([&](Client& c) { c._acked.insert(mid); });
    });
    mosquitto_publish_callback_set(_mosq, [](mosquitto*, void* self, int mid) {
      static_cast<Client*>(self)->update([&](Client& c) { c._acked.insert(mid); });
    });
    mosquitto_message_callback_set(_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      Message message{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
                      m->retain};
      static_cast<Client*>(self)->update([&](Client& c) { c._messages.push_back(std::move(message)); });
    });
  }

  // Threaded: an orderly DISCONNECT, then the thread is joined. External: the
  // socket is closed with no DISCONNECT, as when the program dies.
  ~Client() {
    if (_started) {
      mosquitto_disconnect(_mosq);
      mosquitto_loop_stop(_mosq, false);
    }
    mosquitto_destroy(_mosq);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mosquitto* get() { return _mosq; }

  // Connected and CONNACK'ed; the broker's refusal or the library's error otherwise.
  ::testing::AssertionResult connect(const Address& to) {
    int rc = MOSQ_ERR_SUCCESS;
    if (_loop == Loop::own_thread) {
      rc = mosquitto_connect_async(_mosq, to.host.c_str(), to.port, kKeepAliveSeconds);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(_mosq);
      _started = rc == MOSQ_ERR_SUCCESS;
    } else {
      rc = mosquitto_connect(_mosq, to.host.c_str(), to.port, kKeepAliveSeconds);
    }
    if (rc != MOSQ_ERR_SUCCESS) return ::testing::AssertionFailure() << "connect: " << mosquitto_strerror(rc);
    if (!wait([](const Client& c) { return c._connack.has_value(); }))
      return ::testing::AssertionFailure() << "no CONNACK from " << to.host << ":" << to.port;
    if (*_connack != 0) return ::testing::AssertionFailure() << "refused: " << mosquitto_connack_string(*_connack);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult subscribe(const std::string& topic) {
    int mid = 0;
    const int rc = mosquitto_subscribe(_mosq, &mid, topic.c_str(), kQos);
    if (rc != MOSQ_ERR_SUCCESS) return ::testing::AssertionFailure() << "subscribe: " << mosquitto_strerror(rc);
    return acked(mid, "SUBACK");
  }

  // Published at QoS 1 and PUBACK'ed.
  ::testing::AssertionResult publish(const std::string& topic, std::string_view payload, bool retain) {
    int mid = 0;
    const int rc = mosquitto_publish(_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos,
                                     retain);
    if (rc != MOSQ_ERR_SUCCESS) return ::testing::AssertionFailure() << "publish: " << mosquitto_strerror(rc);
    return acked(mid, "PUBACK");
  }

  // The first message on `topic` (with that payload, when given), once it has come.
  std::optional<Message> message(const std::string& topic, std::optional<std::string_view> payload = std::nullopt) {
    std::optional<Message> found;
    wait([&](const Client& c) {
      for (const Message& m : c._messages)
        if (!found && m.topic == topic && (!payload || m.payload == *payload)) found = m;
      return found.has_value();
    });
    return found;
  }

 private:
  void update(const std::function<void(Client&)>& change) {
    {
      const std::lock_guard lock(_mutex);
      change(*this);
    }
    _changed.notify_all();
  }

  ::testing::AssertionResult acked(int mid, const char* what) {
    if (wait([mid](const Client& c) { return c._acked.count(mid) > 0; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << what;
  }

  // Until `done` holds (under the lock) or the deadline has passed.
  bool wait(const std::function<bool(const Client&)>& done) {
    const auto deadline = Clock::now() + kDeadline;
    std::unique_lock lock(_mutex);
    if (_loop == Loop::own_thread) return _changed.wait_until(lock, deadline, [&] { return done(*this); });
    while (!done(*this)) {
      if (Clock::now() >= deadline) return false;
      lock.unlock();
      const int rc = mosquitto_loop(_mosq, kLoopPassMs, 1);
      lock.lock();
      if (rc != MOSQ_ERR_SUCCESS) return done(*this);
    }
    return true;
  }

  const Loop _loop;
  mosquitto* const _mosq;
  bool _started = false;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<int> _connack;
  std::set<int> _acked;
  std::vector<Message> _messages;
};

class MqttLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    mosquitto_lib_init();
    if (_broker.available()) return;
    const auto ci = env("CI");
    if (ci && *ci == "true") FAIL() << _broker.why();
    GTEST_SKIP() << _broker.why();
  }
  void TearDown() override { mosquitto_lib_cleanup(); }

  const std::string _token = unique_token();
  const std::string _topic = "kv3-test/" + _token;
  Broker _broker;
};

// A retained message published over plain TCP reaches a client that subscribes
// only afterwards, over TLS, with the retain flag and every byte intact.
TEST_F(MqttLibrary, RetainedMessageReachesALaterSubscriberOverTls) {
  const std::string topic = _topic + "/retained";
  const std::string payload("12.5 kn \xc2\xb0\n\0end", 16);  // UTF-8, a line end and a zero byte
  {
    Client publisher("kv3-pub-" + _token, Client::Loop::own_thread);
    ASSERT_TRUE(publisher.connect(_broker.plain()));
    ASSERT_TRUE(publisher.publish(topic, payload, true));
  }

  Client subscriber("kv3-sub-" + _token, Client::Loop::own_thread);
  ASSERT_EQ(mosquitto_tls_psk_set(subscriber.get(), kPskKeyHex, kPskIdentity, nullptr), MOSQ_ERR_SUCCESS)
      << "libmosquitto built without TLS";
  ASSERT_TRUE(subscriber.connect(_broker.psk()));
  ASSERT_TRUE(subscriber.subscribe(topic));
  const std::optional<Message> got = subscriber.message(topic);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, payload);
  EXPECT_TRUE(got->retain);

  // A shared broker keeps what is retained: leave nothing behind.
  EXPECT_TRUE(subscriber.publish(topic, "", true));
}

// A client that vanishes without a DISCONNECT (its socket simply closed) has
// its will message delivered by the broker to another client.
TEST_F(MqttLibrary, WillReachesAnotherClientWhenTheSocketDrops) {
  const std::string topic = _topic + "/status";
  Client watcher("kv3-watch-" + _token, Client::Loop::own_thread);
  ASSERT_TRUE(watcher.connect(_broker.plain()));
  ASSERT_TRUE(watcher.subscribe(topic));

  {
    Client doomed("kv3-doomed-" + _token, Client::Loop::external);
    const std::string will = "offline";
    ASSERT_EQ(mosquitto_will_set(doomed.get(), topic.c_str(), static_cast<int>(will.size()), will.data(), kQos, false),
              MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(doomed.connect(_broker.plain()));
    ASSERT_TRUE(doomed.publish(topic, "online", false));
    ASSERT_TRUE(watcher.message(topic, "online").has_value());
  }  // destroyed without mosquitto_disconnect: the socket is closed, no DISCONNECT sent

  const std::optional<Message> will = watcher.message(topic, "offline");
  ASSERT_TRUE(will.has_value()) << "no will message";
  EXPECT_FALSE(will->retain);
}

}  // namespace
}  // namespace kv3::test
