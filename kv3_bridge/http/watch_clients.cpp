/*
 * Keeps a table of who is polling the HTTP API, keyed by client address and route class, and turns
 * it into console lines and statistics. Each GET goes through record(), which writes its time into
 * the client's small ring of recent times. The intervals, silences, snapshots and sweep times are
 * all worked out from those rings, against a now in seconds that must come from one clock across
 * calls. The methods take no lock, so the caller has to serialise them.
 */
#include "kv3_bridge/http/watch_clients.hpp"

#include <algorithm>
#include <functional>

#include "kv3_bridge/text.hpp"

namespace kv3 {

// Matching is exact except for the "/channel/" prefix, so the path must come without its query:
// "/watch?a=1" would be other. Unknown paths share one class, which keeps a client probing many
// paths from filling the table with entries.
RouteClass route_class(std::string_view path) {
  if (path == "/watch") return RouteClass::watch;
  if (path == "/watch/custom") return RouteClass::watch_custom;
  if (path == "/") return RouteClass::root;
  if (path == "/status") return RouteClass::status;
  if (path == "/channels") return RouteClass::channels;
  if (path.starts_with("/channel/")) return RouteClass::channel;
  if (path == "/history") return RouteClass::history;
  return RouteClass::other;
}

std::string_view route_name(RouteClass route) {
  switch (route) {
    case RouteClass::watch: return "/watch";
    case RouteClass::watch_custom: return "/watch/custom";
    case RouteClass::root: return "/";
    case RouteClass::status: return "/status";
    case RouteClass::channels: return "/channels";
    case RouteClass::channel: return "/channel/<name>";
    case RouteClass::history: return "/history";
    case RouteClass::other: break;
  }
  return "(other)";
}

bool is_watch_route(RouteClass route) { return route == RouteClass::watch || route == RouteClass::watch_custom; }

// One decimal, dropped when it is zero: 2.5 gives "2.5 s" and 2.0 gives "2 s". A tiny negative
// value can round to "-0.0", hence the "-0" case.
std::string interval_text(double seconds) {
  std::string text = format_fixed(seconds, 1);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  if (text == "-0") text = "0";
  return text + " s";
}

std::size_t WatchClients::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::string>()(key.address) * 31 + static_cast<std::size_t>(key.route);
}

// next is the slot to be written next, so the newest time lies one before it; adding kRequestTimes
// first keeps the unsigned index from wrapping below zero. Meaningful only once a request has been
// recorded.
double WatchClients::Client::last() const { return times[(next + kRequestTimes - 1) % kRequestTimes]; }

// The median gap between the remembered requests, so one late poll does not distort it: times 10,
// 11, 12 and 17 give gaps 1, 1 and 5, and the result is 1. Absent until there are two times.
std::optional<double> WatchClients::Client::interval() const {
  if (count < 2) return std::nullopt;
  std::array<double, kRequestTimes - 1> gaps{};
  // The oldest time still counted; the ring is read from here in order of arrival.
  const std::size_t first = (next + kRequestTimes - count) % kRequestTimes;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    // A clock set back gives no negative interval.
    gaps[i] = std::max(0.0, times[(first + i + 1) % kRequestTimes] - times[(first + i) % kRequestTimes]);
  }
  const std::size_t n = count - 1;
  // Sorted by insertion: at most eight gaps, and std::sort's inlined 16-element
  // step makes GCC's bounds warning fire on an array this small.
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = i; j > 0 && gaps[j] < gaps[j - 1]; --j) std::swap(gaps[j], gaps[j - 1]);
  // With an even number of gaps the two middle ones are averaged: 1 and 3 give 2.
  return n % 2 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
}

