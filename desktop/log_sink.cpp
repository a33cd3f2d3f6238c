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

void LogSink::log(ConsoleFeed& feed, std::string_view message) {
  if (feed.paused()) return;  // before the time stamp: a paused console costs one flag read
  std::string line = log_line(log_timestamp(), message);
  line += '\n';
  if (feed.push(std::move(line))) _poster.post([self = shared_from_this(), &feed] { self->flush(feed); });
}

void LogSink::flush(ConsoleFeed& feed) {
  ConsoleBuffer::Batch batch = feed.take();
  QPlainTextEdit* text = feed.text();
  if (text == nullptr) return;  // closed meanwhile: the lines are lost
  if (batch.dropped > 0) batch.lines.push_back(log_line(log_timestamp(), dropped_lines_message(batch.dropped)) + '\n');
  appendLines(*text, batch.lines);
  text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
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
  std::string line = "[";
  line.append(source).append("] ").append(data);
  log(_tcp, line);
  requestStatsRefresh();
}

void LogSink::requestStatsRefresh() {
  if (_refreshPosted.exchange(true)) return;
  _poster.post([self = shared_from_this()] {
    self->_refreshPosted = false;
    if (self->_refreshStats) self->_refreshStats();
  });
}

}  // namespace kv3::gui
