// A mosquitto broker for the tests that publish or subscribe: the one
// scripts/test-windows runs on the Linux side for the tests under Wine, named
// by KV3_MQTT_BROKER, KV3_MQTT_PSK_BROKER, KV3_MQTT_TLS_BROKER and
// KV3_MQTT_TLS_OTHER_BROKER (host:port), with KV3_MQTT_V6_BROKER and
// KV3_MQTT_TLS_V6_BROKER ([::1]:port) where the machine has ::1; otherwise
// Debian's mosquitto started here on free loopback ports. Its listeners on
// 127.0.0.1: plain; TLS with the pre-shared key of tests/data/mqtt_psk; TLS
// with tests/data/tls/localhost.pem (for localhost and 127.0.0.1) and with
// other.pem (for other.example), both issued by tests/data/tls/ca.pem. On ::1,
// where there is one: plain, and TLS with localhost.pem. Each port is picked
// free on the other loopback address too, so a client that tries the wrong
// address is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "test_support.hpp"

namespace kv3::test {

// An environment variable's value, absent when unset or empty.
std::optional<std::string> env(const char* name);

// Topics and client ids of a test's own: the broker under Wine serves every test at once.
std::string unique_token();

struct MqttAddress {
  std::string host;
  int port = 0;
};

class MqttBroker {
 public:
  // program: the mosquitto to start when no broker is named (none: no broker);
  // data: the tests' data folder, with mqtt_psk and tls/.
  MqttBroker(const std::string& program, const std::filesystem::path& data);

  bool available() const { return _why.empty(); }
  const std::string& why() const { return _why; }
  const MqttAddress& plain() const { return _plain; }
  const MqttAddress& psk() const { return _psk; }
  const MqttAddress& tls() const { return _tls; }              // certificate for localhost
  const MqttAddress& tls_other() const { return _tls_other; }  // certificate for other.example
  // On ::1; an empty host where the machine has no IPv6 loopback.
  const MqttAddress& plain_v6() const { return _plain_v6; }
  const MqttAddress& tls_v6() const { return _tls_v6; }  // certificate for localhost

 private:
  bool start(const std::string& program, const std::filesystem::path& data);

  TempDir _dir;
  std::unique_ptr<ChildProcess> _process;
  std::string _why = "not started";
  MqttAddress _plain, _psk, _tls, _tls_other, _plain_v6, _tls_v6;
};

}  // namespace kv3::test
