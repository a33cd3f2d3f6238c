// Development tool: pictures of every window for a look at the layout.
// Starts the real application against a running Expedition (or simulator),
// takes the main window through its states (stopped, running, watch API port
// taken), lets a client poll the watch API so the consoles have traffic, opens
// every other window in turn, brings up every message box the user can meet,
// and saves each as a PNG into the output folder, a box's named after its title.
//
// Usage: kv3_snapshots OUTPUT_DIR [expedition_port]
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QWidget>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "desktop/application.hpp"
#include "desktop/channel_editor.hpp"
#include "desktop/console_window.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_boxes.hpp"
#include "desktop/settings_window.hpp"
#include "kv3_bridge/platform/network_profile.hpp"
#include "support/http_client.hpp"

namespace {

QString g_out;

void pause_ms(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void save(QWidget* w, const QString& name) {
  if (w == nullptr) {
    std::printf("%s: no window\n", qPrintable(name));
    return;
  }
  pause_ms(300);  // laid out and painted
  const QString path = g_out + "/" + name + ".png";
  w->grab().save(path);
  std::printf("%s  (%dx%d)\n", qPrintable(path), w->width(), w->height());
}

QWidget* window_titled(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

// Clicks the button of that text in the window, as the user would.
void click(QWidget* window, const QString& text) {
  if (window != nullptr)
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
      if (b->text() == text) return b->click();
  std::printf("no button %s\n", qPrintable(text));
}

// The pictures of boxes: "box-" and the title in lower case with dashes, then
// what the scenario adds to tell boxes of one title apart.
QString g_box_detail;
QSet<QString> g_box_names;

QString box_picture_name(const QString& title) {
  QString name = "box-" + title.toLower().replace(QRegularExpression("[^a-z0-9]+"), "-");
  while (name.endsWith('-')) name.chop(1);
  if (!g_box_detail.isEmpty()) name += "-" + g_box_detail;
  // Never one picture over another.
  const QString first = name;
  for (int n = 2; g_box_names.contains(name); ++n) name = first + "-" + QString::number(n);
  g_box_names.insert(name);
  return name;
}

// Does what must bring up `count` boxes, and says so when fewer came.
void expect_boxes(int count, const QString& detail, const std::function<void()>& action) {
  const auto before = g_box_names.size();
  g_box_detail = detail;
  action();
  g_box_detail.clear();
  if (g_box_names.size() - before < count)
    std::printf("%s: %d box(es) expected, %d shown\n", qPrintable(detail.isEmpty() ? QString("?") : detail), count,
                static_cast<int>(g_box_names.size() - before));
}

// A few watch requests from another thread, as a watch would make them.
void poll_watch_api(int port) {
  std::thread([port] {
    kv3::support::HttpClient client("127.0.0.1", static_cast<std::uint16_t>(port));
    for (const char* path : {"/status", "/watch", "/channel/BSP", "/watch/custom?channels=BSP,TWS", "/nothing"})
      client.get(path);
  }).join();
}

// A watch polling every half second, and another asking for two channels every
// second, until told to stop: the Watches panel's rows.
class Watches {
 public:
  explicit Watches(int port)
      : _thread([this, port] {
          kv3::support::HttpClient client("127.0.0.1", static_cast<std::uint16_t>(port));
          for (int i = 0; !_stop; ++i) {
            client.get("/watch");
            if (i % 2 == 0) client.get("/watch/custom?channels=BSP,TWS");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
        }) {}
  ~Watches() {
    _stop = true;
    _thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// An Expedition that takes the connection and sends nothing.
class SilentExpedition {
 public:
  SilentExpedition() : _acceptor(_io, {boost::asio::ip::address_v4::loopback(), 0}) {
    _acceptor.async_accept(_peer, [](const boost::system::error_code&) {});
    _thread = std::thread([this] { _io.run(); });
  }
  ~SilentExpedition() {
    _io.stop();
    _thread.join();
  }
  int port() const { return _acceptor.local_endpoint().port(); }

 private:
  boost::asio::io_context _io;
  boost::asio::ip::tcp::acceptor _acceptor;
  boost::asio::ip::tcp::socket _peer{_io};
  std::thread _thread;
};

// A port nothing listens on (bound, then given back).
int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [expedition_port]\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  g_out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_out);
  // Boxes would wait for a click: each is shown without waiting, pictured and
  // closed; a question is answered Yes, so what follows it is pictured too.
  kv3::gui::setMessageBoxHook([](kv3::gui::BoxKind kind, QWidget* owner, const QString& title,
                                 const QString& text) {
    std::printf("box: %s: %s\n", qPrintable(title), qPrintable(text));
    using Kind = kv3::gui::BoxKind;
    const auto icon = kind == Kind::warning    ? QMessageBox::Warning
                      : kind == Kind::error    ? QMessageBox::Critical
                      : kind == Kind::question ? QMessageBox::Question
                                               : QMessageBox::Information;
    QMessageBox box(icon, title, text, kind == Kind::question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    owner);
    box.show();
    save(&box, box_picture_name(title));
    return true;
  });

  auto* gui = new kv3::gui::ExpeditionServerGUI;
  kv3::gui::MainWindow* main = gui->mainWindow();
  kv3::Endpoints endpoints = main->endpoints();
  if (argc > 2) endpoints.exp_port = argv[2];
  endpoints.rest_ip = "127.0.0.1";
  const int api_port = free_port();
  endpoints.rest_port = std::to_string(api_port);
  main->setEndpoints(endpoints);
  gui->arm();
  save(main, "main-stopped");

  // Before the simulator's MagVar arrives: no MagVar to convert with.
  gui->openSettings();
  expect_boxes(1, "", [&] {
    if (auto* convert = gui->settingsWindow()->findChild<QCheckBox*>("convertBearingsCheck")) convert->click();
  });
  gui->closeSettings();

  gui->openTcpConsole();
  gui->openApiConsole();
  gui->startServer();
  // What Start showed, before the first refresh a second later tells what the link did.
  save(main, "main-connecting");
  auto watches = std::make_unique<Watches>(api_port);
  pause_ms(2500);
  poll_watch_api(api_port);
  pause_ms(1000);
  save(main, "main-receiving");
  save(gui->tcpConsole(), "tcp-console");
  save(gui->apiConsole(), "api-console");

  // Connected to an Expedition that sends nothing, then to none at all.
  const std::string simulator_port = endpoints.exp_port;
  {
    SilentExpedition silent;
    gui->stopServer();
    endpoints.exp_port = std::to_string(silent.port());
    main->setEndpoints(endpoints);
    gui->startServer();
    pause_ms(6500);
    save(main, "main-no-data");
    gui->stopServer();
  }
  endpoints.exp_port = std::to_string(free_port());
  main->setEndpoints(endpoints);
  gui->startServer();
  pause_ms(1500);
  save(main, "main-not-reachable");
  gui->stopServer();
  endpoints.exp_port = simulator_port;
  main->setEndpoints(endpoints);
  save(main, "main-stopped-after-run");
  watches.reset();

  // Another program on the watch API port.
  gui->stopServer();
  auto other = kv3::create_api_app(std::make_shared<kv3::ExpeditionDataStore>(gui->catalogue()), std::nullopt, {});
  std::string error;
  const auto taken = other->serve("127.0.0.1", 0, error);
  if (taken) {
    endpoints.rest_port = std::to_string(taken->port());
    main->setEndpoints(endpoints);
    expect_boxes(1, "", [&] { gui->startServer(); });
    save(main, "main-api-port-taken");
    gui->stopServer();
  }

  // The watch API on every network, one of them Public (as Windows would say).
  kv3::platform::set_network_profiles_hook([] {
    return std::vector<kv3::platform::NetworkProfile>{
        {"Wi-Fi", "BoatNet", kv3::platform::NetworkCategory::public_, {"192.168.1.20"}},
        {"Ethernet", "Navigation", kv3::platform::NetworkCategory::private_, {"10.0.0.5"}}};
  });
  {
    const kv3::Endpoints before = endpoints;
    endpoints.rest_ip = "0.0.0.0";
    endpoints.rest_port = std::to_string(free_port());
    main->setEndpoints(endpoints);
    gui->startServer();
    pause_ms(1500);
    save(main, "main-public-network");
    gui->stopServer();
    endpoints = before;
    main->setEndpoints(endpoints);
  }
  kv3::platform::set_network_profiles_hook({});

  // Ports that stop a Start: the same for both, letters in one, one out of range.
  const kv3::Endpoints typed = endpoints;
  const auto start_with_api_port = [&](const std::string& port) {
    endpoints.rest_port = port;
    main->setEndpoints(endpoints);
    click(main, "Start");
  };
  expect_boxes(1, "", [&] { start_with_api_port(endpoints.exp_port); });
  expect_boxes(1, "letters", [&] { start_with_api_port("50O1"); });
  expect_boxes(1, "out-of-range", [&] { start_with_api_port("70000"); });
  endpoints = typed;
  main->setEndpoints(endpoints);
  main->setEndpoints({"192.168.100.200", endpoints.exp_port, "255.255.255.255", "65535"});
  save(main, "main-longest-entries");
  main->setMqttState(kv3::MqttLinkState::publishing, "broker.example.com:1883");
  save(main, "main-mqtt-publishing");
  main->setMqttState(kv3::MqttLinkState::retrying, "broker.example.com:1883");
  save(main, "main-mqtt-retrying");
  main->setMqttState(kv3::MqttLinkState::off, {});
  main->setRecordingState(kv3::RaceLogState::recording, {});
  save(main, "main-recording");
  main->setRecordingState(kv3::RaceLogState::failed,
                          "cannot record to C:\\ProgramData\\Orlenby\\Kestrova3 Bridge\\logs\\2027-01-02.sqlite: "
                          "database or disk is full");
  save(main, "main-not-recording");
  main->setRecordingState(kv3::RaceLogState::off, {});

  gui->openSettings();
  save(gui->settingsWindow(), "settings");
  // The MQTT group filled in, and a broker refused: the typed text stays, selected.
  {
    kv3::gui::SettingsWindow* settings = gui->settingsWindow();
    const std::pair<const char*, const char*> typed[] = {{"mqttBrokerEdit", "mqtts://broker.example.com"},
                                                         {"mqttUsernameEdit", "boat"},
                                                         {"mqttTopicPrefixEdit", "team/boat"}};
    for (const auto& [name, text] : typed)
      if (auto* e = settings->findChild<QLineEdit*>(name)) e->setText(text);
    save(settings, "settings-mqtt");
    if (auto* broker = settings->findChild<QLineEdit*>("mqttBrokerEdit")) {
      broker->setText("boat:99999");
      expect_boxes(1, "mqtt-broker", [&] { settings->applyMqttBroker(); });
      save(settings, "settings-mqtt-refused");
      broker->clear();
    }
    for (const auto& [name, text] : typed)
      if (auto* e = settings->findChild<QLineEdit*>(name)) e->clear();
  }
  // Each refused text is put back by hand, as a user would, before Close takes the entries.
  if (auto* stale = gui->settingsWindow()->findChild<QLineEdit*>("staleAfterEdit")) {
    const QString was = stale->text();
    stale->setText("ten");
    expect_boxes(1, "stale-after", [&] { gui->settingsWindow()->applyStaleAfter(); });
    stale->setText(was);
  }
  if (auto* history = gui->settingsWindow()->findChild<QLineEdit*>("historyMinutesEdit")) {
    const QString was = history->text();
    history->setText("1.5");
    expect_boxes(1, "history-minutes", [&] { gui->settingsWindow()->applyHistoryMinutes(); });
    history->setText(was);
  }
  gui->openChannelEditor();
  save(gui->channelEditor(), "channel-editor");
  if (QLineEdit* name = gui->channelEditor()->nameEdit(0)) {
    name->clear();
    expect_boxes(1, "", [&] { click(gui->channelEditor(), "Save"); });
  }
  gui->closeChannelEditor();
  // The question, answered Yes, and what the reset did.
  expect_boxes(2, "", [&] { click(gui->settingsWindow(), "Reset to Defaults..."); });
  gui->closeSettings();
  gui->openHelp();
  QWidget* help = window_titled("Help");
  save(help, "help");
  // The files section, which names the data folder of this machine.
  if (auto* text = help ? help->findChild<QPlainTextEdit*>() : nullptr) {
    text->moveCursor(QTextCursor::End);
    text->find("9. FILES", QTextDocument::FindBackward);
    text->centerCursor();
    save(help, "help-files");
  }
  gui->openEula();
  save(window_titled("End User License Agreement"), "eula");
  // As if the text files had not been installed.
  {
    const std::filesystem::path resources = kv3::get_resource_path("Help.txt").parent_path();
    const QTemporaryDir empty;
    kv3::set_resource_dir(std::filesystem::path(empty.path().toStdU16String()));
    expect_boxes(1, "help", [&] { gui->openHelp(); });
    expect_boxes(1, "eula", [&] { gui->openEula(); });
    kv3::set_resource_dir(resources);
  }
  gui->showAbout();
  save(window_titled("About Kestrova3 Bridge"), "about");
  std::fflush(stdout);
  std::_Exit(0);
}
