#include "kv3_bridge/gui/log_sink.hpp"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "kv3_bridge/log_line.hpp"

namespace kv3::gui {

void LogSink::log(ConsoleFeed& feed, std::string_view message) {
  if (feed.paused) return;  // before the time stamp: a paused console costs one flag read
  std::string line = log_line(log_timestamp(), message);
  line += '\n';
  bool post = false;
  {
    std::lock_guard lock(feed.queue_mutex);
    feed.queue.push(std::move(line));  // a drop, too, is reported by the flush
    post = !feed.flush_posted;
    feed.flush_posted = true;
  }
  if (post) poster.post([self = shared_from_this(), &feed] { self->flush(feed); });
}

void LogSink::flush(ConsoleFeed& feed) {
  ConsoleBuffer::Batch batch;
  {
    std::lock_guard lock(feed.queue_mutex);
    batch = feed.queue.take();
    feed.flush_posted = false;
  }
  QPlainTextEdit* text = feed.text.data();
  if (text == nullptr) return;  // closed meanwhile: the lines are lost
  if (batch.dropped > 0) batch.lines.push_back(log_line(log_timestamp(), dropped_lines_message(batch.dropped)) + '\n');
  append_lines(*text, batch.lines);
  text->verticalScrollBar()->setValue(text->verticalScrollBar()->maximum());
}

void LogSink::append_lines(QPlainTextEdit& text, const std::vector<std::string>& lines) {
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
  log(tcp, line);
  request_stats_refresh();
}

void LogSink::request_stats_refresh() {
  if (_refresh_posted.exchange(true)) return;
  poster.post([self = shared_from_this()] {
    self->_refresh_posted = false;
    if (self->refresh_stats) self->refresh_stats();
  });
}

}  // namespace kv3::gui
