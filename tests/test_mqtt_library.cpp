// libmosquitto as the build links it (Debian's shared library on Linux, the
// static one with OpenSSL made by scripts/build-windows-deps for Windows),
// against a real mosquitto broker: retained messages, TLS (pre-shared key, so
// no certificate is needed), its own network thread, and a will message; and
// the publisher's certificate check over TLS, with the system's trusted roots
// (OpenSSL's on Linux, the ROOT store on Windows), and its trying every
// address family of the broker's name.
//
// The broker: KV3_MQTT_BROKER, KV3_MQTT_PSK_BROKER, KV3_MQTT_TLS_BROKER and
// KV3_MQTT_TLS_OTHER_BROKER (host:port) name one that is already running, as
// scripts/test-windows starts on the Linux side for the tests under Wine;
// otherwise the test starts Debian's mosquitto itself on free loopback ports.
// Without either it is skipped, but under CI=true it fails. The certificate
// listeners serve tests/data/tls: localhost.pem (for localhost and 127.0.0.1)
// and other.pem (for other.example), both issued by ca.pem. The broker's
// listeners on ::1 come from KV3_MQTT_V6_BROKER and KV3_MQTT_TLS_V6_BROKER.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include "kv3_bridge/outputs/mqtt_publisher.hpp"
#include "mqtt_broker.hpp"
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
constexpr int kQos = 1;

// The TLS-PSK identity and key, the same as tests/data/mqtt_psk (the broker's psk_file).
constexpr const char* kPskIdentity = "kv3-test";
constexpr const char* kPskKeyHex = "6b76332d6d7174742d746c732d70736b";

using Address = MqttAddress;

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

