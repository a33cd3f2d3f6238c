/*
 * Ties a TCP link, the watch API service, an optional MQTT publisher and an optional race log
 * recorder together under start() and stop(). start() checks the ports, puts the recorder in place
 * before the link, then listens for the API or leaves that to an ApiWaiter thread, and starts MQTT
 * last. _api_lock guards _service and _api, which the waiter's thread changes through served() and
 * failed(); the slot's own lock guards the recorder, which the link's callbacks reach. stop() ends
 * everything but the API service, which the next start() may reuse.
 */
#include "kv3_bridge/bridge.hpp"

#include "kv3_bridge/outputs/race_log_format.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {

double number_or(std::string_view text, double fallback) { return parse_double(text).value_or(fallback); }

// Boat length and manual variation are kept as typed text, so text that is no number falls back
// here to 15.0 and 0.0.
void apply_store_settings(ExpeditionDataStore& store, const AppSettings& s) {
  store.set_boatlength_settings(s.use_boatlengths, number_or(s.boatlength_m, 15.0));
  store.set_bearing_settings(s.convert_bearings, s.use_manual_magvar, number_or(s.manual_magvar, 0.0));
  store.set_depth_settings(s.convert_depth_feet);
  store.set_all_channel_precisions(s.channel_precision);
  store.set_stale_after(s.stale_after_seconds);
  store.set_history_minutes(s.history_minutes);
}

void reload_catalogue(ExpeditionDataStore& store) { store.forget_renamed(store.catalogue()->reload_channels()); }

std::string port_conflict_text(std::int64_t port) {
  return "The Expedition TCP port and Broadcast port are both set to " + std::to_string(port) +
         ".\n\nThese must be different. Please change one of them.";
}

std::string api_not_started_text(const std::string& ip, std::int64_t port, const std::string& reason) {
  const std::string p = std::to_string(port);
  return "The watch API could not start on address " + ip + ", port " + p + ": " + reason +
         ".\n\nThe watch cannot connect until it does. Another program, or another copy of KV3 Bridge, may be "
         "using port " + p + ".";
}

std::string api_waiting_text(const std::string& ip) {
  return "Watch API waiting for " + ip + " to appear on this machine";
}

// The bounds lie between the named steps, so a measured interval that wavers still reads as one of
// them: 0.9 gives "1s" and 2.4 gives "2s". From 2.5 up the figure itself is shown, as in "2.5s".
std::string watch_frequency_text(std::optional<double> interval) {
  if (!interval) return "--";
  if (*interval < 0.75) return "0.5s";
  if (*interval < 1.5) return "1s";
  if (*interval < 2.5) return "2s";
  return format_fixed(*interval, 1) + "s";
}

// The phases that rule out data are answered first; what remains is a connected link, which is
// green or amber by the age of its last value.
StatusText link_status_text(const std::optional<LinkState>& link, std::string_view endpoint,
                            std::size_t live_channels, const StoreStatus& status, double now) {
  if (!link || link->phase == LinkPhase::stopped) return {"Stopped", StatusColour::red};
  if (link->phase == LinkPhase::connecting)
    return {"Connecting to Expedition at " + std::string(endpoint) + "...", StatusColour::amber};
  if (link->phase == LinkPhase::unreachable) {
    std::string text = "Expedition not reachable";
    if (!link->reason.empty()) text += ": " + link->reason;
    text += ". Retrying every " + format_fixed(TCPListener::kReconnectDelaySeconds, 0) + " s";
    return {std::move(text), StatusColour::red};
  }
  // A value stored before this connection was made came over an earlier one.
  const std::optional<double> last = status.last_packet_time;
  // With since = 100 and a last value at 95, the value belongs to an earlier connection and must
  // not turn the line green. Without a since, a stored value counts as this connection's.
  const bool this_connection = last && (!link->since || *last >= *link->since);
  if (this_connection && now - *last < ExpeditionDataStore::kConnectedWindowSeconds) {
    std::string text = "Receiving from Expedition: " + std::to_string(live_channels) +
                       (live_channels == 1 ? " channel" : " channels") + ", last value ";
    append_fixed(text, std::max(0.0, now - *last), 1);  // a clock set back shows no negative age
    return {text + " s ago", StatusColour::green};
  }
  // Quiet since the later of the connection and its last value.
  const std::optional<double> quiet_from = this_connection ? last : link->since;
  // Rounded down to whole seconds: quiet from 105 with now at 112.9 shows 7 s. With no start time
  // known it shows 0, and a clock set back cannot make it negative.
  const double quiet = quiet_from ? std::max(0.0, now - *quiet_from) : 0.0;
  return {"Connected to Expedition, no data for " + format_fixed(std::floor(quiet), 0) + " s", StatusColour::amber};
}

