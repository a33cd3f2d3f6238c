#include "mqtt_broker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "net_support.hpp"

namespace kv3::test {
namespace {

using namespace std::chrono_literals;

// A broker on this machine starts in milliseconds: room for a loaded machine.
constexpr auto kStartDeadline = 30s;
// Another program may take a port between unused_port() and the broker's bind.
constexpr int kStartAttempts = 5;
// How often the broker's log is looked at while it starts.
constexpr auto kLogPoll = 20ms;

// host:port, or [v6-address]:port.
MqttAddress parse_address(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("not host:port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, std::stoi(text.substr(colon + 1))};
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

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string unique_token() {
  std::random_device rd;
  return std::to_string(rd()) + "-" + std::to_string(rd());
}

MqttBroker::MqttBroker(const std::string& program, const std::filesystem::path& data) {
  if (const auto plain = env("KV3_MQTT_BROKER")) {
    const auto psk = env("KV3_MQTT_PSK_BROKER");
    const auto tls = env("KV3_MQTT_TLS_BROKER");
    const auto tls_other = env("KV3_MQTT_TLS_OTHER_BROKER");
    if (!psk || !tls || !tls_other) {
      _why = "KV3_MQTT_BROKER is set without KV3_MQTT_PSK_BROKER, KV3_MQTT_TLS_BROKER and KV3_MQTT_TLS_OTHER_BROKER";
      return;
    }
    _plain = parse_address(*plain);
    _psk = parse_address(*psk);
    _tls = parse_address(*tls);
    _tls_other = parse_address(*tls_other);
    if (const auto v6 = env("KV3_MQTT_V6_BROKER")) _plain_v6 = parse_address(*v6);
    if (const auto v6 = env("KV3_MQTT_TLS_V6_BROKER")) _tls_v6 = parse_address(*v6);
    _why.clear();
    return;
  }
  if (program.empty() || !std::filesystem::exists(program)) {
    _why = "no mosquitto broker: neither KV3_MQTT_BROKER nor a mosquitto program (scripts/install-deps test)";
    return;
  }
  bool port_taken = true;
  for (int attempt = 0; attempt < kStartAttempts && port_taken; ++attempt) port_taken = start(program, data);
}

// False once started, or failed for good (why() says); true when a port was
// taken: worth another try.
bool MqttBroker::start(const std::string& program, const std::filesystem::path& data) {
  const bool v6 = has_ipv6_loopback();
  std::vector<std::uint16_t> ports;
  while (ports.size() < (v6 ? 6u : 4u)) {
    const std::uint16_t p = unused_loopback_port();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  const std::filesystem::path config = _dir.path() / "mosquitto.conf", log = _dir.path() / "mosquitto.log";
  std::filesystem::remove(log);
  const std::string tls = (data / "tls").string();
  // The log goes to a file, which mosquitto flushes line by line (its stdout
  // is a pipe here, buffered until it ends).
  // As root it would run as the user "mosquitto", who may not write here.
  write_file(config, "user " + user_name() + "\nper_listener_settings false\nallow_anonymous true\npersistence false\n"
                     "log_dest file " + log.string() + "\n"
                     "listener " + std::to_string(ports[0]) + " 127.0.0.1\n"
                     "listener " + std::to_string(ports[1]) + " 127.0.0.1\n"
                     "psk_hint kv3\npsk_file " + (data / "mqtt_psk").string() + "\n"
                     "listener " + std::to_string(ports[2]) + " 127.0.0.1\n"
                     "certfile " + tls + "/localhost.pem\nkeyfile " + tls + "/localhost.key\n"
                     "listener " + std::to_string(ports[3]) + " 127.0.0.1\n"
                     "certfile " + tls + "/other.pem\nkeyfile " + tls + "/other.key\n" +
                     (v6 ? "listener " + std::to_string(ports[4]) + " ::1\n"
                           "listener " + std::to_string(ports[5]) + " ::1\n"
                           "certfile " + tls + "/localhost.pem\nkeyfile " + tls + "/localhost.key\n"
                         : std::string()));
  auto process = std::make_unique<ChildProcess>(program, std::vector<std::string>{"-c", config.string()});
  // "running" once every listener is bound; a port taken is an "Error:" and its end.
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline && text.find(" running") == std::string::npos &&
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
  _plain = {"127.0.0.1", ports[0]};
  _psk = {"127.0.0.1", ports[1]};
  _tls = {"127.0.0.1", ports[2]};
  _tls_other = {"127.0.0.1", ports[3]};
  if (v6) {
    _plain_v6 = {"::1", ports[4]};
    _tls_v6 = {"::1", ports[5]};
  }
  return false;
}

}  // namespace kv3::test
