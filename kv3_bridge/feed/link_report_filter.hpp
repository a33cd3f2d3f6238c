// What the headless bridge writes of the link's reports. With Expedition
// absent the link fails every 3 s, two lines each time, all night long; a
// journal wants to know when the trouble began, that it goes on, and when it
// ended. So while the link keeps failing to connect, the first failure is
// written as it came (with its "Reconnecting in 3 seconds..."), the attempts
// after it are counted, and once a minute one line sums them up:
//   [ERROR] Expedition at 127.0.0.1:5010 still not reachable: connection refused, 20 attempts in 60 s
// The "Connected to ..." line ends it. Everything else, a lost connection's
// lines included, is written as it comes, and so is a failure in other words
// than the one before. The window's console shows every line and uses none of this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {

class LinkReportFilter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Often enough to date an outage in a journal, rare enough that a night of
  // it takes a few hundred lines, not thousands.
  static constexpr std::chrono::seconds kSummaryPeriod{60};

  // endpoint: "{host}:{port}" as the link reports it; period: between two summaries.
  explicit LinkReportFilter(std::string endpoint, Clock clock = std::chrono::steady_clock::now,
                            std::chrono::seconds period = kSummaryPeriod);

  // The line to write for one of the link's reports, "[{source}] {text}" or the
  // summary; none when the report is one of a failure's repeats. From one
  // thread at a time (the link's).
  std::optional<std::string> line(std::string_view source, std::string_view text);

 private:
  std::string _endpoint;
  Clock _clock;
  std::chrono::seconds _period;
  bool _connected = false;
  bool _failing = false;              // attempts have failed since the last connection or start
  bool _write_next_pause = false;     // the "Reconnecting..." of a failure that was written
  std::string _reason;                // the failing attempts' words, as the summary gives them
  std::chrono::steady_clock::time_point _last_line;  // of the failure's first line or last summary
  std::uint64_t _attempts = 0;        // failed since then
};

// A failed attempt's report in words that read on after "not reachable: ":
// "connection refused", "connection timed out", or the system's own sentence
// without its capital and full stop ("no route to host").
std::string link_failure_words(std::string_view text);

}  // namespace kv3