std::string local_ip_addresses_text(const AddressLookups& lookups) {
  std::set<std::string> addresses;  // sorted as text
  // Both look-ups by name may find the same address; the set keeps it once.
  const auto add = [&addresses](const std::vector<std::string>& found) {
    for (const std::string& a : found)
      if (!a.starts_with("127.")) addresses.insert(a);
  };
  const std::string host = lookups.host_name();
  add(lookups.by_name(host));
  add(lookups.by_addrinfo(host));
  // The host name often resolves to loopback only; the interfaces know the LAN address.
  if (addresses.empty()) add(lookups.interfaces());
  if (addresses.empty()) return "No network adapters found";
  std::string text;
  for (const std::string& a : addresses) {
    if (!text.empty()) text += ", ";
    text += a;
  }
  return text;
}

// Tries to listen again on a thread of its own until it serves, meets
// another failure, or goes (which ends the wait at once and joins the thread).
class Bridge::ApiWaiter {
 public:
  // The listen function, interval and address are copied, so the waiter's thread does not read
  // bridge fields that a later call may change.
  ApiWaiter(Bridge& bridge, std::string host, int port)
      : _bridge(bridge),
        _listen(bridge._api_listen),
        _interval(bridge._api_retry_interval),
        _host(std::move(host)),
        _port(port) {
    // The timer is armed before the thread starts, because run() returns at once when the
    // io_context has no work.
    arm();
    _thread = std::thread([this] { _io.run(); });
  }
  // stop() drops a pending wait, while join() lets a listen attempt already under way finish.
  // After this, nothing on the waiter's thread calls into the bridge.
  ~ApiWaiter() {
    _io.stop();
    _thread.join();
  }
  ApiWaiter(const ApiWaiter&) = delete;
  ApiWaiter& operator=(const ApiWaiter&) = delete;

 private:
  void arm() {
    _timer.expires_after(_interval);
    _timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      http::ListenError error;
      // Success and a lasting failure both return without arming again. That leaves the io_context
      // without work, so run() returns and the thread ends by itself; the object stays until it is
      // reset and joined.
      if (auto service = _listen(_host, _port, error)) return _bridge.served(std::move(service));
      if (!error.address_not_available) return _bridge.failed(error.reason.empty() ? "unknown error" : error.reason);
      arm();
    });
  }

  Bridge& _bridge;
  const ApiListen _listen;
  const std::chrono::milliseconds _interval;
  const std::string _host;
  const int _port;
  boost::asio::io_context _io{1};
  boost::asio::steady_timer _timer{_io};
  std::thread _thread;
};

Bridge::Bridge(std::shared_ptr<ExpeditionDataStore> data_store, std::shared_ptr<ApiApp> api_app,
               TCPListener::OnPacket on_packet, Log log)
    : _data_store(std::move(data_store)),
      _api_app(std::move(api_app)),
      _log(std::move(log)) {
  // The link's lines go to the race log too, as events.
  _on_packet = [slot = _race_log, on_packet = std::move(on_packet)](std::string_view source, std::string_view text) {
    // The flag spares the lock while nothing records. It is only a hint: the recorder may be taken
    // away between this test and the lock, so the pointer is tested again under the lock.
    // Capturing the slot rather than the bridge keeps it alive as long as the callback.
    if ((source == "INFO" || source == "ERROR") && slot->active.load(std::memory_order_relaxed)) {
      std::lock_guard lock(slot->lock);
      if (slot->recorder) slot->recorder->link_line(source, text);
    }
    if (on_packet) on_packet(source, text);
  };
  // An empty function installs the default, which listens through _api_app; that member is
  // therefore set before this call.
  set_api_listen({});
}

