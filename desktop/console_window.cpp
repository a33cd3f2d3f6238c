#include "desktop/console_window.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/log_sink.hpp"
#include "desktop/widgets.hpp"

namespace kv3::gui {

ConsoleWindow::ConsoleWindow(ConsoleFeed& feed, const QString& title, const char* colour,
                             const std::optional<QString>& icon)
    : _feed(feed) {
  // A window of its own, neither transient nor modal: without a Qt parent.
  setUpTopLevel(this, title, QSize(700, 400), QSize(400, 200), icon);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(5, 5, 5, 5);
  buttons->setSpacing(0);
  auto* clearButton = new QPushButton("Clear");
  _pause = new QPushButton("Pause");
  _pause->setObjectName("pauseButton");
  buttons->addWidget(clearButton);
  buttons->addSpacing(5);
  buttons->addWidget(_pause);
  buttons->addStretch();
  layout->addLayout(buttons);

  _text = monospaceTextArea(9);  // a sentence has no spaces: it wraps anywhere
  _text->setReadOnly(true);  // selectable and copyable, and the line count stays exact
  _text->document()->setUndoRedoEnabled(false);  // an undo history would grow with every line
  _text->setStyleSheet(QString("QPlainTextEdit { background-color: black; color: %1; }").arg(colour));
  auto* textRow = new QHBoxLayout;
  textRow->setContentsMargins(5, 0, 5, 5);
  textRow->addWidget(_text);
  layout->addLayout(textRow, 1);

  connect(clearButton, &QPushButton::clicked, this, &ConsoleWindow::clear);
  connect(_pause, &QPushButton::clicked, this, &ConsoleWindow::togglePause);
  _feed.setPaused(false);
  _feed.attach(_text);
}

ConsoleWindow::~ConsoleWindow() {
  _feed.attach(nullptr);
  _feed.setPaused(false);
}

void ConsoleWindow::togglePause() {
  const bool paused = !_feed.paused();
  _feed.setPaused(paused);
  _pause->setText(paused ? "Resume" : "Pause");
}

void ConsoleWindow::clear() { _text->clear(); }

void ConsoleWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  emit closeRequested();
}

}  // namespace kv3::gui
