#include "kv3_bridge/outputs/mqtt_publisher.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/log_line.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/platform/trust_store.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A first connection that has not come in this long is reported as not reachable.
constexpr auto kConnectGrace = std::chrono::seconds(3);
// A clean stop waits this long for "online" "0" to reach the broker.
constexpr auto kGoodbyeWait = std::chrono::seconds(2);
// The shortest interval taken: a tenth of a second is already ten times the feed's usual rate.
constexpr double kMinInterval = 0.1;
constexpr double kMaxInterval = 60.0;

// Binding the socket to one of these before connecting keeps libmosquitto to
// that family: a socket of the other family cannot take the address, and
// libmosquitto skips what it cannot bind.
constexpr const char* kAnyV4 = "0.0.0.0";
constexpr const char* kAnyV6 = "::";

// The broker's name looked up on a thread of its own, so that a slow name
// server never holds up a stop. Shared with that thread, which may outlive
// the publisher; the publisher has at most one going at a time.
struct Lookup {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;  // the publisher stops: no one waits any more
  // One bind address per family the name resolves to, in the system's order of preference.
  std::vector<const char*> families;
};

// As libmosquitto looks the name up itself (any family, stream sockets, no
// other flags), so that the families come in the order of the addresses it
// will try.
std::vector<const char*> resolve_families(const std::string& host, int port) {
  namespace ip = boost::asio::ip;
  std::vector<const char*> out;
  boost::asio::io_context io;
  ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ip::tcp::resolver::numeric_service, ec);
  if (ec) return out;
  for (const auto& entry : results) {
    const char* any = entry.endpoint().address().is_v6() ? kAnyV6 : kAnyV4;
    if (std::find(out.begin(), out.end(), any) == out.end()) out.push_back(any);
  }
  return out;
}

std::shared_ptr<Lookup> start_lookup(const std::string& host, int port) {
  auto lookup = std::make_shared<Lookup>();
  boost::system::error_code ec;
  const boost::asio::ip::address numeric = boost::asio::ip::make_address(host, ec);
  if (!ec) {  // no name to look up
    lookup->families = {numeric.is_v6() ? kAnyV6 : kAnyV4};
    lookup->done = true;
    return lookup;
  }
  const auto run = [lookup, host, port] {
    std::vector<const char*> families = resolve_families(host, port);
    {
      std::lock_guard guard(lookup->lock);
      lookup->families = std::move(families);
      lookup->done = true;
    }
    lookup->changed.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: looked up here, as libmosquitto would
  }
  return lookup;
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string record_json(const ChannelData& rec) {
  ordered_json j{{"value", rec.value},
                 {"display_value", rec.display_value},
                 {"color", rec.color},
                 {"last_update", rec.last_update}};
  return json_text(j);
}

// A name from the feed inside a console line: one line, whatever it holds.
std::string escaped_line(std::string_view text) {
  std::string out;
  append_escaped(out, text, LineFeeds::escape);
  return out;
}

}  // namespace

std::optional<MqttPublisherOptions> mqtt_publisher_options(const AppSettings& settings, std::string& problem) {
  problem.clear();
  const std::optional<MqttBroker> broker = parse_mqtt_broker(settings.mqtt_broker, problem);
  if (!broker) return std::nullopt;  // off, or the problem says why
  MqttPublisherOptions options;
  options.host = broker->host;
  options.port = broker->port;
  options.tls = broker->tls;
  options.username = settings.mqtt_username;
  options.topic_prefix = effective_topic_prefix(settings);
  options.interval_seconds = settings.mqtt_interval_seconds;
  if (const std::filesystem::path file = mqtt_password_path(settings); !file.empty()) {
    std::string error;
    options.password = read_mqtt_password(file, error);
    if (!options.password) {
      problem = "MQTT not started: " + error;
      return std::nullopt;
    }
  }
  return options;
}

std::string mqtt_broker_text(const MqttPublisherOptions& options) {
  const bool v6 = options.host.find(':') != std::string::npos;
  return (options.tls ? "mqtts://" : "") + (v6 ? "[" + options.host + "]" : options.host) + ":" +
         std::to_string(options.port);
}