// The waiter is joined here while the lock, service and log that its thread uses still exist.
Bridge::~Bridge() {
  stop_race_log();
  _mqtt.reset();
  _waiter.reset();
  if (_listener) _listener->stop();
}

// A waiter already running keeps the function and interval it copied; a change reaches the next
// attempt made by start().
void Bridge::set_api_listen(ApiListen listen, std::chrono::milliseconds retry_interval) {
  if (!listen) {
    listen = [app = _api_app](const std::string& host, int port, http::ListenError& error) {
      return app->serve(host, port, error);
    };
  }
  _api_listen = std::move(listen);
  _api_retry_interval = retry_interval;
}

ApiState Bridge::api_state() const {
  std::lock_guard lock(_api_lock);
  return _api;
}

// The caller gets a share of its own, so the service object outlives a replacement made meanwhile.
std::shared_ptr<HttpService> Bridge::service() const {
  std::lock_guard lock(_api_lock);
  return _service;
}

// _retired has no lock: the waiter's thread does not touch it, so this, start() and stop() must be
// called on one thread.
void Bridge::collect_retired() {
  std::erase_if(_retired, [](const std::shared_ptr<HttpService>& s) { return s->retired(); });
}

static std::string service_url(const HttpService& service) {
  return "http://" + service.host() + ":" + std::to_string(service.port());
}

// The service is taken by value so that it stays alive after _service lets go of it. _service is
// cleared only if it still holds this one, since served() may already have put the successor
// there.
void Bridge::retire(std::shared_ptr<HttpService> service) {
  {
    std::lock_guard lock(_api_lock);
    if (_service == service) _service.reset();
  }
  collect_retired();
  service->retire();
  _retired.push_back(std::move(service));
  // The check comes after the push: with eight already waiting, the new one makes nine and the
  // oldest goes.
  if (_retired.size() > kMaxRetiredServices) _retired.erase(_retired.begin());  // its destructor closes it now
}

static std::string api_url(const ApiState& api) {
  return "http://" + api.address + ":" + std::to_string(api.port);
}

// A null service means the present one is kept and only the phase changes. _api must already hold
// the address and port, as the logged URL is made from them. The log is called after the lock is
// released, so a log function that asks for api_state() does not deadlock.
void Bridge::served(std::shared_ptr<HttpService> service) {
  std::string url;
  {
    std::lock_guard lock(_api_lock);
    if (service) _service = std::move(service);
    _api.phase = ApiPhase::serving;
    url = api_url(_api);
  }
  _log("KV3 API started on " + url);
}

void Bridge::failed(const std::string& reason) {
  std::string url;
  {
    std::lock_guard lock(_api_lock);
    _api.phase = ApiPhase::failed;
    _api.reason = reason;
    url = api_url(_api);
  }
  _log("ERROR: KV3 API could not start on " + url + ": " + reason);
}

// Equality is tested before the range, so 70000 typed twice is a port_conflict, not
// port_out_of_range. The ports are parsed as 64-bit numbers, which lets 70000 be reported as typed
// instead of wrapped.
StartResult check_start_ports(const Endpoints& e) {
  StartResult result;
  const auto exp_port = parse_int(e.exp_port);
  const auto rest_port = parse_int(e.rest_port);
  if (!exp_port || !rest_port) {
    result.outcome = StartOutcome::invalid_port;
    result.exp_port_bad = !exp_port;
    result.rest_port_bad = !rest_port;
    return result;
  }
  result.exp_port = *exp_port;
  result.rest_port = *rest_port;
  if (*exp_port == *rest_port) {
    result.outcome = StartOutcome::port_conflict;
    return result;
  }
  const auto out_of_range = [](std::int64_t port) { return port < 1 || port > 65535; };
  result.exp_port_bad = out_of_range(*exp_port);
  result.rest_port_bad = out_of_range(*rest_port);
  if (result.exp_port_bad || result.rest_port_bad) result.outcome = StartOutcome::port_out_of_range;
  return result;
}

