// The headless bridge's summary of a failing link, on a clock of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kv3_bridge/feed/link_report_filter.hpp"
#include "kv3_bridge/feed/tcp_listener.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kEndpoint = "127.0.0.1:5010";
const std::string kRefused = "Connection refused to 127.0.0.1:5010";
const std::string kTimeout = "Connection timeout to 127.0.0.1:5010";
const std::string kPause(TCPListener::kReconnecting);
const std::string kConnected = "Connected to 127.0.0.1:5010";

// The filter fed the link's reports at the times of a script; what it writes, with when.
class FilterRun {
 public:
  FilterRun() : _filter(kEndpoint, [this] { return _now; }) {}
  void at(Clock::duration t, const std::string& source, const std::string& text) {
    _now = Clock::time_point{} + t;
    if (auto line = _filter.line(source, text)) _written.emplace_back(seconds(t), std::move(*line));
  }
  // A failed attempt and its pause, as the link reports them.
  void attempt(Clock::duration t, const std::string& error) {
    at(t, "ERROR", error);
    at(t, "INFO", kPause);
  }
  // Attempts from `from` on, `every` apart, before `until`; the time after the last.
  Clock::duration attempts(Clock::duration from, Clock::duration every, Clock::duration until,
                           const std::string& error) {
    for (; from < until; from += every) attempt(from, error);
    return from;
  }
  // The lines written, each with its time in whole seconds.
  std::vector<std::pair<long, std::string>> take() { return std::exchange(_written, {}); }

 private:
  static long seconds(Clock::duration t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
  }
  Clock::time_point _now;
  LinkReportFilter _filter;
  std::vector<std::pair<long, std::string>> _written;
};

std::string summary(const std::string& reason, int attempts, int seconds) {
  return "[ERROR] Expedition at 127.0.0.1:5010 still not reachable: " + reason + ", " + std::to_string(attempts) +
         " attempts in " + std::to_string(seconds) + " s";
}

// A night without Expedition, then Expedition, then it goes away again.
TEST(LinkReportFilter, SaysAFailureOnceThenOnceAMinuteAndTheReconnect) {
  FilterRun run;
  // Each attempt takes a little: the 20th after the first lands just past the minute.
  const auto every = 3s + 2ms;
  run.attempts(0s, every, 130s, kRefused);
  const auto next = 44 * every;  // the attempt after the last failed one, at 132 s
  EXPECT_EQ(run.take(), (std::vector<std::pair<long, std::string>>{
                            {0, "[ERROR] " + kRefused},
                            {0, "[INFO] " + kPause},
                            {60, summary("connection refused", 20, 60)},
                            {120, summary("connection refused", 20, 60)},
                        }));

  // Connected: the usual line, and everything of the connection as it comes, its loss too.
  run.at(next, "INFO", kConnected);
  run.at(next + 1s, "127.0.0.1", "#0,1,6.5");
  run.at(next + 2s, "INFO", "User channel 172 name: FstayT");
  run.at(next + 3s, "ERROR", "Line longer than 1048576 bytes without a line end: discarded");
  run.at(next + 3s, "ERROR", "Line longer than 1048576 bytes without a line end: discarded");
  run.at(next + 4s, "INFO", "Connection closed by server");
  run.at(next + 4s, "INFO", kPause);
  // The next attempt fails at once: a new failure, said at once; its repeats are not.
  run.attempts(next + 7s, every, next + 20s, kRefused);
  EXPECT_EQ(run.take(), (std::vector<std::pair<long, std::string>>{
                            {132, "[INFO] " + kConnected},
                            {133, "[127.0.0.1] #0,1,6.5"},
                            {134, "[INFO] User channel 172 name: FstayT"},
                            {135, "[ERROR] Line longer than 1048576 bytes without a line end: discarded"},
                            {135, "[ERROR] Line longer than 1048576 bytes without a line end: discarded"},
                            {136, "[INFO] Connection closed by server"},
                            {136, "[INFO] " + kPause},
                            {139, "[ERROR] " + kRefused},
                            {139, "[INFO] " + kPause},
                        }));

  // A connection lost with an error (a vanished peer's keep-alive), then a reconnect at the first attempt.
  const auto later = next + 200s;
  run.at(later, "INFO", kConnected);
  run.at(later + 20s, "ERROR", "Connection timed out");
  run.at(later + 20s, "INFO", kPause);
  run.at(later + 23s, "INFO", kConnected);
  EXPECT_EQ(run.take(), (std::vector<std::pair<long, std::string>>{
                            {332, "[INFO] " + kConnected},
                            {352, "[ERROR] Connection timed out"},
                            {352, "[INFO] " + kPause},
                            {355, "[INFO] " + kConnected},
                        }));
}

// Each failure in words that read on after "not reachable: ", counted over
// the minute at the pace its attempts really take.
TEST(LinkReportFilter, NamesEachKindOfFailureInTheSummary) {
  const struct {
    const char* what;
    std::string report;
    Clock::duration every;  // from one attempt's start to the next
    std::string summary;
  } cases[] = {
      {"refused", kRefused, 3s, summary("connection refused", 20, 60)},
      {"connect time-out", kTimeout, 8s, summary("connection timed out", 8, 64)},  // 5 s waited, then the pause
      {"lookup, Linux", "Host not found (authoritative)", 3s, summary("host not found (authoritative)", 20, 60)},
      {"lookup, Windows", "No such host is known.", 3s, summary("no such host is known", 20, 60)},
      {"no route", "No route to host", 3s, summary("no route to host", 20, 60)},
      {"Windows, one-letter word first", "A socket operation was attempted to an unreachable network.", 3s,
       summary("a socket operation was attempted to an unreachable network", 20, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilterRun run;
    run.attempts(0s, c.every, 61s + c.every, c.report);
    const auto written = run.take();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].second, "[ERROR] " + c.report);
    EXPECT_EQ(written[1].second, "[INFO] " + kPause);
    EXPECT_EQ(written[2].second, c.summary);
  }
}

// Expedition's machine going from refusing to unreachable is news: said at
// once, and the count starts again from it.
TEST(LinkReportFilter, SaysAChangeOfFailureAtOnce) {
  FilterRun run;
  const auto next = run.attempts(0s, 3s, 30s, kRefused);
  run.attempts(next, 3s, next + 61s, "No route to host");
  EXPECT_EQ(run.take(), (std::vector<std::pair<long, std::string>>{
                            {0, "[ERROR] " + kRefused},
                            {0, "[INFO] " + kPause},
                            {30, "[ERROR] No route to host"},
                            {30, "[INFO] " + kPause},
                            {90, summary("no route to host", 20, 60)},
                        }));
}

}  // namespace
}  // namespace kv3
