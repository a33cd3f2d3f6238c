// The clients polling the watch API, one entry per address and route: how
// often each polls, what its last answer weighed on the wire, and which have
// gone quiet. A watch's poll interval is the median of its last few gaps, so
// one late poll (a radio dropout, the wrist turned away) does not move it.
//
// Not locked: the owner (RequestStats) guards it. Every time is passed in,
// on the store's clock, so tests drive it without waiting.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv3 {

// The routes, as the table tells them apart; every /channel/<name> is one.
enum class RouteClass { watch, watch_custom, root, status, channels, channel, history, other };

RouteClass route_class(std::string_view path);
// "/watch", "/watch/custom", "/", "/status", "/channels", "/channel/<name>", "/history", "(other)".
std::string_view route_name(RouteClass route);
bool is_watch_route(RouteClass route);

// Seconds with one decimal, a trailing ".0" dropped: "0.5 s", "1 s", "2.5 s".
std::string interval_text(double seconds);

class WatchClients {
 public:
  // Far more devices than a boat carries, and an entry is under 200 bytes;
  // the main window shows 16 of them.
  static constexpr std::size_t kMaxClients = 256;
  // A watch polls every second or two: ten seconds without a request means it stopped.
  static constexpr double kSilentSeconds = 10;
  // Long enough to keep a watch through a sail change; then it is gone.
  static constexpr double kForgetSeconds = 600;
  // Request times kept per client: 8 intervals, enough for a median that one
  // late poll cannot move.
  static constexpr std::size_t kRequestTimes = 9;

  struct Row {
    std::string address;
    RouteClass route = RouteClass::other;
    std::optional<double> poll_interval;  // absent before its second request, and again on its return from a silence
    double age = 0;                       // seconds since its last request
    bool silent = false;
    std::size_t wire_bytes = 0;  // the last answer's body as sent, after compression
    bool compressed = false;
  };
  struct Snapshot {
    std::vector<Row> rows;  // most recent first, at most the rows asked for
    std::size_t total = 0;  // every client in the table
  };

  // One answered request; only a GET counts as a poll, anything else is left
  // out. Returns the console line it gives, if any: a watch's poll interval
  // newly known, or the one report that the table is full.
  std::optional<std::string> record(std::string_view address, std::string_view method, std::string_view path,
                                    double now, std::size_t wire_bytes, bool compressed,
                                    std::optional<std::size_t> channels_sent);

  // Forgets clients silent for kForgetSeconds; returns one line per watch
  // newly silent for kSilentSeconds.
  std::vector<std::string> sweep(double now);
  // When the next sweep has something to do (a watch falls silent, a client
  // is forgotten), with no request meanwhile; none with an empty table.
  std::optional<double> next_sweep() const;

  Snapshot snapshot(double now, std::size_t max_rows = kMaxClients);

  // The fastest poll interval among the watches heard in the last kSilentSeconds.
  std::optional<double> watch_frequency(double now) const;
  // The channels of the last watch answer, when it came in the last kSilentSeconds.
  std::optional<std::size_t> channels_sent(double now) const;

  std::size_t size() const { return _clients.size(); }

 private:
  struct Key {
    std::string address;
    RouteClass route;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Client {
    std::array<double, kRequestTimes> times{};  // a ring: the last `count` request times
    std::size_t next = 0;                       // where the next time goes
    std::size_t count = 0;
    std::size_t wire_bytes = 0;
    bool compressed = false;
    bool silence_reported = false;
    double last() const;
    std::optional<double> interval() const;
  };

  void _prune(double now);
  void _forget_longest_silent();

  std::unordered_map<Key, Client, KeyHash> _clients;
  bool _full_reported = false;
  std::optional<std::size_t> _channels_sent;
  double _channels_sent_time = 0;
};

}  // namespace kv3
