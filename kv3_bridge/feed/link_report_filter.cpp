/*
 * Thins out a link's reports by tracking whether it is connected or failing. A failed attempt is
 * reduced to its bare reason, and that reason decides whether it repeats the one before. New
 * reasons pass through as they came, while repeats are counted until a summary is due. Reports
 * must arrive in the order the link made them, since each is judged by the state the earlier ones
 * left.
 */
#include "kv3_bridge/feed/link_report_filter.hpp"

#include <utility>

#include "kv3_bridge/feed/tcp_listener.hpp"

namespace kv3 {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::string report_line(std::string_view source, std::string_view text) {
  std::string out;
  out.reserve(source.size() + text.size() + 3);
  out.append("[").append(source).append("] ").append(text);
  return out;
}

}  // namespace

std::string link_failure_words(std::string_view text) {
  // The endpoint after the prefix is dropped because the summary names it already.
  if (text.starts_with(TCPListener::kRefusedPrefix)) return "connection refused";
  if (text.starts_with(TCPListener::kTimeoutPrefix)) return "connection timed out";
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  std::string words(text);
  // A capital that only starts the sentence goes ("A socket...", "No route..."); "IPv4" stays.
  if (!words.empty() && is_upper(words[0]) && (words.size() == 1 || !is_upper(words[1])))
    words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return words;
}

LinkReportFilter::LinkReportFilter(std::string endpoint, Clock clock, std::chrono::seconds period)
    : _endpoint(std::move(endpoint)), _clock(std::move(clock)), _period(period) {}

std::optional<std::string> LinkReportFilter::line(std::string_view source, std::string_view text) {
  if (source == "INFO" && text.starts_with(TCPListener::kConnectedPrefix)) {
    _connected = true;
    _failing = false;
    _write_next_pause = false;
    return report_line(source, text);
  }
  if (source == "INFO" && text == TCPListener::kReconnecting) {
    // After a lost connection, or after a failure that was written: said as it is.
    if (_failing && !_write_next_pause) return std::nullopt;
    // Cleared only here, so errors between losing a connection and this pause are still written as
    // they come.
    _connected = false;
    _write_next_pause = false;
    return report_line(source, text);
  }
  // Not connected, the link's only errors are its failed attempts.
  if (source != "ERROR" || _connected) return report_line(source, text);

  std::string words = link_failure_words(text);
  const auto now = _clock();
  if (!_failing || words != _reason) {
    _failing = true;
    _write_next_pause = true;
    _reason = std::move(words);
    _last_line = now;
    _attempts = 0;
    return report_line(source, text);
  }
  // The written failure itself is not counted: with one at 0 s and repeats every 3 s, the repeat
  // at 60 s is the 20th and brings the summary.
  ++_attempts;
  const auto elapsed = now - _last_line;
  if (elapsed < _period) return std::nullopt;
  const auto seconds = std::chrono::round<std::chrono::seconds>(elapsed).count();
  std::string summary = "Expedition at " + _endpoint + " still not reachable: " + _reason + ", " +
                        std::to_string(_attempts) + (_attempts == 1 ? " attempt" : " attempts") + " in " +
                        std::to_string(seconds) + " s";
  _last_line = now;
  _attempts = 0;
  return report_line("ERROR", summary);
}

}  // namespace kv3
