// Posting work from any thread to the UI thread. The target object may be
// destroyed at any time (the main window closes); work posted afterwards, or
// still queued then, is dropped instead of touching freed memory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace kv3::gui {

class UiPoster {
 public:
  explicit UiPoster(QObject* context) : _context(context) {}

  void post(std::function<void()> work) {
    std::lock_guard lock(_mutex);
    if (_context == nullptr) return;
    // Queued on the context: Qt drops it if the context dies before it runs.
    QMetaObject::invokeMethod(_context, std::move(work), Qt::QueuedConnection);
  }
  // UI thread: runs work after a delay, unless the context is gone by then.
  void later(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard lock(_mutex);
    if (_context != nullptr) QTimer::singleShot(delay, _context, std::move(work));
  }
  // Called on the UI thread before the context goes away.
  void detach() {
    std::lock_guard lock(_mutex);
    _context = nullptr;
  }

 private:
  std::mutex _mutex;
  QObject* _context;
};

}  // namespace kv3::gui
