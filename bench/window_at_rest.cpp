// The desktop window at rest, for the rest bench (bench/rest): the real
// application, its main window shown and the bridge started against a running
// feed, until SIGTERM. With --consoles both data consoles are open too.
//   usage: window_at_rest EXPEDITION_PORT API_PORT [--consoles]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include "desktop/application.hpp"
#include "desktop/main_window.hpp"

namespace {

int quit_pipe[2] = {-1, -1};

void on_term(int) {
  const char c = 0;
  [[maybe_unused]] const auto n = ::write(quit_pipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s EXPEDITION_PORT API_PORT [--consoles]\n", argv[0]);
    return 2;
  }
  const bool consoles = argc > 3 && std::string(argv[3]) == "--consoles";
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quit_pipe) != 0) return 1;
  std::signal(SIGTERM, on_term);

  QApplication app(argc, argv);
  QSocketNotifier quit(quit_pipe[0], QSocketNotifier::Read);
  QObject::connect(&quit, &QSocketNotifier::activated, &app, &QApplication::quit);

  auto* gui = new kv3::gui::ExpeditionServerGUI;
  kv3::Endpoints endpoints = gui->mainWindow()->endpoints();
  endpoints.exp_port = argv[1];
  endpoints.rest_ip = "127.0.0.1";
  endpoints.rest_port = argv[2];
  gui->mainWindow()->setEndpoints(endpoints);
  gui->arm();
  if (consoles) {
    gui->openTcpConsole();
    gui->openApiConsole();
  }
  gui->startServer();
  const int rc = QApplication::exec();
  delete gui;
  return rc;
}
