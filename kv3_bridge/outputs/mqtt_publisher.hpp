// Publishing the store's records to an MQTT broker, for a shore team or the
// boat's own systems. Off the ingest path: a thread of its own looks at the
// store once per interval and publishes what changed since it last looked,
// so a value waits at most one interval and is never queued behind an older
// one of the same channel. A batch goes out only once the one before it has
// been written to the broker, so a slow or stopped broker makes messages
// older, never memory larger. A network thread of the publisher's keeps the
// connection, tries each address family the broker's name resolves to, and
// reconnects with a backoff from 1 s to 30 s.
//
// Topics under the prefix:
//   channels/<name>  retained JSON {"value","display_value","color","last_update"};
//                    an empty retained message once the record is stale
//   online           retained "1" when connected; "0" as the will and at a clean stop
//   status           retained JSON of /status when it changes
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
  // Far beyond a prefix and a channel name, well within what brokers take.
  static constexpr std::size_t kMaxTopicBytes = 512;
  // Names whose topic needed a change are reported once each; past this many, no more.
  static constexpr std::size_t kMaxReportedNames = 64;

  // Starts connecting at once; report gets one console line per change of
  // state, on_state the state itself (from a thread of the publisher's).
  MqttPublisher(std::shared_ptr<ExpeditionDataStore> store, MqttPublisherOptions options, Report report,
                StateChanged on_state = {});
  ~MqttPublisher();  // stop()
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Publishes "online" "0", disconnects and ends both threads. Later calls do nothing.
  void stop();
  MqttLinkState state() const;
  // Messages handed to the library and not yet written to the broker: at most
  // one batch, so at most one per channel (and "online" and "status").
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

// The topic part for a channel name: '+', '#', '/', NUL and bytes of invalid
// UTF-8 become '_'. `changed` tells whether any did.
std::string mqtt_topic_name(std::string_view name, bool& changed);

}  // namespace kv3
