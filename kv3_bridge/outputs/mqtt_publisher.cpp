#include "kv3_bridge/outputs/mqtt_publisher.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mosquitto.h>
#include <mqtt_protocol.h>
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
// A clean stop waits this long for its messages (clearings, status, "online" "0") to reach the broker.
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

// The number as the tile shows it, in its unit (metres, seconds, true
// degrees...; null where none is known): the MQTT record is ours, not the watch's.
std::string record_json(const ChannelData& rec, const ShownValue& shown) {
  ordered_json j{{"value", shown.value},
                 {"unit", shown.unit.empty() ? ordered_json(nullptr) : ordered_json(std::string(shown.unit))},
                 {"display_value", rec.display_value},
                 {"color", rec.color},
                 {"last_update", rec.last_update}};
  return json_text(j);
}

// /status as the broker keeps it: without what is true only at the instant it
// is sent (the age of the last value, the last packet's time, which moves
// with every sentence), so it is sent only when what it says changes.
// `connected` overrides the link's state (false at a clean stop).
ordered_json mqtt_status_json(const StoreStatus& status, std::optional<bool> connected) {
  ordered_json j = status_json(status);
  j.erase("seconds_since_update");
  j.erase("last_packet_time");
  if (connected) j["connected"] = *connected;
  return j;
}

// A v5 broker's reason for refusing a connection, said as 3.1.1's where there is one (the console's documented lines).
std::string refusal_text(int rc) {
  switch (rc) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return mosquitto_connack_string(CONNACK_REFUSED_PROTOCOL_VERSION);
    case MQTT_RC_CLIENTID_NOT_VALID: return mosquitto_connack_string(CONNACK_REFUSED_IDENTIFIER_REJECTED);
    case MQTT_RC_SERVER_UNAVAILABLE: return mosquitto_connack_string(CONNACK_REFUSED_SERVER_UNAVAILABLE);
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return mosquitto_connack_string(CONNACK_REFUSED_BAD_USERNAME_PASSWORD);
    case MQTT_RC_NOT_AUTHORIZED: return mosquitto_connack_string(CONNACK_REFUSED_NOT_AUTHORIZED);
    default: return rc < 128 ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc);
  }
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