// What a publisher says, kept for the test to wait on.
class Said {
 public:
  MqttPublisher::Report report() {
    return [this](std::string_view line) {
      std::lock_guard guard(_lock);
      _lines.emplace_back(line);
      _changed.notify_all();
    };
  }
  // The lines once there is one, or within the time what there is.
  std::vector<std::string> first(std::chrono::milliseconds within) {
    std::unique_lock guard(_lock);
    _changed.wait_for(guard, within, [&] { return !_lines.empty(); });
    return _lines;
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(_lock);
    return _lines;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::string> _lines;
};

// The publisher published BSP to the subscriber, or else is retrying.
void expect_published_or_retrying(Client& subscriber, const MqttPublisher& publisher, const std::string& prefix,
                                  bool published) {
  if (published) {
    const auto bsp = subscriber.message(prefix + "/channels/BSP");
    ASSERT_TRUE(bsp.has_value());
    EXPECT_NE(bsp->payload.find("\"value\":6.5"), std::string::npos) << bsp->payload;
  } else {
    EXPECT_EQ(publisher.state(), MqttLinkState::retrying);
  }
}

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
  MqttBroker _broker{KV3_MOSQUITTO_PATH, KV3_TEST_DATA_DIR};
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

// The test's certificate authority becomes one the system trusts: OpenSSL's
// default file on Linux (SSL_CERT_FILE), the machine's ROOT store under Wine.
// False with the reason where that cannot be done without asking anyone.
bool trust_test_authority(std::string& why) {
  const std::filesystem::path ca = KV3_TEST_DATA_DIR "/tls/ca.pem";
#ifdef _WIN32
  if (!running_under_wine()) {
    why = "adding a root certificate to a real Windows store asks the user";
    return false;
  }
  BIO* file = BIO_new_file(ca.string().c_str(), "r");
  X509* cert = file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(file);
  unsigned char* der = nullptr;
  const int size = cert ? i2d_X509(cert, &der) : -1;
  X509_free(cert);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  const bool added = size > 0 && root &&
                     CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, static_cast<DWORD>(size),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  if (root) CertCloseStore(root, 0);
  OPENSSL_free(der);
  if (!added) why = "the test's authority could not be added to the ROOT store: " + std::to_string(GetLastError());
  return added;
#else
  set_env("SSL_CERT_FILE", ca);
  why.clear();
  return true;
#endif
}

// The publisher over TLS publishes only to a broker whose certificate chains
// to a root the system trusts and names the host it was told: here the
// broker's address itself, 127.0.0.1, which localhost.pem names and other.pem
// does not (a name would depend on what /etc/hosts makes of it).
TEST_F(MqttLibrary, ThePublisherChecksTheBrokersCertificateAgainstTheSystemsRoots) {
  struct Case {
    const char* what;
    bool trusted;     // the test's authority is trusted by then
    bool other_name;  // the broker's certificate is for other.example
    std::string said;  // after "MQTT: broker mqtts://127.0.0.1:PORT " or "MQTT: "
  };
  const Case cases[] = {
      // Before the authority is trusted (once trusted, it stays so in Wine's store).
      {"an issuer the system does not trust", false, false,
       "failed the certificate check (unable to get local issuer certificate), retrying"},
      {"a trusted certificate for another name", true, true,
       "failed the certificate check (IP address mismatch), retrying"},
      {"a trusted certificate for the broker's name", true, false, "publishing to"},
  };
  const std::optional<std::filesystem::path> cert_file =
      env("SSL_CERT_FILE") ? std::optional<std::filesystem::path>(*env("SSL_CERT_FILE")) : std::nullopt;
#ifndef _WIN32
  set_env("SSL_CERT_FILE", std::nullopt);  // the system's own roots, which know nothing of the test's
#endif
  bool trusted = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trusted && !trusted) {
      std::string why;
      if (!trust_test_authority(why)) GTEST_SKIP() << why;
      trusted = true;
    }
#ifdef _WIN32
    if (!c.trusted && running_under_wine()) continue;  // a former run's authority may be in the prefix's store
#endif
    const Address& broker = c.other_name ? _broker.tls_other() : _broker.tls();
    auto catalogue = std::make_shared<ChannelCatalogue>();
    auto store = std::make_shared<ExpeditionDataStore>(catalogue);
    store->update_channel("BSP", 6.5, std::nullopt);
    MqttPublisherOptions options;
    options.host = broker.host;
    options.port = broker.port;
    options.tls = true;
    options.topic_prefix = _topic + "/boat";
    options.interval_seconds = 0.1;
    Client subscriber("kv3-tls-sub-" + _token, Client::Loop::own_thread);
    ASSERT_TRUE(subscriber.connect(_broker.plain()));
    ASSERT_TRUE(subscriber.subscribe(options.topic_prefix + "/#"));
    Said said;
    MqttPublisher publisher(store, options, said.report());
    const std::string where = "mqtts://" + broker.host + ":" + std::to_string(broker.port);
    const std::string expected = c.said == "publishing to" ? "MQTT: publishing to " + where
                                                           : "MQTT: broker " + where + " " + c.said;
    EXPECT_EQ(said.first(kDeadline), std::vector<std::string>{expected});
    expect_published_or_retrying(subscriber, publisher, options.topic_prefix, c.said == "publishing to");
    publisher.stop();
    // A shared broker keeps what is retained: leave nothing behind.
    EXPECT_TRUE(subscriber.publish(options.topic_prefix + "/channels/BSP", "", true));
    EXPECT_TRUE(subscriber.publish(options.topic_prefix + "/online", "", true));
    EXPECT_TRUE(subscriber.publish(options.topic_prefix + "/status", "", true));
  }
#ifndef _WIN32
  set_env("SSL_CERT_FILE", cert_file);
#endif
}

