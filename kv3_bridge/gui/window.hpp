// A top-level window that asks its owner before it closes: the close box
// runs a handler instead of closing by itself.
#pragma once

#include <functional>

#include <QCloseEvent>
#include <QWidget>

namespace kv3::gui {

class Window : public QWidget {
 public:
  explicit Window(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Window) : QWidget(parent, flags) {}
  std::function<void()> on_close;  // runs on the close box; it destroys the window itself

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close) {
      event->ignore();
      on_close();
    } else {
      event->accept();
    }
  }
};

}  // namespace kv3::gui
