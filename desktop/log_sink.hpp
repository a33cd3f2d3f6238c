// The log sink behind the two data consoles. Other threads hand over lines
// here; it outlives the windows, so a late line from the TCP link or an HTTP
// worker finds no console and is dropped rather than touching freed memory.
//
// Lines are queued and appended in batches, one posted flush per batch, so a
// flood of sentences cannot swamp the event loop. Every line, its order and
// the trim rule are kept exactly as if each line were appended on its own,
// unless the UI thread falls so far behind that the queue is full: then new
// lines are dropped and the console says how many once it catches up.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>

#include "desktop/ui_poster.hpp"
#include "kv3_bridge/console_queue.hpp"

class QPlainTextEdit;

namespace kv3::gui {

// One console's side of the sink: its paused flag, the text area it shows
// in while open, and the lines waiting for the UI thread.
class ConsoleFeed {
 public:
  // A console keeps fewer than a thousand lines: a longer batch would mostly
  // be trimmed away again, after costing the UI thread its layout.
  static constexpr std::size_t kQueueLines = 1000;
  // Long lines are laid out whole; a batch of megabytes would freeze the window.
  static constexpr std::size_t kQueueBytes = 2u << 20;

  bool paused() const { return _paused; }  // any thread
  void setPaused(bool paused) { _paused = paused; }
  // Any thread: a closed console takes no lines (they would be lost anyway).
  bool open() const { return _open; }
  // UI thread only: the text area, null while the console is closed.
  QPlainTextEdit* text() const { return _text.data(); }
  void attach(QPlainTextEdit* text) {
    _text = text;
    _open = text != nullptr;
  }

  // Any thread: queues a line; true when a flush must be posted for it.
  bool push(std::string line);
  // The queued lines, for the flush.
  ConsoleBuffer::Batch take();
  // UI thread, after a flush: the console rests, and lines that come
  // meanwhile wait for its end instead of posting a flush each; false when
  // one is posted already.
  bool rest();

 private:
  std::atomic<bool> _paused{false};
  std::atomic<bool> _open{false};
  QPointer<QPlainTextEdit> _text;
  std::mutex _queueMutex;
  ConsoleBuffer _queue{{kQueueLines, kQueueBytes}};  // "[ts] message\n" lines not yet appended
  bool _flushPosted = false;
  std::chrono::steady_clock::time_point _lastFlush;  // UI thread
  friend class LogSink;
};

class LogSink : public std::enable_shared_from_this<LogSink> {
 public:
  // A console and the statistics keep the console's pace (console_pace,
  // kConsoleBeat): each update wakes the UI thread and repaints.
  // Lines coming at a rate that would gather this many in a beat are a flood:
  // the console takes the next batch at once, as a rest would only fill its queue.
  static constexpr std::size_t kFloodBatchLines = ConsoleFeed::kQueueLines / 4;

  static constexpr int kLineLimit = 1000;  // the append that reaches this many lines...
  static constexpr int kTrimLines = 99;    // ...drops the oldest 99

  explicit LogSink(QObject* context) : _poster(context) {}

  // Any thread: dropped at once when paused, else time-stamped here and
  // queued, its controls escaped (see log_line).
  void log(ConsoleFeed& feed, std::string_view message);
  // Any thread: asks the UI thread for one statistics refresh (coalesced).
  void requestStatsRefresh();
  // Any thread: a report or received line of the TCP link, "[{source}] {data}".
  // No statistics refresh: what a packet changes (the channel counts) is
  // counted by the status refresh, once a second.
  void packet(std::string_view source, std::string_view data);
  // Appends lines to a text area, each with the trim rule (UI thread).
  static void appendLines(QPlainTextEdit& text, const std::vector<std::string>& lines);

  ConsoleFeed& tcp() { return _tcp; }
  ConsoleFeed& api() { return _api; }
  // UI thread: what a statistics refresh runs.
  void setStatsRefresh(std::function<void()> refresh) { _refreshStats = std::move(refresh); }
  // UI thread, before the context goes: later work is dropped.
  void detach() { _poster.detach(); }

 private:
  void flush(ConsoleFeed& feed, bool afterRest = false);
  void refreshStats(bool afterRest);
  void releaseStats();
  ConsoleFeed _tcp;
  ConsoleFeed _api;
  UiPoster _poster;
  std::function<void()> _refreshStats;
  std::atomic<bool> _refreshPosted{false};  // a refresh is posted, or the statistics rest
  std::atomic<bool> _refreshWanted{false};  // asked for during the rest
  std::chrono::steady_clock::time_point _lastRefresh;  // UI thread
};

}  // namespace kv3::gui
