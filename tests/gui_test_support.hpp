// Helpers shared by the window tests: waiting on the event loop, and the
// record of message boxes the tests answer.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "desktop/message_boxes.hpp"

class QWidget;

namespace kv3::test {

// Runs the event loop until pred holds; false when it did not within the time.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs pending work, deletions of closed windows included.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The widget of that class and object name under parent; a failure when there is none.
template <class W>
W* child(const QObject* parent, const char* name) {
  W* w = parent ? parent->findChild<W*>(name) : nullptr;
  EXPECT_NE(w, nullptr) << "no " << name;
  return w;
}

struct Box {
  gui::BoxKind kind;
  QWidget* owner;
  QString title;
  QString text;
};

}  // namespace kv3::test
