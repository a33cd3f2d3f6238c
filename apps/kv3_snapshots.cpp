// Development tool: pictures of every window for a look at the layout.
// Starts the real application against a running Expedition (or simulator),
// opens each window in turn and saves it as a PNG into the output folder.
//
// Usage: kv3_snapshots OUTPUT_DIR [expedition_port]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"

namespace {

void pause_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void save(QWidget* w, const QString& dir, const QString& name) {
  if (w == nullptr) return;
  pause_ms(300);
  const QString path = dir + "/" + name + ".png";
  w->grab().save(path);
  std::printf("%s  (%dx%d)\n", qPrintable(path), w->width(), w->height());
}

QWidget* window_titled(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [expedition_port]\n", argv[0]);
    return 2;
  }
  kv3::reload_channels();
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  // Boxes would block the run; note them instead.
  kv3::gui::set_message_box_hook([](kv3::gui::BoxKind, QWidget*, const QString& title, const QString& text) {
    std::printf("box: %s: %s\n", qPrintable(title), qPrintable(text));
    return false;
  });

  auto* gui = new kv3::gui::ExpeditionServerGUI;
  if (argc > 2) gui->exp_port_entry->setText(argv[2]);
  gui->rest_ip_entry->setText("127.0.0.1");
  gui->rest_port_entry->setText("5099");
  gui->arm();
  gui->_start_server();
  gui->_open_tcp_console();
  gui->_open_api_console();
  pause_ms(2500);
  save(gui->root, out, "main-window");
  save(gui->tcp_console.window, out, "tcp-console");
  save(gui->api_console.window, out, "api-console");

  gui->_open_settings();
  save(gui->settings_window, out, "settings");
  gui->_open_channel_editor();
  save(gui->channel_editor_window, out, "channel-editor");
  gui->_close_channel_editor();
  gui->_close_settings();
  gui->_open_help_file();
  save(window_titled("Help"), out, "help");
  gui->_open_eula_file();
  save(window_titled("End User License Agreement"), out, "eula");
  gui->_show_about();
  save(window_titled("About Kestrova3 Bridge"), out, "about");
  std::fflush(stdout);
  std::_Exit(0);
}
