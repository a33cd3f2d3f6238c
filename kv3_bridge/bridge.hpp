// Start and Stop of the bridge, shared by the desktop window and the headless
// program: a new TCP link per Start (with a fresh protocol session), the
// catalogue read again at every Start, and HTTP services that, once started,
// serve until the program ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3_bridge/api.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/data_store.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/tcp_listener.hpp"

namespace kv3 {

// The number a typed value stands for, or fallback when the text is no number.
double number_or(std::string_view text, double fallback);
// Pushes the unit settings, precision overrides and stale bound into the store, as at start-up.
void apply_store_settings(ExpeditionDataStore& store, const AppSettings& settings);
// Reads the store's catalogue again and removes the records of the channels it renamed.
void reload_catalogue(ExpeditionDataStore& store);

struct Endpoints {
  std::string exp_ip;
  std::string exp_port;   // as typed
  std::string rest_ip;
  std::string rest_port;  // as typed
};

enum class StartOutcome {
  started,
  already_running,  // nothing done
  invalid_port,     // a port text is not an integer
  port_conflict,    // both ports equal: the front end tells the user, then calls log_port_conflict
  port_out_of_range,
};

struct StartResult {
  StartOutcome outcome = StartOutcome::started;
  std::int64_t exp_port = 0;
  std::int64_t rest_port = 0;
  // invalid_port, port_out_of_range: which of the two is at fault.
  bool exp_port_bad = false;
  bool rest_port_bad = false;
  // started: why the watch API could not listen; empty when it serves.
  std::string api_error;
};

// "The Expedition TCP port and Broadcast port are both set to ..." for the warning box.
std::string port_conflict_text(std::int64_t port);
// What a front end tells the user when the watch API could not listen.
std::string api_not_started_text(const std::string& ip, std::int64_t port, const std::string& reason);
// How often the watch polls: "--", "0.5s", "1s", "2s" or the interval with one decimal and "s".
std::string watch_frequency_text(std::optional<double> request_interval);

// The window's status line: where the link stands and whether values flow.
enum class StatusColour { green, amber, red };
struct StatusText {
  std::string text;
  StatusColour colour;

  bool operator==(const StatusText&) const = default;
};
// link is absent when the bridge is not running; endpoint as Bridge::link_endpoint
// gives it; live_channels, status and now as the window reads them, on the store's clock.
StatusText link_status_text(const std::optional<LinkState>& link, std::string_view endpoint,
                            std::size_t live_channels, const StoreStatus& status, double now);

// The address look-ups behind the "This PC:" list; tests give their own.
struct AddressLookups {
  std::function<std::string()> host_name = platform::host_name;
  std::function<std::vector<std::string>(const std::string&)> by_name = platform::ipv4_addresses_by_name;
  std::function<std::vector<std::string>(const std::string&)> by_addrinfo = platform::ipv4_addresses_by_addrinfo;
  std::function<std::vector<std::string>()> interfaces = platform::ipv4_interface_addresses;
};
// This machine's IPv4 addresses other than loopback, sorted and joined with
// ", ", or "No network adapters found".
std::string local_ip_addresses_text(const AddressLookups& lookups = {});

class Bridge {
 public:
  using Log = std::function<void(std::string_view message)>;  // the TCP console

  // Start reloads the store's catalogue.
  Bridge(std::shared_ptr<ExpeditionDataStore> data_store, std::shared_ptr<ApiApp> api_app,
         TCPListener::OnPacket on_packet, Log log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  StartResult start(const Endpoints& endpoints);
  void log_port_conflict(std::int64_t port) const;
  void stop();
  bool running() const { return _running; }
  // The running link's phase; absent when not running. On the thread that starts and stops.
  std::optional<LinkState> link_state() const;
  // "{host}:{port}" of the running link, as Start logs it; empty when not running.
  const std::string& link_endpoint() const { return _endpoint; }

  // The services started so far (they outlive Stop).
  const std::vector<std::shared_ptr<HttpService>>& services() const { return _services; }
  TCPListener* listener() const { return _listener.get(); }

 private:
  std::shared_ptr<ExpeditionDataStore> _data_store;
  std::shared_ptr<ApiApp> _api_app;
  TCPListener::OnPacket _on_packet;
  Log _log;
  std::unique_ptr<TCPListener> _listener;
  std::vector<std::shared_ptr<HttpService>> _services;
  std::string _endpoint;
  bool _running = false;
};

}  // namespace kv3