std::string mqtt_topic_name(std::string_view name, bool& changed) {
  changed = false;
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const std::size_t valid = valid_utf8_prefix(name);
    for (const char c : name.substr(0, valid)) {
      if (c == '+' || c == '#' || c == '/' || c == '\0') {
        out += '_';
        changed = true;
      } else {
        out += c;
      }
    }
    name.remove_prefix(valid);
    if (!name.empty()) {  // one byte that starts no valid sequence
      out += '_';
      changed = true;
      name.remove_prefix(1);
    }
  }
  return out;
}

struct MqttPublisher::Impl {
  std::shared_ptr<ExpeditionDataStore> store;
  MqttPublisherOptions options;
  Report report;
  StateChanged on_state;
  std::string broker_text;
  std::chrono::duration<double> interval{1.0};
  mosquitto* mosq = nullptr;
  std::thread ticker;
  std::thread network;

  mutable std::mutex lock;  // guards what both threads touch, below
  std::condition_variable wake;
  bool stopping = false;  // the ticker ends
  bool closing = false;   // then the network thread, once the goodbye is out
  bool stopped = false;
  bool connected = false;
  bool refresh = false;   // connected anew: everything is published again
  int in_flight = 0;      // published, not yet written to the broker
  bool ever_connected = false;
  bool answered = false;     // this attempt reached the broker, which accepted or refused it
  bool more_to_try = false;  // this attempt failing, another address family follows in the same round
  std::shared_ptr<Lookup> lookup;  // the broker's name being looked up, when it is
  // When the last attempt of the round began (at first, the start): the grace runs from there.
  Clock::time_point last_try_since = Clock::now();
  MqttLinkState state = MqttLinkState::off;  // as last reported
  std::string tls_problem;           // why this attempt's certificate check failed
  std::string reported_tls_problem;  // the one said last: said again only when it changes

  // The ticker's own.
  // What was sent of each record: a value stored again at the same time is a change too.
  struct Sent {
    double value = 0;
    double last_update = 0;
    std::string display_value;
    std::string color;
    bool operator==(const ChannelData& rec) const {
      return std::memcmp(&value, &rec.value, sizeof value) == 0 && last_update == rec.last_update &&
             display_value == rec.display_value && color == rec.color;
    }
  };
  std::unordered_map<std::string, Sent> published;
  std::unordered_map<std::string, std::string> topics;
  std::size_t reported_names = 0;
  std::optional<LiveStamp> stamp;
  std::string last_status;

