// A data console: the lines of one feed of the log sink, with Clear and
// Pause. One class for both consoles; the feed outlives the window.
#pragma once

#include <optional>

#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace kv3::gui {

class ConsoleFeed;

class ConsoleWindow : public QWidget {
  Q_OBJECT

 public:
  // colour: of the text on black.
  ConsoleWindow(ConsoleFeed& feed, const QString& title, const char* colour, const std::optional<QString>& icon);
  // Lines that arrive after this are lost; the feed is no longer paused.
  ~ConsoleWindow() override;

  QPlainTextEdit* text() const { return _text; }
  void togglePause();
  void clear();

 signals:
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  ConsoleFeed& _feed;
  QPlainTextEdit* _text = nullptr;
  QPushButton* _pause = nullptr;
};

}  // namespace kv3::gui