// A broker's name that resolves to several addresses is looked for on each
// address family in turn, in the system's order, before the attempt counts as
// failed: the publisher reaches a broker that listens only on the loopback
// address of the family "localhost" gives last (where it gives one family
// only, that one), says nothing of the addresses that refused it, and checks
// the certificate against the name. Where no address answers, that is said.
TEST_F(MqttLibrary, ThePublisherTriesEveryAddressFamilyOfTheBrokersName) {
  const std::vector<std::string> order = localhost_addresses();
  ASSERT_FALSE(order.empty()) << "localhost resolves to nothing";
  const auto is_v6 = [](const std::string& address) { return address.find(':') != std::string::npos; };
  // The family whose first address comes last; the addresses of the others are tried before it.
  bool last_v6 = is_v6(order.front());
  for (const std::string& address : order)
    if (is_v6(address) != is_v6(order.front())) last_v6 = is_v6(address);
  std::vector<std::string> earlier;
  for (const std::string& address : order)
    if (is_v6(address) != last_v6) earlier.push_back(address);
  const Address& plain = last_v6 ? _broker.plain_v6() : _broker.plain();
  const Address& tls = last_v6 ? _broker.tls_v6() : _broker.tls();
  if (plain.host.empty() || tls.host.empty())
    GTEST_SKIP() << "localhost resolves to ::1 last, and the broker has no listener there";

  struct Case {
    const char* what;
    bool tls;
    int port;
    bool broker;  // a broker listens on the port (of the last family only)
  };
  const Case cases[] = {
      {"a broker on the last address", false, plain.port, true},
      {"a broker on the last address, over TLS", true, tls.port, true},
      {"no broker on any address", false, unused_loopback_port(), false},
  };
#ifndef _WIN32
  // The test's authority is trusted for the TLS case; what was there before, whatever ends the test.
  struct Restored {
    std::optional<std::filesystem::path> cert_file;
    ~Restored() { set_env("SSL_CERT_FILE", cert_file); }
  } restored{env("SSL_CERT_FILE") ? std::optional<std::filesystem::path>(*env("SSL_CERT_FILE")) : std::nullopt};
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& address : earlier)
      ASSERT_FALSE(listening(address, static_cast<std::uint16_t>(c.port))) << address << " answers on " << c.port;
    if (c.tls) {
      std::string why;
      if (!trust_test_authority(why)) GTEST_SKIP() << why;
    }
    auto catalogue = std::make_shared<ChannelCatalogue>();
    auto store = std::make_shared<ExpeditionDataStore>(catalogue);
    store->update_channel("BSP", 6.5, std::nullopt);
    MqttPublisherOptions options;
    options.host = "localhost";
    options.port = c.port;
    options.tls = c.tls;
    options.topic_prefix = _topic + "/name";
    options.interval_seconds = 0.1;
    Client subscriber("kv3-name-sub-" + _token, Client::Loop::own_thread);
    ASSERT_TRUE(subscriber.connect(_broker.plain()));
    ASSERT_TRUE(subscriber.subscribe(options.topic_prefix + "/#"));
    Said said;
    MqttPublisher publisher(store, options, said.report());
    const std::string where = (c.tls ? "mqtts://localhost:" : "localhost:") + std::to_string(c.port);
    const std::string expected =
        c.broker ? "MQTT: publishing to " + where : "MQTT: broker " + where + " not reachable, retrying";
    EXPECT_EQ(said.first(kDeadline), std::vector<std::string>{expected});
    expect_published_or_retrying(subscriber, publisher, options.topic_prefix, c.broker);
    publisher.stop();
    EXPECT_EQ(said.lines(), (std::vector<std::string>{expected, (c.broker ? "MQTT: stopped publishing to "
                                                                          : "MQTT: stopped trying to connect to ") +
                                                                     where}));
    // A shared broker keeps what is retained: leave nothing behind.
    EXPECT_TRUE(subscriber.publish(options.topic_prefix + "/channels/BSP", "", true));
    EXPECT_TRUE(subscriber.publish(options.topic_prefix + "/online", "", true));
    EXPECT_TRUE(subscriber.publish(options.topic_prefix + "/status", "", true));
  }
}

}  // namespace
}  // namespace kv3::test
