// The log sink behind the two data consoles. Other threads hand over lines
// here; it outlives the window, so a late line from the TCP link or an HTTP
// worker finds no console and is dropped rather than touching freed memory.
//
// Lines are queued and appended in batches, one posted flush per batch, so a
// flood of sentences cannot swamp the event loop. Every line, its order and
// the trim rule are kept exactly as if each line were appended on its own,
// unless the UI thread falls so far behind that the queue is full: then new
// lines are dropped and the console says how many once it catches up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>

#include "kv3_bridge/console_queue.hpp"
#include "kv3_bridge/gui/ui_poster.hpp"

class QPlainTextEdit;

namespace kv3::gui {

struct ConsoleFeed {
  // A console keeps fewer than a thousand lines: a longer batch would mostly
  // be trimmed away again, after costing the UI thread its layout.
  static constexpr std::size_t kQueueLines = 1000;
  // Long lines are laid out whole; a batch of megabytes would freeze the window.
  static constexpr std::size_t kQueueBytes = 2u << 20;

  std::atomic<bool> paused{false};
  QPointer<QPlainTextEdit> text;  // UI thread only; null while the console is closed
  std::mutex queue_mutex;
  ConsoleBuffer queue{{kQueueLines, kQueueBytes}};  // "[ts] message\n" lines not yet appended
  bool flush_posted = false;
};

class LogSink : public std::enable_shared_from_this<LogSink> {
 public:
  static constexpr int kLineLimit = 1000;  // the append that reaches this many lines...
  static constexpr int kTrimLines = 99;    // ...drops the oldest 99

  explicit LogSink(QObject* context) : poster(context) {}

  // Any thread: dropped at once when paused, else time-stamped here and
  // queued, its controls escaped (see log_line).
  void log(ConsoleFeed& feed, std::string_view message);
  // Any thread: asks the UI thread for one statistics refresh (coalesced).
  void request_stats_refresh();
  // Any thread: a report or received line of the TCP link, "[{source}] {data}", then a refresh.
  void packet(std::string_view source, std::string_view data);
  // Appends lines to a text area, each with the trim rule (UI thread).
  static void append_lines(QPlainTextEdit& text, const std::vector<std::string>& lines);

  ConsoleFeed tcp;
  ConsoleFeed api;
  UiPoster poster;
  std::function<void()> refresh_stats;  // runs on the UI thread

 private:
  void flush(ConsoleFeed& feed);
  std::atomic<bool> _refresh_posted{false};
};

}  // namespace kv3::gui
