// Publishing the store's records to an MQTT broker, for a shore team or the
// boat's own systems. Off the ingest path: a thread of its own looks at the
// store once per interval and publishes what changed since it last looked,
// so a value waits about one interval and is never queued behind an older
// one of the same channel. Each topic is published at most once per
// interval, counted from its own last message, whatever wakes the thread. A
// batch goes out only once the one before it has been written to the broker,
// and holds at most kMaxBatchBytes, so a slow or stopped broker makes
// messages older, never memory larger. A network thread of the publisher's
// keeps the connection, tries each address family the broker's name resolves
// to, and reconnects with a backoff from 1 s to 30 s.
//
// Retained state never outlives the truth: with MQTT 5 (when the broker
// speaks it; 3.1.1 otherwise) a channel's message expires stale_after plus
// one interval after it was sent, so a bridge that dies leaves nothing that
// looks live; a clean stop clears every channel it published, says
// "connected" false in status, then "online" 0.
//
// Topics under the prefix:
//   channels/<name>  retained JSON {"value","display_value","color","last_update"};
//                    an empty retained message once the record is stale
//   online           retained "1" when connected; "0" as the will and at a clean stop
//   status           retained JSON of /status without its age, when it changes
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/outputs/mqtt_state.hpp"
#include "kv3_bridge/store/data_store.hpp"

namespace kv3 {

struct MqttPublisherOptions {
  std::string host;
  int port = 1883;
  bool tls = false;  // with the system's certificate store
  std::string username;
  std::optional<std::string> password;
  std::string topic_prefix;  // without a trailing '/'
  double interval_seconds = 1.0;
};

class MqttPublisher {
 public:
  using Report = std::function<void(std::string_view line)>;
  using StateChanged = std::function<void(MqttLinkState state)>;

  // The broker's will sets "online" to "0" once this many seconds pass without a word from the bridge.
  static constexpr int kKeepAliveSeconds = 10;
  static constexpr int kReconnectMinSeconds = 1;
  static constexpr int kReconnectMaxSeconds = 30;
  // The longest prefix and the longest name with every byte percent-encoded:
  // every name the store holds has a topic, well within MQTT's 65535 bytes.
  static constexpr std::size_t kMaxTopicBytes = kMaxMqttTopicPrefixBytes + 10 + 3 * MAX_CHANNEL_NAME_BYTES;
  // Names whose topic needed a change, or that cannot be published, are
  // reported once each; past this many, no more.
  static constexpr std::size_t kMaxReportedNames = 64;
  // What one batch hands to libmosquitto, which holds it until written:
  // topics, payloads and the library's packet for each. Past it the rest of
  // the changes wait for the next batch. A refresh of all the store's 10,000
  // records then takes a few batches, and a broker that stops reading costs
  // at most this much memory, whatever the feed.
  static constexpr std::size_t kMaxBatchBytes = 1u << 20;
  // Counted for each message on top of its topic and payload: libmosquitto's packet and its allocation.
  static constexpr std::size_t kMessageOverheadBytes = 96;
  // The names whose topic is remembered (twice the store's records, so names
  // that come and go are kept a while); past it those not published are forgotten.
  static constexpr std::size_t kMaxRememberedTopics = 2 * ExpeditionDataStore::kMaxRecords;

  // Starts connecting at once; report gets one console line per change of
  // state, on_state the state itself (from a thread of the publisher's).
  MqttPublisher(std::shared_ptr<ExpeditionDataStore> store, MqttPublisherOptions options, Report report,
                StateChanged on_state = {});
  ~MqttPublisher();  // stop()
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Clears every channel topic it published, publishes status with
  // "connected" false and "online" "0", disconnects and ends both threads.
  // Later calls do nothing.
  void stop();
  MqttLinkState state() const;
  // Messages handed to the library and not yet written to the broker: at most
  // one batch, so at most one per channel (and "online" and "status"), and
  // at most kMaxBatchBytes.
  std::size_t pending() const;
  // "host:port", as the console and the window say it.
  const std::string& broker_text() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

// What the settings ask of publishing: absent when it is off (no broker) or
// cannot be done, with the sentence why in `problem` then (a bad broker, an
// unreadable password file), which never holds a byte of the password.
std::optional<MqttPublisherOptions> mqtt_publisher_options(const AppSettings& settings, std::string& problem);

// "host:port" ("mqtts://host:port" with TLS, an IPv6 host in brackets), as the console and the window say it.
std::string mqtt_broker_text(const MqttPublisherOptions& options);

// The topic level for a channel name, percent-encoded so that two names never
// share a topic and every topic is one libmosquitto and brokers take: '%',
// '/', '+', '#', the control characters (C0, DEL, C1), the non-characters
// (U+FDD0 to U+FDEF, U+xFFFE, U+xFFFF) and every byte that is not part of
// valid UTF-8 become %XX, one per byte, in upper-case hex; the rest stays.
// `changed` tells whether any byte was encoded.
std::string mqtt_topic_name(std::string_view name, bool& changed);
// The channel name a topic level stands for: %XX decoded; absent when a '%'
// is not followed by two hex digits.
std::optional<std::string> mqtt_channel_name(std::string_view topic_name);

}  // namespace kv3