namespace {

// The code point of the UTF-8 sequence at the start of `bytes` and its
// length; 0 when it is not a valid one (overlong, a surrogate, past U+10FFFF,
// cut short).
std::size_t utf8_sequence(std::string_view bytes, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range, narrower after some leads
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  return length;
}

// What libmosquitto refuses in a topic besides invalid UTF-8 (mosquitto_validate_utf8).
bool refused_in_topic(char32_t code) {
  return code <= 0x1F || (code >= 0x7F && code <= 0x9F) || (code >= 0xFDD0 && code <= 0xFDEF) ||
         (code & 0xFFFE) == 0xFFFE;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string mqtt_topic_name(std::string_view name, bool& changed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  changed = false;
  std::string out;
  out.reserve(name.size());
  const auto encode = [&](unsigned char byte) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
    changed = true;
  };
  while (!name.empty()) {
    const auto lead = static_cast<unsigned char>(name.front());
    std::size_t taken = 1;
    if (lead < 0x80) {
      if (lead == '%' || lead == '/' || lead == '+' || lead == '#' || refused_in_topic(lead)) {
        encode(lead);
      } else {
        out += name.front();
      }
    } else if (char32_t code = 0; (taken = utf8_sequence(name, code)) != 0 && !refused_in_topic(code)) {
      out.append(name.substr(0, taken));
    } else {
      // Its lead byte alone: what follows is continuation bytes, each encoded in turn.
      encode(lead);
      taken = 1;
    }
    name.remove_prefix(taken);
  }
  return out;
}

std::optional<std::string> mqtt_channel_name(std::string_view topic_name) {
  std::string out;
  out.reserve(topic_name.size());
  for (std::size_t i = 0; i < topic_name.size(); ++i) {
    if (topic_name[i] != '%') {
      out += topic_name[i];
      continue;
    }
    const int high = i + 2 < topic_name.size() ? hex_digit(topic_name[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(topic_name[i + 2]) : -1;
    if (low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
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

  bool mqtt5 = true;            // the protocol of the next attempt: 3.1.1 once the broker refused 5
  bool fall_back = false;       // this attempt was refused for MQTT 5: the next one speaks 3.1.1 at once
  bool waiting_for_batch = false;  // the ticker waits for the last batch to be written

  // The ticker's own, and stop()'s once the ticker has ended.
  // What was sent on each channel's topic: a value stored again at the same time is a change too.
  struct Sent {
    double value = 0;  // as the tile shows it
    double last_update = 0;
    std::string display_value;
    std::string color;
    Clock::time_point at;  // its last message, value or clearing
    bool live = false;     // the broker holds its value (not cleared)
    bool dirty = false;    // connected anew since: sent again
    bool same(const ChannelData& rec, const ShownValue& shown) const {
      return std::memcmp(&value, &shown.value, sizeof value) == 0 && last_update == rec.last_update &&
             display_value == rec.display_value && color == rec.color;
    }
  };
  std::unordered_map<std::string, Sent> published;
  // What is known of each name seen. Its topic is made again at each message
  // (an escape of at most 256 bytes): kept, a feed's 10,000 records of long
  // escaped names would hold 8 MB more.
  enum class Topic : unsigned char { plain, escaped, refused };
  std::unordered_map<std::string, Topic> topics;
  std::string scratch_topic;
  std::size_t reported_names = 0;
  std::optional<LiveStamp> stamp;
  bool deferred = false;  // a change waits for its topic's interval or the next batch: the next look reads every record
  std::string last_status;
  std::optional<Clock::time_point> status_at;
  bool status_dirty = false;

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

  enum class Sending { handed, failed, refused };

  // Handed to the library (counted until it is written); failed for now (no
  // connection: tried again later); or refused for good (the topic or the
  // message is one the library or broker cannot take).
  Sending publish(const std::string& topic, std::string_view payload, int qos,
                  const mosquitto_property* properties = nullptr) {
    {
      std::lock_guard guard(lock);
      ++in_flight;
    }
    const int rc = mosquitto_publish_v5(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, true, properties);
    if (rc == MOSQ_ERR_SUCCESS) return Sending::handed;
    std::lock_guard guard(lock);
    --in_flight;
    const bool refused = rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
                         rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
    return refused ? Sending::refused : Sending::failed;
  }

  void report_name(const std::string& name, std::string_view why) {
    if (!report || reported_names >= kMaxReportedNames) return;
    ++reported_names;
    const bool long_name = name.size() > 64;
    report("MQTT: channel \"" + escaped_line(std::string_view(name).substr(0, 64)) + (long_name ? "..." : "") +
           "\" " + std::string(why));
  }

  // The name's topic, in scratch_topic; null for a name that cannot be published.
  const std::string* channel_topic(const std::string& name) {
    const auto known = topics.find(name);
    if (known != topics.end() && known->second == Topic::refused) return nullptr;
    bool changed = false;
    scratch_topic = topic("channels/" + mqtt_topic_name(name, changed));
    if (known != topics.end()) return &scratch_topic;
    if (topics.size() >= kMaxRememberedTopics) {
      for (auto it = topics.begin(); it != topics.end();)
        it = published.contains(it->first) ? std::next(it) : topics.erase(it);
    }
    if (scratch_topic.size() > kMaxTopicBytes) {
      report_name(name, "not published: its topic would be over " + std::to_string(kMaxTopicBytes) + " bytes");
      topics.emplace(name, Topic::refused);
      return nullptr;
    }
    if (changed) report_name(name, "published as \"" + escaped_line(scratch_topic) + "\"");
    topics.emplace(name, changed ? Topic::escaped : Topic::plain);
    return &scratch_topic;
  }

  // Never published again: said once.
  void refuse_name(const std::string& name) {
    topics.insert_or_assign(name, Topic::refused);
    report_name(name, "not published: the MQTT library refuses its topic or message");
  }

  // The expiry of a channel's message: the stale bound plus an interval, by
  // which a live record has been sent again; none when records never go stale.
  std::uint32_t expiry_seconds() const {
    const double stale = store->stale_after();
    if (!(stale > 0)) return 0;
    return static_cast<std::uint32_t>(std::ceil(stale + interval.count()));
  }

  // A look at the store: what changed, on topics whose interval since their
  // last message has passed, goes out as one batch. Returns when to look next.
  Clock::time_point tick() {
    const Clock::time_point now = Clock::now();
    bool full = false;
    bool v5 = false;
    {
      std::lock_guard guard(lock);
      waiting_for_batch = false;
      if (!connected) {
        if (state != MqttLinkState::retrying && !more_to_try &&
            (ever_connected || now - last_try_since >= kConnectGrace))
          set_state(MqttLinkState::retrying, "MQTT: broker " + broker_text + " not reachable, retrying");
        return now + std::chrono::duration_cast<Clock::duration>(interval);
      }
      // The last batch is still on its way: what changed waits, and only gets newer.
      if (in_flight > 0) {
        waiting_for_batch = true;
        return now + std::chrono::duration_cast<Clock::duration>(interval);
      }
      full = std::exchange(refresh, false);
      v5 = mqtt5;
    }
    const auto step = std::chrono::duration_cast<Clock::duration>(interval);
    if (full) {
      for (auto& [name, sent] : published) sent.dirty = true;
      status_dirty = true;
    }
    std::optional<Clock::time_point> next_due;
    const auto due = [&](Clock::time_point last) {
      if (now - last >= step) return true;
      next_due = std::min(next_due.value_or(Clock::time_point::max()), last + step);
      return false;
    };
    std::size_t batch_bytes = 0;
    bool batch_full = false;
    std::vector<Sent*> sent_now;
    const auto room = [&](std::size_t bytes) {
      if (batch_bytes + bytes + kMessageOverheadBytes > kMaxBatchBytes && batch_bytes > 0) batch_full = true;
      return !batch_full;
    };

    mosquitto_property* properties = nullptr;
    if (const std::uint32_t expiry = expiry_seconds(); v5 && expiry > 0)
      mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry);
    if (full || std::exchange(deferred, false)) stamp.reset();
    std::vector<ChannelData> live;
    std::vector<ShownValue> shown;
    if (store->get_live_channels_if_changed(stamp, live, &shown)) {
      std::unordered_set<std::string_view> now_live;
      now_live.reserve(live.size());
      for (std::size_t i = 0; i < live.size(); ++i) {
        const ChannelData& rec = live[i];
        now_live.insert(rec.name);
        const auto it = published.find(rec.name);
        if (it != published.end()) {
          if (it->second.live && !it->second.dirty && it->second.same(rec, shown[i])) continue;
          if (!due(it->second.at)) {
            deferred = true;
            continue;
          }
        }
        const std::string* t = channel_topic(rec.name);
        if (!t) continue;
        const std::string payload = record_json(rec, shown[i]);
        if (!room(t->size() + payload.size())) {
          deferred = true;
          continue;
        }
        const Sending sending = publish(*t, payload, 0, properties);
        if (sending == Sending::refused) refuse_name(rec.name);
        if (sending != Sending::handed) {
          deferred = sending == Sending::failed || deferred;
          continue;
        }
        batch_bytes += t->size() + payload.size() + kMessageOverheadBytes;
        Sent& sent = published[rec.name];
        sent = Sent{shown[i].value, rec.last_update, rec.display_value, rec.color, now, true, false};
        sent_now.push_back(&sent);
      }
      // Stale or gone: cleared, so that no subscriber takes a frozen value for
      // a live one. A cleared topic is remembered for an interval, for its next message's sake.
      for (auto it = published.begin(); it != published.end();) {
        Sent& sent = it->second;
        if (now_live.contains(it->first)) {
          ++it;
          continue;
        }
        if (!sent.live) {
          it = now - sent.at >= step ? published.erase(it) : std::next(it);
          continue;
        }
        const std::string* t = channel_topic(it->first);
        if (!t) {
          it = published.erase(it);
          continue;
        }
        if (!due(sent.at) || !room(t->size())) {
          deferred = true;
          ++it;
          continue;
        }
        if (publish(*t, {}, 0) != Sending::handed) {
          deferred = true;  // tried again at the next look
          ++it;
          continue;
        }
        batch_bytes += t->size() + kMessageOverheadBytes;
        sent.live = false;
        sent.dirty = false;
        sent_now.push_back(&sent);
        ++it;
      }
    }
    mosquitto_property_free_all(&properties);

    // Sent only when what it says changes: it holds no age, which would change every moment.
    std::string text = json_text(mqtt_status_json(store->get_status(), std::nullopt));
    const bool status_changed = text != last_status || status_dirty;
    bool status_sent = false;
    if (status_changed && (!status_at || due(*status_at)) && room(text.size())) {
      if (publish(topic("status"), text, 0) == Sending::handed) {
        last_status = std::move(text);
        status_dirty = false;
        status_sent = true;
        batch_bytes += last_status.size() + kMessageOverheadBytes;
      }
    }
    if (batch_bytes == 0) return next_due.value_or(now + step);
    // Each topic's interval runs from when the batch was handed over, so it is never shorter.
    const Clock::time_point handed = Clock::now();
    for (Sent* sent : sent_now) sent->at = handed;
    if (status_sent) status_at = handed;
    // More waits for room: the next batch goes as soon as this one is written.
    if (batch_full) return handed;
    return std::min(next_due.value_or(Clock::time_point::max()), handed + step);
  }

  void run() {
    std::unique_lock guard(lock);
    Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval);
    while (!stopping) {
      // Only what a look can act on ends the wait early: a new connection, or
      // the batch it waits for written. Each topic's own interval is kept by tick().
      wake.wait_until(guard, next,
                      [this] { return stopping || (in_flight == 0 && (refresh || waiting_for_batch)); });
      if (stopping) break;
      guard.unlock();
      next = tick();
      guard.lock();
    }
  }

  // The clean stop's messages, after the ticker has ended: every channel
  // topic published cleared, status saying not connected, "online" "0".
  void say_goodbye() {
    for (const auto& [name, sent] : published) {
      if (!sent.live) continue;
      if (const std::string* t = channel_topic(name)) publish(*t, {}, 0);
    }
    publish(topic("status"), json_text(mqtt_status_json(store->get_status(), false)), 0);
    publish(topic("online"), "0", 1);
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
      if (std::exchange(fall_back, false)) {
        mqtt5 = false;
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (report)
          report("MQTT: broker " + broker_text + " does not speak MQTT 5: publishing with MQTT 3.1.1, whose retained "
                 "values do not expire");
        continue;
      }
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
      if (impl->mqtt5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        // A 3.1.1 broker: tried again at once in its protocol, where only a clean stop clears what it keeps.
        impl->fall_back = true;
        return;
      }
      if (rc != 0) {  // refused (a login, an access right): said, and tried again as any failure
        impl->set_state(MqttLinkState::retrying, "MQTT: broker " + impl->broker_text + " refused the connection (" +
                                                     refusal_text(rc) + "), retrying");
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
    // Only a batch written whole is news to the ticker and the stop.
    if (impl->in_flight > 0 && --impl->in_flight == 0) impl->wake.notify_all();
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
  mosquitto_threaded_set(impl.mosq, true);
  mosquitto_int_option(impl.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);  // published from the ticker while the network thread reads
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
  }
  if (connected) {
    impl.say_goodbye();
    // Written, the last batch with them, before the DISCONNECT.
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
  // A broker that never took the connection (refused, unreachable) was never published to.
  impl.set_state(MqttLinkState::off, impl.ever_connected ? "MQTT: stopped publishing to " + impl.broker_text
                                                         : "MQTT: stopped trying to connect to " + impl.broker_text);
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