// Once the ports pass, the outcome stays `started` even when the watch API cannot listen; that
// goes into api_error or api_waiting, and the link runs regardless.
StartResult Bridge::start(const Endpoints& e) {
  StartResult result;
  if (_running) {
    result.outcome = StartOutcome::already_running;
    return result;
  }
  // User channel names are asked for again (by the new link's fresh session),
  // and the catalogue is read afresh from channels.xml, without the names the
  // last run learned from Expedition.
  _data_store->catalogue()->forget_reported_channel_names();
  // This comes before the port check, so a Start refused for its ports has still reloaded the
  // catalogue.
  reload_catalogue(*_data_store);

  result = check_start_ports(e);
  switch (result.outcome) {
    case StartOutcome::invalid_port:
      _log("ERROR: Invalid port number");
      return result;
    case StartOutcome::port_out_of_range:
      _log("ERROR: Port " + std::to_string(result.exp_port_bad ? result.exp_port : result.rest_port) +
           " is outside the range 1 to 65535");
      return result;
    case StartOutcome::port_conflict:
      return result;
    default:
      break;
  }
  const std::int64_t exp_port = result.exp_port;
  const std::int64_t rest_port = result.rest_port;

  _running = true;
  _endpoint = e.exp_ip + ":" + std::to_string(exp_port);
  start_race_log();  // before the link, whose first lines it records
  _listener = std::make_unique<TCPListener>(_data_store, _on_packet);
  // The tap is set before the listener starts so that the first sentences are seen. Like
  // _on_packet it holds the slot, not the bridge, and tests the recorder again under the lock.
  _listener->set_sentence_tap([slot = _race_log](std::string_view line) {
    if (!slot->active.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(slot->lock);
    if (slot->recorder) slot->recorder->sentence(line);
  });
  // Said before the link's thread exists, so its "Connected to" can only come after.
  _log("Connecting to Expedition at " + _endpoint);
  // check_start_ports has limited the port to 1 to 65535, so the cast to 16 bits loses nothing.
  _listener->start(e.exp_ip, static_cast<std::uint16_t>(exp_port));

  // A Start after Stop on the same address and port keeps the service
  // without a gap; on another, the new one serves and the old one closes.
  std::shared_ptr<HttpService> previous = service();
  // The host is compared as text: another spelling of the same address counts as a new one and
  // goes through listening again.
  const bool reused = previous && previous->host() == e.rest_ip && previous->port() == rest_port;
  // Noted now, because previous may be handed to retire() and be null by the time the line is
  // logged.
  const std::string replaced = previous && !reused ? service_url(*previous) : "";  // where the one let go served
  http::ListenError failure;
  std::shared_ptr<HttpService> service;
  if (!reused) {
    const int port = static_cast<int>(rest_port);
    service = _api_listen(e.rest_ip, port, failure);
    // The old service may hold the port itself (0.0.0.0 covers 127.0.0.1): it goes first then.
    if (!service && previous && previous->port() == rest_port && !failure.address_not_available) {
      retire(std::exchange(previous, nullptr));
      failure = {};
      service = _api_listen(e.rest_ip, port, failure);
    }
    if (!service && failure.reason.empty()) failure.reason = "unknown error";  // a failure is never reported as serving
  }
  const bool waiting = !reused && !service && failure.address_not_available;
  {
    std::lock_guard lock(_api_lock);
    // Address and port must be in place before served(), failed() or the waiter's thread use them.
    // `stopped` is only passing here: served() or failed() sets the final phase just below.
    _api = {waiting ? ApiPhase::waiting : ApiPhase::stopped, e.rest_ip, rest_port, ""};
  }

  if (reused || service) {
    // When reused, service is null, so served() keeps the one in place.
    served(std::move(service));
  } else if (waiting) {
    result.api_waiting = true;
    _log(api_waiting_text(e.rest_ip));
    _waiter = std::make_unique<ApiWaiter>(*this, e.rest_ip, static_cast<int>(rest_port));
  } else {
    result.api_error = failure.reason;
    failed(failure.reason);
  }
  // The address the user left is no longer served, whether the new one serves or not.
  if (!reused && previous) retire(std::move(previous));
  // Logged also when the old service was already retired to free the port.
  if (!replaced.empty()) _log("KV3 API no longer serves " + replaced);
  start_mqtt();
  return result;
}

void Bridge::start_mqtt() {
  // Assigning the new publisher alone would build it before the old one is destroyed, and two
  // would exist for a moment.
  _mqtt.reset();  // a clean goodbye from the one before
  if (_mqtt_options) _mqtt = std::make_unique<MqttPublisher>(_data_store, *_mqtt_options, _log, _mqtt_state);
}

void Bridge::set_mqtt(std::optional<MqttPublisherOptions> options, MqttPublisher::StateChanged on_state) {
  _mqtt_options = std::move(options);
  _mqtt_state = std::move(on_state);
  if (_running) {
    start_mqtt();
  } else if (!_mqtt_options && _mqtt_state) {
    // With nothing running there is no publisher to report the change, so the bridge says `off`
    // itself.
    _mqtt_state(MqttLinkState::off);
  }
}

void Bridge::start_race_log() {
  stop_race_log();
  if (!_race_log_options) return;
  // A copy is filled in, so the stored options stay as they were set and each Start gets a fresh
  // clock and hash.
  RaceLogOptions options = *_race_log_options;
  options.clock = [store = _data_store] { return store->now(); };
  const std::filesystem::path& catalogue = _data_store->catalogue()->path();
  // Without a catalogue at the store's path, the hash is taken from the channels.xml among the
  // program's resources.
  options.catalogue_hash = file_sha256(std::filesystem::exists(catalogue) ? catalogue
                                                                          : get_resource_path("kv3_bridge/channels.xml"));
  auto recorder = std::make_shared<RaceLogRecorder>(std::move(options), _log, _race_log_state);
  // The start event is given before the slot holds the recorder, so no sentence or link line can
  // come ahead of it.
  recorder->event(race_log::kStart, _endpoint);
  std::lock_guard lock(_race_log->lock);
  _race_log->recorder = std::move(recorder);
  _race_log->active = true;
}

// The recorder is moved out under the lock, which waits for a line being handed over and leaves
// the slot empty for the next. Its last writes then happen outside the lock, so the link's thread
// is not held up by them. Does nothing when no recorder is there.
void Bridge::stop_race_log() {
  std::shared_ptr<RaceLogRecorder> recorder;
  {
    std::lock_guard lock(_race_log->lock);
    _race_log->active = false;
    recorder = std::move(_race_log->recorder);
  }
  if (!recorder) return;
  recorder->event(race_log::kStop, "");
  recorder->stop();  // what waits is written and committed
}

void Bridge::set_race_log(std::optional<RaceLogOptions> options, RaceLogRecorder::StateChanged on_state) {
  _race_log_options = std::move(options);
  _race_log_state = std::move(on_state);
  if (_running) {
    // This also covers absent options: start_race_log() stops the present recorder and then
    // returns.
    start_race_log();
  } else if (!_race_log_options) {
    stop_race_log();
    if (_race_log_state) _race_log_state(RaceLogState::off, {});
  }
}

void Bridge::update_race_log_settings(const AppSettings& settings) {
  if (!_race_log_options) return;
  Settings values = race_log::value_settings(settings);
  // Settings that leave the values unchanged end here, so the recorder hears only of real changes.
  if (values == _race_log_options->value_settings) return;
  // Kept in the options too, so that a recorder made by a later Start begins with these values.
  _race_log_options->value_settings = values;
  std::lock_guard lock(_race_log->lock);
  if (_race_log->recorder) _race_log->recorder->settings_changed(std::move(values));
}

bool Bridge::recording() const {
  std::lock_guard lock(_race_log->lock);
  return _race_log->recorder && _race_log->recorder->state() == RaceLogState::recording;
}

void Bridge::log_port_conflict(std::int64_t port) const {
  _log("ERROR: Expedition TCP port and Broadcast port are both " + std::to_string(port));
}

std::optional<LinkState> Bridge::link_state() const {
  if (!_running || !_listener) return std::nullopt;
  return _listener->link_state();
}

void Bridge::stop(const std::function<void(Part)>& done) {
  const auto ended = [&done](Part part) {
    if (done) done(part);
  };
  // The waiter goes first: its thread could otherwise call served() after _api is cleared and
  // leave a stopped bridge marked as serving.
  _waiter.reset();
  {
    std::lock_guard lock(_api_lock);
    _api = {};
  }
  if (_listener) {
    _listener->stop();
    _listener.reset();
  }
  ended(Part::link);
  stop_race_log();
  ended(Part::race_log);
  _mqtt.reset();  // its clean stop and DISCONNECT
  ended(Part::mqtt);
  // _service is left alone, so the API goes on answering after a Stop.
  collect_retired();
  _running = false;
  _endpoint.clear();
  _log("Server stopped");
}

namespace {

std::string_view part_text(Bridge::Part part) {
  switch (part) {
    case Bridge::Part::link: return "the Expedition link";
    case Bridge::Part::race_log: return "the race log (its stop event, last rows and checkpoint)";
    case Bridge::Part::mqtt: return "the MQTT client (its clean stop and DISCONNECT)";
  }
  return "";
}

}  // namespace

// Runs stop() on the calling thread while a second thread keeps the time. Either each part reports
// its end and this returns, or the watchdog ends the process and it never does.
void Bridge::stop_before_exit(int status, const std::function<void(std::string_view)>& late,
                              std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(_race_log->lock);
    // Nothing runs: no thread to start (Wine holds one started at a session's end back).
    if (!_running && !_listener && !_mqtt && !_race_log->recorder) return;
  }
  // A watchdog beside the Stop: what outlasts the bound is named and cut short.
  struct Progress {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Part> left = {Part::link, Part::race_log, Part::mqtt};
  } progress;
  std::thread watchdog([&progress, &late, status, bound] {
    std::unique_lock guard(progress.lock);
    // wait_for returns the predicate's value, so true means that everything ended, even right at
    // the bound. On false the lock stays held to the end, so the list cannot change while the line
    // is built from it.
    if (progress.changed.wait_for(guard, bound, [&] { return progress.left.empty(); })) return;
    std::string line = "exiting after " + std::to_string(bound.count()) + " ms without waiting for ";
    // Joins the names as in "a, b and c"; with two left it reads "a and b", and one stands alone.
    for (std::size_t i = 0; i < progress.left.size(); ++i)
      line.append(i == 0 ? "" : i + 1 == progress.left.size() ? " and " : ", ").append(part_text(progress.left[i]));
    line += " to stop";
    if (late) late(line);
    // std::_Exit does not flush the C streams, so buffered output, including what `late` may have
    // written there, is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
  });
  const auto done = [&progress](Part part) {
    std::lock_guard guard(progress.lock);
    std::erase(progress.left, part);
    progress.changed.notify_all();
  };
  if (_listener) {
    // Its last lines before the console's end: a stop cuts a connect or read short at once.
    _listener->stop();
    // The bound is passed in seconds, 4000 ms as 4.0. The watchdog is already counting, so this
    // wait uses up the same time and does not add to it.
    _listener->wait_until_stopped(std::chrono::duration<double>(bound).count());
  }
  stop(done);
  // The watchdog refers to progress on this stack, so it must end before the function returns.
  // stop() reports all three parts even when some were not running, which empties the list and
  // lets the join finish.
  watchdog.join();
}

}  // namespace kv3