  // The TLS context: the system's roots, the broker's name checked against its
  // certificate (a wrong one is refused, not published to). libmosquitto
  // takes it as it is and keeps its own reference.
  bool set_up_tls() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    std::string problem;
    if (!platform::add_system_root_certificates(ctx, problem) && report)
      report("MQTT: " + problem + ": the broker's certificate cannot be checked");
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str()) != 1)
      X509_VERIFY_PARAM_set1_host(param, options.host.c_str(), options.host.size());
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Impl::on_certificate);
    const bool taken = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) == MOSQ_ERR_SUCCESS &&
                       mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx) == MOSQ_ERR_SUCCESS;
    SSL_CTX_free(ctx);
    return taken;
  }

  // OpenSSL's verdict on each certificate of the broker's chain: the first
  // failure's reason is kept for the console line.
  static int on_certificate(int ok, X509_STORE_CTX* chain) {
    if (ok) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* impl = ssl ? static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    if (impl) {
      std::lock_guard guard(impl->lock);
      if (impl->tls_problem.empty())
        impl->tls_problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(chain));
    }
    return ok;
  }

  // A failed attempt, said once per state and once per certificate problem.
  // Called with lock held.
  void attempt_failed(bool was_connected) {
    if (!tls_problem.empty()) {
      const std::string line = "MQTT: broker " + broker_text + " failed the certificate check (" + tls_problem +
                               "), retrying";
      if (state != MqttLinkState::retrying) {
        set_state(MqttLinkState::retrying, line);
      } else if (tls_problem != reported_tls_problem && report) {
        report(line);
      }
      reported_tls_problem = std::exchange(tls_problem, {});
      return;
    }
    set_state(MqttLinkState::retrying, was_connected ? "MQTT: lost the broker " + broker_text + ", retrying"
                                                     : "MQTT: broker " + broker_text + " not reachable, retrying");
  }

  // Called with lock held.
  void set_state(MqttLinkState next, std::string_view line) {
    if (next == state) return;
    state = next;
    if (report) report(line);
    if (on_state) on_state(next);
  }

  std::string topic(std::string_view tail) const { return options.topic_prefix + "/" + std::string(tail); }

  // True when handed to the library; counted until it is written.
  bool publish(const std::string& topic, std::string_view payload, int qos) {
    {
      std::lock_guard guard(lock);
      ++in_flight;
    }
    const int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, true);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    std::lock_guard guard(lock);
    --in_flight;
    return false;
  }

  const std::string* channel_topic(const std::string& name) {
    if (const auto it = topics.find(name); it != topics.end()) return it->second.empty() ? nullptr : &it->second;
    bool changed = false;
    std::string t = topic("channels/" + mqtt_topic_name(name, changed));
    if (t.size() > kMaxTopicBytes) {
      if (report && reported_names < kMaxReportedNames) {
        ++reported_names;
        report("MQTT: channel \"" + escaped_line(name.substr(0, 64)) + "...\" not published: its topic would be over " +
               std::to_string(kMaxTopicBytes) + " bytes");
      }
      t.clear();
    } else if (changed && report && reported_names < kMaxReportedNames) {
      ++reported_names;
      report("MQTT: channel \"" + escaped_line(name) + "\" published as \"" + escaped_line(t) + "\"");
    }
    return t.empty() ? nullptr : &topics.emplace(name, std::move(t)).first->second;
  }

  void tick() {
    bool full = false;
    {
      std::lock_guard guard(lock);
      if (!connected) {
        if (state != MqttLinkState::retrying && !more_to_try &&
            (ever_connected || Clock::now() - last_try_since >= kConnectGrace))
          set_state(MqttLinkState::retrying, "MQTT: broker " + broker_text + " not reachable, retrying");
        return;
      }
      // The last batch is still on its way: what changed waits, and only gets newer.
      if (in_flight > 0) return;
      full = std::exchange(refresh, false);
    }
    if (full) stamp.reset();
    std::vector<ChannelData> live;
    if (store->get_live_channels_if_changed(stamp, live)) {
      std::unordered_set<std::string_view> now_live;
      now_live.reserve(live.size());
      for (const ChannelData& rec : live) {
        now_live.insert(rec.name);
        const auto it = published.find(rec.name);
        if (!full && it != published.end() && it->second == rec) continue;
        const std::string* t = channel_topic(rec.name);
        if (!t || !publish(*t, record_json(rec), 0)) continue;
        published.insert_or_assign(rec.name, Sent{rec.value, rec.last_update, rec.display_value, rec.color});
      }
      // Stale or gone: cleared, so that no subscriber takes a frozen value for a live one.
      for (auto it = published.begin(); it != published.end();) {
        if (now_live.contains(it->first)) {
          ++it;
          continue;
        }
        if (const std::string* t = channel_topic(it->first); t && !publish(*t, {}, 0)) {
          ++it;  // tried again at the next look
          continue;
        }
        it = published.erase(it);
      }
    }
    // One snapshot, sent whole; compared without the age, which changes every moment.
    const ordered_json status = status_json(store->get_status());
    ordered_json compared = status;
    compared.erase("seconds_since_update");
    std::string text = json_text(compared);
    if (full || text != last_status) {
      if (publish(topic("status"), json_text(status), 0)) last_status = std::move(text);
    }
  }

  void run() {
    std::unique_lock guard(lock);
    while (!stopping) {
      wake.wait_for(guard, interval);
      if (stopping) break;
      guard.unlock();
      tick();
      guard.lock();
    }
  }

  // The families to try this round; false when the publisher stops meanwhile.
  bool round_families(std::vector<const char*>& families) {
    std::shared_ptr<Lookup> current;
    {
      std::lock_guard guard(lock);
      if (closing) return false;
      if (!lookup) lookup = start_lookup(options.host, options.port);
      current = lookup;
    }
    {
      std::unique_lock guard(current->lock);
      current->changed.wait(guard, [&] { return current->done || current->abandoned; });
      if (!current->done) return false;
      families = current->families;
    }
    std::lock_guard guard(lock);
    lookup.reset();
    return !closing;
  }

  // Our own loop rather than the library's: its thread gives up for good when
  // the very first connection fails, and a broker absent at start is common.
  // libmosquitto tries only the first address whose connect is under way, so
  // a name such as "localhost" that resolves to ::1 first never reaches a
  // broker on 127.0.0.1: each round tries every family the name resolves to,
  // in the system's order, before the round counts as failed.
  void run_network() {
    int delay = kReconnectMinSeconds;
    for (;;) {
      std::vector<const char*> families;
      if (!round_families(families)) return;
      bool answered_in_round = false;  // a broker that answered is not looked for elsewhere
      for (std::size_t i = 0; i < families.size() && !answered_in_round; ++i) {
        {
          std::lock_guard guard(lock);
          if (closing) return;
          answered = false;
          more_to_try = i + 1 < families.size();
          if (!more_to_try) last_try_since = Clock::now();
        }
        const int rc = mosquitto_connect_bind_async(mosq, options.host.c_str(), options.port, kKeepAliveSeconds,
                                                    families[i]);
        if (rc == MOSQ_ERR_SUCCESS) {
          // Until the connection fails or ends; each call waits at most a keep-alive for the socket.
          while (mosquitto_loop(mosq, kKeepAliveSeconds * 1000, 1) == MOSQ_ERR_SUCCESS) {
            std::lock_guard guard(lock);
            if (closing) return;
            if (connected) delay = kReconnectMinSeconds;
            // libmosquitto's TLS handshake takes a refused connect for one still
            // under way, and spins on it until the keep-alive ends it.
            if (!answered && platform::connect_failed(mosquitto_socket(mosq))) break;
          }
        }
        std::lock_guard guard(lock);
        // A handshake that fails the certificate check also reached the broker.
        answered_in_round = answered || !tls_problem.empty();
      }
      std::unique_lock guard(lock);
      more_to_try = false;
      if (connected) {  // ended without the library saying so
        connected = false;
        in_flight = 0;
        set_state(MqttLinkState::retrying, "MQTT: lost the broker " + broker_text + ", retrying");
      } else if (!stopping) {
        attempt_failed(false);  // once for the round, whatever number of addresses it tried
      }
      if (wake.wait_for(guard, std::chrono::seconds(delay), [this] { return closing; })) return;
      delay = std::min(delay * 2, kReconnectMaxSeconds);
    }
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    {
      std::lock_guard guard(impl->lock);
      impl->answered = true;
      if (rc != 0) {  // refused (a login, an access right): said, and tried again as any failure
        impl->set_state(MqttLinkState::retrying, "MQTT: broker " + impl->broker_text + " refused the connection (" +
                                                     mosquitto_connack_string(rc) + "), retrying");
        return;
      }
      impl->connected = true;
      impl->ever_connected = true;
      impl->refresh = true;
      impl->in_flight = 0;
      impl->reported_tls_problem.clear();
      impl->set_state(MqttLinkState::publishing, "MQTT: publishing to " + impl->broker_text);
    }
    impl->publish(impl->topic("online"), "1", 1);
    impl->wake.notify_all();
  }

  static void on_disconnect(mosquitto*, void* self, int) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard guard(impl->lock);
    // Also called for each attempt that fails to connect: that is said once
    // the round has tried every address.
    const bool was_connected = std::exchange(impl->connected, false);
    impl->in_flight = 0;  // what was on its way is lost with the connection
    if (was_connected && !impl->stopping) impl->attempt_failed(true);
    impl->wake.notify_all();
  }

  static void on_publish(mosquitto*, void* self, int) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard guard(impl->lock);
    if (impl->in_flight > 0) --impl->in_flight;
    impl->wake.notify_all();
  }
};

