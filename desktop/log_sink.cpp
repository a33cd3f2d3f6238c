#include "desktop/log_sink.hpp"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "kv3_bridge/log_line.hpp"

namespace kv3::gui {

bool ConsoleFeed::push(std::string line) {
  std::lock_guard lock(_queueMutex);
  _queue.push(std::move(line));  // a drop, too, is reported by the flush
  const bool post = !_flushPosted;
  _flushPosted = true;
  return post;
}

ConsoleBuffer::Batch ConsoleFeed::take() {
  std::lock_guard lock(_queueMutex);
  _flushPosted = false;
  return _queue.take();
}

bool ConsoleFeed::rest() {
  std::lock_guard lock(_queueMutex);
  if (_flushPosted) return false;
  _flushPosted = true;
  return true;
}

void LogSink::log(ConsoleFeed& feed, std::string_view message) {
  // Before the time stamp: a paused or closed console costs a flag read.
  if (feed.paused() || !feed.open()) return;
  std::string line = log_line(log_timestamp(), message);
  line += '\n';
  if (feed.push(std::move(line))) _poster.post([self = shared_from_this(), &feed] { self->flush(feed); });
}

void LogSink::flush(ConsoleFeed& feed, bool afterRest) {
  ConsoleBuffer::Batch batch = feed.take();
  QPlainTextEdit* text = feed.text();
  if (text == nullptr) return;  // closed meanwhile: the lines are lost
  const std::size_t count = batch.lines.size();
  if (count == 0) return;  // the end of a rest that gathered nothing
  if (batch.dropped > 0) batch.lines.push_back(log_line(log_timestamp(), dropped_lines_message(batch.dropped)) + '\n');
  appendLines(*text, batch.lines);
  text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
  // A rest that gathered lines rests again: they still come steadily. A
  // rate at which a beat would gather a quarter of the queue is a flood: a
  // rest would only fill the queue and drop lines, so the next batch goes at once.
  const auto now = std::chrono::steady_clock::now();
  const ConsolePace pace = console_pace(count, now - feed._lastFlush);
  feed._lastFlush = now;
  const bool flood = static_cast<double>(count) * pace.per_beat >= static_cast<double>(kFloodBatchLines);
  if ((pace.steady || afterRest) && !flood && feed.rest())
    _poster.later(kConsoleBeat, [self = shared_from_this(), &feed] { self->flush(feed, true); });
}

void LogSink::appendLines(QPlainTextEdit& text, const std::vector<std::string>& lines) {
  QTextDocument* doc = text.document();
  // One edit block for the batch: the cursors then skip laying out the long
  // lines they pass, and the layout is made once at the end.
  QTextCursor cursor(doc);
  cursor.beginEditBlock();
  for (const std::string& line : lines) {
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    // Each line ends with a line break, so the block count is the line number
    // of the last character: one more than the complete lines.
    if (doc->blockCount() > kLineLimit) {
      QTextCursor head(doc);
      head.setPosition(0);
      head.setPosition(doc->findBlockByNumber(kTrimLines).position(), QTextCursor::KeepAnchor);
      head.removeSelectedText();
    }
  }
  cursor.endEditBlock();
}

void LogSink::packet(std::string_view source, std::string_view data) {
  if (_tcp.paused() || !_tcp.open()) return;
  std::string line = "[";
  line.append(source).append("] ").append(data);
  log(_tcp, line);
}

void LogSink::requestStatsRefresh() {
  _refreshWanted = true;
  if (_refreshPosted.exchange(true)) return;
  _poster.post([self = shared_from_this()] { self->refreshStats(false); });
}

// UI thread, with the posted flag set: a refresh, then a rest while asked
// steadily. A rest that was asked for again refreshes and rests once more.
void LogSink::refreshStats(bool afterRest) {
  _refreshWanted = false;
  if (_refreshStats) _refreshStats();
  const auto now = std::chrono::steady_clock::now();
  const bool steady = console_pace(1, now - _lastRefresh).steady;
  _lastRefresh = now;
  if (steady || afterRest) {
    _poster.later(kConsoleBeat, [self = shared_from_this()] {
      if (self->_refreshWanted) self->refreshStats(true);
      else self->releaseStats();
    });
  } else {
    releaseStats();
  }
}

void LogSink::releaseStats() {
  // Cleared first: a request from now on posts its own refresh, or is seen here.
  _refreshPosted = false;
  if (_refreshWanted && !_refreshPosted.exchange(true))
    _poster.post([self = shared_from_this()] { self->refreshStats(false); });
}

}  // namespace kv3::gui
