// Start and Stop of the bridge, shared by the desktop window and the headless
// program: a new TCP link per Start (with a fresh protocol session), the
// catalogue read again at every Start, and one watch API service, which
// outlives Stop and serves where the last Start asked: a Start on another
// address or port replaces it, so an address the user took away is no longer
// served. A watch API address that is not this machine's yet (a Wi-Fi joined
// after boot) is waited for until Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/feed/tcp_listener.hpp"
#include "kv3_bridge/outputs/mqtt_publisher.hpp"
#include "kv3_bridge/outputs/race_log.hpp"

namespace kv3 {

// The number a typed value stands for, or fallback when the text is no number.
double number_or(std::string_view text, double fallback);
// Pushes the unit settings, precision overrides, stale bound and history length into the store, as at start-up.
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
  // started: why the watch API could not listen; empty when it serves or waits.
  std::string api_error;
  // started: the watch API's address is not this machine's yet; it serves once it is.
  bool api_waiting = false;
};

// How Start reads the two port texts, with nothing started: `started` when
// both are whole numbers from 1 to 65535 that differ, else Start's outcome
// with the ports as read and which of them is at fault.
StartResult check_start_ports(const Endpoints& endpoints);

// Where the running Start's watch API stands.
enum class ApiPhase {
  stopped,  // no Start runs
  serving,
  waiting,  // for its address to appear on this machine
  failed,   // it cannot listen there (port taken, no permission...) until another Start
};
struct ApiState {
  ApiPhase phase = ApiPhase::stopped;
  std::string address;      // the api address, when started
  std::int64_t port = 0;    // the api port, when started
  std::string reason;       // failed: why it could not listen

  bool operator==(const ApiState&) const = default;
};

// "The Expedition TCP port and Broadcast port are both set to ..." for the warning box.
std::string port_conflict_text(std::int64_t port);
// What a front end tells the user when the watch API could not listen.
std::string api_not_started_text(const std::string& ip, std::int64_t port, const std::string& reason);
// "Watch API waiting for {ip} to appear on this machine": the console line and the window's.
std::string api_waiting_text(const std::string& ip);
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
  // One attempt to listen for the watch API, as ApiApp::serve makes it; tests give their own.
  using ApiListen =
      std::function<std::shared_ptr<HttpService>(const std::string& host, int port, http::ListenError& error)>;

  // How often an address not yet of this machine is tried again. A bind that
  // fails costs nothing, and a watch that finds no bridge retries about as often.
  static constexpr std::chrono::milliseconds kApiRetryInterval{5000};
  // Replaced services finishing their last answers: each holds its threads
  // for a few seconds at most (an answer's write deadline), and a user does
  // not change the address faster. Past the bound the oldest closes at once.
  static constexpr std::size_t kMaxRetiredServices = 8;

  // Start reloads the store's catalogue.
  Bridge(std::shared_ptr<ExpeditionDataStore> data_store, std::shared_ptr<ApiApp> api_app,
         TCPListener::OnPacket on_packet, Log log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Before a Start: how it listens for the watch API and tries again.
  void set_api_listen(ApiListen listen, std::chrono::milliseconds retry_interval = kApiRetryInterval);
  const ApiListen& api_listen() const { return _api_listen; }

  StartResult start(const Endpoints& endpoints);
  void log_port_conflict(std::int64_t port) const;
  // What a Stop ends, in this order: the race log's last rows before the
  // MQTT client's goodbye, which a broker's retained expiry can stand in for.
  enum class Part { link, race_log, mqtt };
  // Also ends the waiting for the watch API's address; `done` hears each part as it has ended.
  void stop(const std::function<void(Part)>& done = {});

  // How long a program's end waits for its Stop (the link's last lines, the
  // race log's stop event, last commit and checkpoint, the MQTT client's
  // clean stop and DISCONNECT): within the 5 s Windows gives a console
  // program whose window is closed, or a window when the session ends.
  static constexpr std::chrono::milliseconds kExitStopBound{4000};
  // The Stop at a program's end, waiting for the link's thread too. Past
  // `bound`, `late` hears one line naming what had not finished, and the
  // process ends at once with `status`.
  void stop_before_exit(int status, const std::function<void(std::string_view line)>& late,
                        std::chrono::milliseconds bound = kExitStopBound);
  bool running() const { return _running; }
  // The running link's phase; absent when not running. On the thread that starts and stops.
  std::optional<LinkState> link_state() const;
  // "{host}:{port}" of the running link, as Start logs it; empty when not running.
  const std::string& link_endpoint() const { return _endpoint; }

  // The watch API of the running Start; any thread may ask.
  ApiState api_state() const;

  // The watch API's service: the running Start's, or the last one's after
  // Stop; absent before the first that served.
  std::shared_ptr<HttpService> service() const;
  // Releases replaced services whose last connection has closed; the window
  // calls it now and then, Start and Stop do too.
  void collect_retired();
  TCPListener* listener() const { return _listener.get(); }

  // Publishing to an MQTT broker from each Start to its Stop; none when
  // absent. Set while running, it takes effect at once. on_state hears each
  // change of the publisher's state, from one of its threads.
  void set_mqtt(std::optional<MqttPublisherOptions> options, MqttPublisher::StateChanged on_state = {});
  const MqttPublisher* mqtt() const { return _mqtt.get(); }

  // Recording the race log from each Start to its Stop; none when absent.
  // Set while running, it takes effect at once. The bridge fills in the
  // options' clock (the store's) and the catalogue's hash at each Start.
  void set_race_log(std::optional<RaceLogOptions> options, RaceLogRecorder::StateChanged on_state = {});
  bool recording() const;
  // The settings that change values, changed while the bridge may record.
  void update_race_log_settings(const AppSettings& settings);

 private:
  class ApiWaiter;
  void served(std::shared_ptr<HttpService> service);
  void failed(const std::string& reason);
  void retire(std::shared_ptr<HttpService> service);

  void start_mqtt();
  void start_race_log();
  void stop_race_log();

  // What the link's thread reaches the recorder through: a Stop or a change
  // of the setting swaps it while sentences come.
  struct RaceLogSlot {
    std::atomic<bool> active{false};
    std::mutex lock;
    std::shared_ptr<RaceLogRecorder> recorder;
  };

  std::shared_ptr<ExpeditionDataStore> _data_store;
  std::shared_ptr<ApiApp> _api_app;
  std::optional<MqttPublisherOptions> _mqtt_options;
  MqttPublisher::StateChanged _mqtt_state;
  std::unique_ptr<MqttPublisher> _mqtt;
  std::optional<RaceLogOptions> _race_log_options;
  RaceLogRecorder::StateChanged _race_log_state;
  std::shared_ptr<RaceLogSlot> _race_log = std::make_shared<RaceLogSlot>();
  TCPListener::OnPacket _on_packet;
  Log _log;
  ApiListen _api_listen;
  std::chrono::milliseconds _api_retry_interval = kApiRetryInterval;
  std::unique_ptr<TCPListener> _listener;
  mutable std::mutex _api_lock;  // guards the two below: the waiter's thread serves
  std::shared_ptr<HttpService> _service;
  ApiState _api;
  std::vector<std::shared_ptr<HttpService>> _retired;  // oldest first
  std::string _endpoint;
  bool _running = false;
  std::unique_ptr<ApiWaiter> _waiter;  // last: its thread calls into the members above
};

}  // namespace kv3