MqttPublisher::MqttPublisher(std::shared_ptr<ExpeditionDataStore> store, MqttPublisherOptions options, Report report,
                             StateChanged on_state)
    : _impl(std::make_unique<Impl>()) {
  library_init();
  Impl& impl = *_impl;
  impl.store = std::move(store);
  impl.options = std::move(options);
  impl.report = std::move(report);
  impl.on_state = std::move(on_state);
  impl.broker_text = mqtt_broker_text(impl.options);
  const double seconds = impl.options.interval_seconds;
  impl.interval = std::chrono::duration<double>(
      std::isfinite(seconds) ? std::clamp(seconds, kMinInterval, kMaxInterval) : 1.0);

  impl.mosq = mosquitto_new(nullptr, true, &impl);
  if (!impl.mosq) {
    std::lock_guard guard(impl.lock);
    impl.set_state(MqttLinkState::retrying, "MQTT: cannot publish to " + impl.broker_text + ": out of memory");
    return;
  }
  mosquitto_connect_callback_set(impl.mosq, &Impl::on_connect);
  mosquitto_disconnect_callback_set(impl.mosq, &Impl::on_disconnect);
  mosquitto_publish_callback_set(impl.mosq, &Impl::on_publish);
  mosquitto_threaded_set(impl.mosq, true);  // published from the ticker while the network thread reads
  const std::string online = impl.topic("online");
  mosquitto_will_set(impl.mosq, online.c_str(), 1, "0", 1, true);
  if (!impl.options.username.empty())
    mosquitto_username_pw_set(impl.mosq, impl.options.username.c_str(),
                              impl.options.password ? impl.options.password->c_str() : nullptr);
  if (impl.options.tls && !impl.set_up_tls()) {
    std::lock_guard guard(impl.lock);
    impl.set_state(MqttLinkState::retrying, "MQTT: cannot publish to " + impl.broker_text + ": TLS could not be set up");
    return;
  }
  impl.network = std::thread([&impl] { impl.run_network(); });
  impl.ticker = std::thread([&impl] { impl.run(); });
}

