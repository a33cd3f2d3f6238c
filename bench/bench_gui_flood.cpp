// Responsiveness of the window under a flood of Expedition lines: the real
// application, started against expedition_sim sending thousands of sentences
// a second, both data consoles open and a watch polling. A 10 ms timer on the
// UI thread measures how late the event loop runs it; memory is sampled as
// the consoles fill and trim.
//
// Usage: bench_gui_flood SIM_PATH [seconds] [sentences_per_second] [watch_polls_per_second]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "desktop/application.hpp"
#include "desktop/console_window.hpp"
#include "desktop/main_window.hpp"
#include "support/http_client.hpp"

namespace {

// The value in kB that /proc gives after the VmRSS: key, or -1 where that file or key does not
// exist.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      status >> v;
      return v;
    }
  }
  return -1;
}

// Binding to port 0 (addr is zeroed) makes the kernel pick an unused loopback port, which
// getsockname reads back in network byte order.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SIM_PATH [seconds] [sentences_per_second] [watch_polls_per_second]\n", argv[0]);
    return 2;
  }
  const std::string sim = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 15;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 3000;
  const int poll_rate = argc > 4 ? std::atoi(argv[4]) : 10;

  // The process id in the name keeps two runs apart. PROGRAMDATA has to be set before the GUI is
  // constructed.
  const auto data_dir = std::filesystem::temp_directory_path() / ("kv3-gui-flood-" + std::to_string(::getpid()));
  ::setenv("PROGRAMDATA", data_dir.c_str(), 1);

  const int exp_port = free_port();
  const int http_port = free_port();
  // The simulator runs 10 s longer than the measurement, 25 s for the default 15, so the flood
  // lasts through start-up and the whole window. The trailing & lets the shell return at once, so
  // the status checked next is the shell's.
  const std::string sim_cmd = sim + " --quiet --port " + std::to_string(exp_port) + " --rate " + std::to_string(rate) +
                              " --duration " + std::to_string(seconds + 10) + " > /dev/null 2>&1 &";
  if (std::system(sim_cmd.c_str()) != 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  QApplication app(argc, argv);
  auto* gui = new kv3::gui::ExpeditionServerGUI;
  kv3::Endpoints endpoints = gui->mainWindow()->endpoints();
  endpoints.exp_port = std::to_string(exp_port);
  endpoints.rest_ip = "127.0.0.1";
  endpoints.rest_port = std::to_string(http_port);
  // The changed copy has to be handed back before arm() and startServer(), so that the run uses
  // the two free ports.
  gui->mainWindow()->setEndpoints(endpoints);
  gui->arm();
  gui->openTcpConsole();
  gui->openApiConsole();
  gui->startServer();

  std::atomic<bool> polling{true};
  std::atomic<long> polls{0};
  std::thread watch([&] {
    kv3::support::HttpClient client("127.0.0.1", static_cast<std::uint16_t>(http_port));
    // Testing poll_rate here also protects the division below: 0 skips the loop altogether. At 10
    // the pause is 100 ms, added to the time the request itself takes.
    while (polling && poll_rate > 0) {
      if (client.get("/watch")) ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / poll_rate));
    }
  });

  std::vector<double> lateness_ms;
  QElapsedTimer clock;
  clock.start();
  qint64 expected = 10;
  QTimer tick;
  // Qt's default coarse timer may shift a tick by some percent of its interval, which would show
  // up as lateness.
  tick.setTimerType(Qt::PreciseTimer);
  // Each tick is due 10 ms after the previous one ran, so one stall counts once. A tick due at 20
  // ms that runs at 35 records 15, and the next is due at 45. Early ticks count as 0.
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    lateness_ms.push_back(static_cast<double>(std::max<qint64>(0, now - expected)));
    expected = now + 10;
  });
  tick.start(10);

  std::vector<long> rss;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { rss.push_back(rss_kib()); });
  sampler.start(1000);

  int tcp_lines = 0;
  QTimer::singleShot(seconds * 1000, [&] {
    // Read on the UI thread while the event loop still runs. An empty text document already has
    // one block, hence the 1 taken off when printing.
    tcp_lines = gui->tcpConsole()->text()->document()->blockCount();
    app.quit();
  });
  app.exec();
  // The thread uses locals of main by reference, so it is stopped and joined before they are read
  // for the report.
  polling = false;
  watch.join();

  const auto channels = gui->dataStore()->get_status().channel_count;
  std::sort(lateness_ms.begin(), lateness_ms.end());
  // Needs the sorted vector. The index is rounded down: with 1500 ticks, p99 is element 1484 (0.99
  // * 1499).
  auto pct = [&](double p) { return lateness_ms.empty() ? 0.0 : lateness_ms[static_cast<std::size_t>(p * (lateness_ms.size() - 1))]; };
  std::printf("flood: %d sentences/s for %d s, both consoles open, /watch polled %ld times\n", rate, seconds,
              polls.load());
  std::printf("event-loop lateness of a 10 ms timer: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu ticks)\n", pct(0.5),
              pct(0.99), lateness_ms.empty() ? 0.0 : lateness_ms.back(), lateness_ms.size());
  std::printf("RSS (MiB) each second:");
  for (long r : rss) std::printf(" %.1f", static_cast<double>(r) / 1024.0);
  std::printf("\nstore records %zu, TCP console lines %d\n", channels, tcp_lines - 1);
  // The simulator may have ended already: pkill's status tells nothing worth a line.
  if (std::system(("pkill -f 'expedition_sim --quiet --port " + std::to_string(exp_port) + "'").c_str()) != 0) {
  }
  std::filesystem::remove_all(data_dir);
  std::fflush(stdout);
  // _Exit runs no destructors and flushes no streams, so the data directory is removed and stdout
  // flushed by hand just before.
  std::_Exit(0);
}