std::optional<std::string> WatchClients::record(std::string_view address, std::string_view method,
                                                std::string_view path, double now, std::size_t wire_bytes,
                                                bool compressed, std::optional<std::size_t> channels_sent) {
  // A HEAD (a link checker, a browser's probe) or a preflight reads nothing: no poll.
  if (method != "GET") return std::nullopt;
  const RouteClass route = route_class(path);
  std::optional<std::string> event;
  Key key{std::string(address), route};
  auto it = _clients.find(key);
  if (it == _clients.end()) {
    // Scanned only when a new client finds the table full, never per request.
    if (_clients.size() >= kMaxClients) _prune(now);
    if (_clients.size() >= kMaxClients) {
      _forget_longest_silent();
      if (!_full_reported) {
        _full_reported = true;
        event = "Watch table full (" + std::to_string(kMaxClients) +
                " clients): the client silent the longest is forgotten for each new one (reported once)";
      }
    }
    it = _clients.emplace(std::move(key), Client{}).first;
  }
  Client& client = it->second;
  // After a silence the gap is no poll interval: the client is measured afresh.
  if (client.count > 0 && now - client.last() >= kSilentSeconds) client.count = 0;
  // Taken before this request is added, so the polling line comes out only on the request that
  // completes the first gap, and again after a silence has reset count.
  const bool had_interval = client.count >= 2;
  client.times[client.next] = now;
  client.next = (client.next + 1) % kRequestTimes;
  client.count = std::min(client.count + 1, kRequestTimes);
  client.wire_bytes = wire_bytes;
  client.compressed = compressed;
  // Lets sweep() report the next silence of this client.
  client.silence_reported = false;

  if (is_watch_route(route)) {
    if (channels_sent) {
      _channels_sent = channels_sent;
      _channels_sent_time = now;
    }
    if (!had_interval && !event) {
      if (const auto interval = client.interval())
        event = "Watch " + std::string(address) + " polling every " + interval_text(*interval);
    }
  }
  return event;
}

void WatchClients::_prune(double now) {
  std::erase_if(_clients, [now](const auto& entry) { return now - entry.second.last() >= kForgetSeconds; });
}

void WatchClients::_forget_longest_silent() {
  auto oldest = _clients.begin();
  for (auto it = _clients.begin(); it != _clients.end(); ++it)
    if (it->second.last() < oldest->second.last()) oldest = it;
  if (oldest != _clients.end()) _clients.erase(oldest);
}

// Pruning comes first, so a client already due to be forgotten gets no silence line.
std::vector<std::string> WatchClients::sweep(double now) {
  _prune(now);
  std::vector<std::string> lines;
  for (auto& [key, client] : _clients) {
    if (!is_watch_route(key.route) || client.silence_reported || now - client.last() < kSilentSeconds) continue;
    client.silence_reported = true;
    // The text gives the threshold, not the actual silence, so that the lines for one address on
    // both watch routes are identical and unique() can merge them.
    lines.push_back("Watch " + key.address + " silent for " + interval_text(kSilentSeconds));
  }
  // The map's order is no order; a watch on both watch routes is one watch.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// The earliest time at which sweep() has something to do, on the same clock as now; it may already
// have passed, and is absent for an empty table. A watch counts towards its silence report first
// and, once that is made, towards being forgotten, as other routes do from the start.
std::optional<double> WatchClients::next_sweep() const {
  std::optional<double> next;
  for (const auto& [key, client] : _clients) {
    const bool silence_due = is_watch_route(key.route) && !client.silence_reported;
    const double due = client.last() + (silence_due ? kSilentSeconds : kForgetSeconds);
    if (!next || due < *next) next = due;
  }
  return next;
}

WatchClients::Snapshot WatchClients::snapshot(double now, std::size_t max_rows) {
  _prune(now);
  Snapshot out;
  // Counted before the cut to max_rows, so a reader can tell that rows were left out.
  out.total = _clients.size();
  out.rows.reserve(_clients.size());
  for (const auto& [key, client] : _clients) {
    Row row;
    row.address = key.address;
    row.route = key.route;
    row.age = std::max(0.0, now - client.last());
    row.silent = now - client.last() >= kSilentSeconds;
    row.poll_interval = client.interval();
    row.wire_bytes = client.wire_bytes;
    row.compressed = client.compressed;
    out.rows.push_back(std::move(row));
  }
  // Most recent first, so the cut below drops the clients silent the longest. Address and route
  // settle equal ages, which keeps the map's order out of the result.
  std::sort(out.rows.begin(), out.rows.end(), [](const Row& a, const Row& b) {
    if (a.age != b.age) return a.age < b.age;
    if (a.address != b.address) return a.address < b.address;
    return a.route < b.route;
  });
  if (out.rows.size() > max_rows) out.rows.resize(max_rows);
  return out;
}

// The shortest median interval in seconds, not a rate, among watches that are not silent; absent
// when none has two requests yet.
std::optional<double> WatchClients::watch_frequency(double now) const {
  std::optional<double> fastest;
  for (const auto& [key, client] : _clients) {
    if (!is_watch_route(key.route) || now - client.last() >= kSilentSeconds) continue;
    if (const auto interval = client.interval(); interval && (!fastest || *interval < *fastest)) fastest = interval;
  }
  return fastest;
}

// The count from the latest watch request that carried one, dropped once it is kSilentSeconds old.
std::optional<std::size_t> WatchClients::channels_sent(double now) const {
  if (!_channels_sent || now - _channels_sent_time >= kSilentSeconds) return std::nullopt;
  return _channels_sent;
}

}  // namespace kv3