MqttPublisher::~MqttPublisher() { stop(); }

void MqttPublisher::stop() {
  Impl& impl = *_impl;
  {
    std::lock_guard guard(impl.lock);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
  }
  impl.wake.notify_all();
  if (impl.ticker.joinable()) impl.ticker.join();
  if (!impl.mosq) return;
  bool connected = false;
  {
    std::lock_guard guard(impl.lock);
    connected = impl.connected;
    impl.in_flight = 0;
  }
  if (connected && impl.publish(impl.topic("online"), "0", 1)) {
    std::unique_lock guard(impl.lock);
    impl.wake.wait_for(guard, kGoodbyeWait, [&] { return impl.in_flight == 0 || !impl.connected; });
  }
  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard guard(impl.lock);
    impl.closing = true;
    lookup = impl.lookup;
  }
  if (lookup) {  // the network thread waits for the name no more; the lookup ends on its own
    {
      std::lock_guard guard(lookup->lock);
      lookup->abandoned = true;
    }
    lookup->changed.notify_all();
  }
  mosquitto_disconnect(impl.mosq);  // wakes the network thread's wait on the socket
  impl.wake.notify_all();
  if (impl.network.joinable()) impl.network.join();
  mosquitto_destroy(impl.mosq);
  impl.mosq = nullptr;
  std::lock_guard guard(impl.lock);
  impl.set_state(MqttLinkState::off, "MQTT: stopped publishing to " + impl.broker_text);
}

MqttLinkState MqttPublisher::state() const {
  std::lock_guard guard(_impl->lock);
  return _impl->state;
}

std::size_t MqttPublisher::pending() const {
  std::lock_guard guard(_impl->lock);
  return static_cast<std::size_t>(_impl->in_flight);
}

const std::string& MqttPublisher::broker_text() const { return _impl->broker_text; }

}  // namespace kv3
