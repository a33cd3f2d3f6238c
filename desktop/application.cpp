#include "desktop/application.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QIcon>
#include <QPlainTextEdit>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include "desktop/about_window.hpp"
#include "desktop/channel_editor.hpp"
#include "desktop/console_window.hpp"
#include "desktop/firewall.hpp"
#include "desktop/log_sink.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_boxes.hpp"
#include "desktop/settings_window.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/text_window.hpp"
#include "desktop/widgets.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/platform/shell.hpp"
#include "kv3_bridge/platform/public_network.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/version.hpp"
#include "kv3_bridge/http/watch_clients.hpp"

namespace kv3::gui {
namespace {

// A client as the Watches panel lists it: "now", "4 s ago", "silent 2 min"; "2.1 kB compressed".
MainWindow::WatchRow watchRow(const WatchClients::Row& c) {
  MainWindow::WatchRow row;
  row.client = fromUtf8(c.address);
  // A watch's own route goes unsaid; another beside it from the same address is told apart.
  if (c.route != RouteClass::watch) row.client += " " + fromUtf8(std::string(route_name(c.route)));
  row.every = c.poll_interval ? fromUtf8(interval_text(*c.poll_interval)) : QString("--");
  const auto whole = static_cast<long long>(c.age);
  if (!c.silent) row.last = c.age < 1 ? QString("now") : QString("%1 s ago").arg(whole);
  else row.last = whole < 60 ? QString("silent %1 s").arg(whole) : QString("silent %1 min").arg(whole / 60);
  row.answer = c.wire_bytes < 1000 ? QString("%1 B").arg(c.wire_bytes)
                                   : fromUtf8(format_fixed(static_cast<double>(c.wire_bytes) / 1000, 1)) + " kB";
  if (c.compressed) row.answer += " compressed";
  row.silent = c.silent;
  return row;
}

QString resourcePath(const char* name) { return QString::fromStdU16String(get_resource_path(name).u16string()); }

// The box for ports that stop a Start; the TCP console has its line as well.
QString badPortsText(const StartResult& r, const Endpoints& typed) {
  const bool range = r.outcome == StartOutcome::port_out_of_range;
  QString text = range ? "Port number out of range.\n" : "Invalid port number.\n";
  const auto line = [&](const char* field, const std::string& value) {
    text += QString("\n%1 \"%2\" is %3.")
                .arg(field, fromUtf8(value), range ? "outside the range 1 to 65535" : "not a whole number");
  };
  if (r.exp_port_bad) line("TCP Port:", typed.exp_port);
  if (r.rest_port_bad) line("Port:", typed.rest_port);
  return text + "\n\nEnter a port from 1 to 65535 and click Start again.";
}

}  // namespace

ExpeditionServerGUI::ExpeditionServerGUI(ExpeditionDataStore::Clock clock,
                                         std::chrono::milliseconds profileTimeLimit)
    : _profileLookup(std::make_unique<platform::NetworkProfileLookup>(profileTimeLimit)) {
  // Settings over their defaults. A file that is there but cannot be used
  // gives the defaults too, and is kept aside before the first save.
  const LoadedConfig loaded = load_config_file();
  _settings = settings_from_config(loaded.config);
  if (!loaded.usable()) {
    _keepAside = unreadable_config_path(std::time(nullptr));
    _configFault = config_fault_text(loaded);
  }
#if QT_CONFIG(sessionmanager)
  // The session may end at any time from now (on Windows Qt says so for
  // WM_QUERYENDSESSION, and the process may be ended right after).
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { saveAtSessionEnd(); });
#endif
  // Said before the program is ended from outside (on Windows for
  // WM_ENDSESSION, whose quit then closes the main window): a box would hold
  // the session's end up.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _endedFromOutside = true; });

  // Icons as one unit: a failure leaves every window without one.
  const QString ico = resourcePath("assets/icon-192.ico");
  const QIcon icon(ico);
  const bool iconLoaded = !icon.isNull() && !icon.availableSizes().isEmpty();
  if (iconLoaded) {
    if (_logoPhoto.load(resourcePath("assets/icon-512.png")) && !_logoPhoto.isNull()) _iconPath = ico;
    else _logoPhoto = QImage();
  }

  // The catalogue, read once as the program starts (and again at every
  // Start), and the store, with the unit settings and precision overrides pushed in.
  _catalogue->reload_channels();
  _dataStore = std::make_shared<ExpeditionDataStore>(_catalogue, std::move(clock));
  apply_store_settings(*_dataStore, _settings);

  // The main window, with its status panels refreshed once a second from now on.
  _mainWindow = new MainWindow(fromUtf8(local_ip_addresses_text()), platform::elevated_shell_available());
  if (iconLoaded) _mainWindow->setWindowIcon(icon);
  _mainWindow->setEndpoints({_settings.expedition_ip, _settings.expedition_port, _settings.api_ip, _settings.api_port});
  _mainWindow->setAutoStart(_settings.auto_start);
  // The layout was made for Windows' font; where the platform's is wider the
  // window starts (and stays) large enough that no entry or caption is cut.
  _mainWindow->fitContents();
  MainWindow* w = _mainWindow;
  connect(w, &MainWindow::startRequested, this, &ExpeditionServerGUI::startServer);
  connect(w, &MainWindow::stopRequested, this, &ExpeditionServerGUI::stopServer);
  connect(w, &MainWindow::settingsRequested, this, &ExpeditionServerGUI::openSettings);
  connect(w, &MainWindow::tcpConsoleRequested, this, &ExpeditionServerGUI::openTcpConsole);
  connect(w, &MainWindow::apiConsoleRequested, this, &ExpeditionServerGUI::openApiConsole);
  connect(w, &MainWindow::firewallRequested, this, &ExpeditionServerGUI::configureFirewall);
  connect(w, &MainWindow::raceLogsFolderRequested, this, &ExpeditionServerGUI::openRaceLogsFolder);
  connect(w, &MainWindow::helpRequested, this, &ExpeditionServerGUI::openHelp);
  connect(w, &MainWindow::eulaRequested, this, &ExpeditionServerGUI::openEula);
  connect(w, &MainWindow::aboutRequested, this, &ExpeditionServerGUI::showAbout);

  // The log sink posts to the main window: work that comes after it is dropped.
  _sink = std::make_shared<LogSink>(w);
  _sink->setStatsRefresh([this] { refreshStatistics(); });

  // The HTTP application, served from the first Start.
  const std::shared_ptr<LogSink> sink = _sink;
  _apiApp = create_api_app(_dataStore, ApiGui{_stats, [sink] { sink->requestStatsRefresh(); }},
                           [sink](std::string_view text) { sink->log(sink->api(), text); });
  _apiApp->set_allow_origin(_settings.api_allow_origin);
  // The link's reports go to the TCP console; they may arrive after the window is gone.
  _bridge = std::make_unique<Bridge>(
      _dataStore, _apiApp,
      [sink](std::string_view source, std::string_view data) { sink->packet(source, data); },
      [sink](std::string_view message) { sink->log(sink->tcp(), message); });

  // Every way the program ends comes through here, the session's end on
  // Windows too (whose process is ended as soon as the signal returns): the
  // race log's stop event, last rows and checkpoint, and the MQTT client's
  // goodbye, before the process exits.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { stopBeforeExit(); });

  _mqttPoster = std::make_shared<UiPoster>(w);
  _raceLogPoster = std::make_shared<UiPoster>(w);
  _profilePoster = std::make_shared<UiPoster>(w);
  connect(this, &ExpeditionServerGUI::mqttSettingsChanged, this, &ExpeditionServerGUI::applyMqttSettings);
  applyMqttSettings();
  applyRaceLogSettings();

  _statusRefresh = new QTimer(w);
  _statusRefresh->setSingleShot(true);
  connect(_statusRefresh, &QTimer::timeout, this, &ExpeditionServerGUI::refreshStatusPanel);
  refreshStatusPanel();

  if (_keepAside)
    log("ERROR: " + pathText(get_config_path()).toStdString() + ": " + _configFault +
        ": the default settings are used, and the file is kept as " + pathText(*_keepAside).toStdString() +
        " when the settings are first saved");
}

ConsoleWindow* ExpeditionServerGUI::tcpConsole() const { return _tcpConsole; }
ConsoleWindow* ExpeditionServerGUI::apiConsole() const { return _apiConsole; }
SettingsWindow* ExpeditionServerGUI::settingsWindow() const { return _settingsWindow; }
ChannelEditor* ExpeditionServerGUI::channelEditor() const { return _channelEditor; }

ExpeditionServerGUI::~ExpeditionServerGUI() {
  _sink->detach();
  _mqttPoster->detach();
  _raceLogPoster->detach();
  _profilePoster->detach();
  delete _tcpConsole.data();
  delete _apiConsole.data();
  delete _mainWindow;
}

void ExpeditionServerGUI::arm() {
  connect(_mainWindow, &MainWindow::closeRequested, this, &ExpeditionServerGUI::closeApplication);
  if (_mainWindow->autoStart())
    QTimer::singleShot(kAutoStartDelayMs, _mainWindow, [this] { startServer(); });
  _mainWindow->show();
  // From the event loop: a request to end that comes while the box is up still ends the program.
  if (_keepAside)
    QTimer::singleShot(0, _mainWindow, [this] {
      showMessage(BoxKind::warning, _mainWindow, "Settings File Not Read",
                  QString("KV3 Bridge could not read its settings file\n%1\n%2\n\n"
                          "It runs on the default settings instead. Check the addresses and ports before Start: "
                          "Broadcast IP 0.0.0.0 serves every network this PC is on.\n\n"
                          "Your file is kept. When the settings are first saved (at Start, or when KV3 Bridge "
                          "closes), it is renamed to\n%3\nin the same folder.")
                      .arg(pathText(get_config_path()), fromUtf8(_configFault), pathText(_keepAside->filename())));
    });
}

int ExpeditionServerGUI::run() {
  arm();
  return QApplication::exec();
}

// ---- the bridge ----

void ExpeditionServerGUI::applyMqttSettings() {
  std::string problem;
  std::optional<MqttPublisherOptions> options = mqtt_publisher_options(_settings, problem);
  if (!problem.empty()) log("ERROR: " + problem);
  const QString broker = options ? fromUtf8(mqtt_broker_text(*options)) : QString();
  _bridge->set_mqtt(std::move(options), [poster = _mqttPoster, window = _mainWindow, broker](MqttLinkState state) {
    poster->post([window, state, broker] { window->setMqttState(state, broker); });
  });
}

void ExpeditionServerGUI::applyRaceLogSettings() {
  _bridge->set_race_log(race_log_options(_settings), [poster = _raceLogPoster, window = _mainWindow](
                                                          RaceLogState state, const std::string& reason) {
    poster->post([window, state, why = fromUtf8(reason)] { window->setRecordingState(state, why); });
  });
}

void ExpeditionServerGUI::openRaceLogsFolder() {
  const std::filesystem::path dir = race_log::logs_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const QString where = pathText(dir);
  if (ec) {
    showMessage(BoxKind::warning, _mainWindow, "Race Logs",
                "The race logs folder " + where + " could not be made: " + fromUtf8(ec.message()) + ".");
    return;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(where)))
    showMessage(BoxKind::warning, _mainWindow, "Race Logs",
                "The race logs folder " + where + " could not be opened in the file manager.");
}

void ExpeditionServerGUI::startServer() {
  if (!_bridge->running()) {
    saveSettings(SaveMoment::applied);
    applyMqttSettings();  // the password file as it is now
  }
  const Endpoints typed = _mainWindow->endpoints();
  const StartResult result = _bridge->start(typed);
  switch (result.outcome) {
    case StartOutcome::started:
      _mainWindow->setRunning(true);
      _profilesCheckedAt.reset();  // a network joined while stopped is told at once
      refreshStatusPanel();
      // A watch API waiting for its address needs nothing of the user: it serves once the address is up.
      if (!result.api_error.empty())
        showMessage(BoxKind::warning, _mainWindow, "Watch API Not Started",
                    fromUtf8(api_not_started_text(typed.rest_ip, result.rest_port, result.api_error)));
      break;
    case StartOutcome::port_conflict:
      showMessage(BoxKind::warning, _mainWindow, "Port Conflict", fromUtf8(port_conflict_text(result.exp_port)));
      _bridge->log_port_conflict(result.exp_port);
      break;
    case StartOutcome::invalid_port:
    case StartOutcome::port_out_of_range:
      showMessage(BoxKind::warning, _mainWindow, "Invalid Port", badPortsText(result, typed));
      break;
    case StartOutcome::already_running:
      break;
  }
}

void ExpeditionServerGUI::stopServer() {
  _bridge->stop();
  _mainWindow->setRunning(false);
  refreshStatusPanel();
}

Settings ExpeditionServerGUI::currentConfig() const {
  AppSettings s = _settings;
  const Endpoints typed = _mainWindow->endpoints();
  s.expedition_ip = typed.exp_ip;
  s.expedition_port = typed.exp_port;
  s.api_ip = typed.rest_ip;
  s.api_port = typed.rest_port;
  s.auto_start = _mainWindow->autoStart();
  s.channel_precision = _dataStore->get_all_channel_precisions();
  return config_from_settings(s);
}

SaveResult ExpeditionServerGUI::keepUnreadableConfig() {
  const KeptConfig kept = keep_unreadable_config(*_keepAside);
  if (!kept.result)
    return {false, "the file there, which could not be read, was not renamed to " +
                       pathText(_keepAside->filename()).toStdString() + " (" + kept.result.reason +
                       "), so it is left as it was"};
  if (!kept.path.empty())
    log("The settings file that could not be read is kept as " + pathText(kept.path).toStdString());
  _keepAside.reset();
  return {true, {}};
}

bool ExpeditionServerGUI::saveSettings(SaveMoment moment) {
  SaveResult saved{true, {}};
  if (_keepAside) saved = keepUnreadableConfig();
  if (saved) saved = save_config(currentConfig());
  if (saved) {
    _saveFailureShown = false;
    return true;
  }
  const QString path = pathText(get_config_path());
  const std::string line = "Settings not saved to " + path.toStdString() + ": " + saved.reason;
  log("ERROR: " + line);
  const QString head = QString("Could not write the settings to\n%1\n\n%2\n\n").arg(path, fromUtf8(saved.reason));
  switch (moment) {
    case SaveMoment::closing:
      // Said at once: the window closes next and the session's changes go with it.
      showMessage(BoxKind::error, _mainWindow, "Settings Not Saved",
                  head + "The changes of this session are lost. Check that you may write to that folder.");
      break;
    case SaveMoment::applied:
      // Once, not at every Start: the console keeps saying it.
      if (!_saveFailureShown)
        showMessage(BoxKind::error, _settingsWindow ? static_cast<QWidget*>(_settingsWindow) : _mainWindow,
                    "Settings Not Saved",
                    head + "KV3 Bridge goes on with these settings and tries again at each change and when it "
                           "closes. Check that you may write to that folder.");
      _saveFailureShown = true;
      break;
    case SaveMoment::unattended:
      std::fprintf(stderr, "KV3_Bridge: %s\n", line.c_str());
      break;
  }
  return false;
}

void ExpeditionServerGUI::stopBeforeExit() {
  if (_stoppedForExit) return;
  _stoppedForExit = true;
  _bridge->stop_before_exit(0, [](std::string_view line) {
    std::fprintf(stderr, "KV3_Bridge: %.*s\n", static_cast<int>(line.size()), line.data());
  });
}

void ExpeditionServerGUI::closeApplication() { endApplication(SaveMoment::closing); }
void ExpeditionServerGUI::endOnRequest() { endApplication(SaveMoment::unattended); }
void ExpeditionServerGUI::saveAtSessionEnd() { saveSettings(SaveMoment::unattended); }

void ExpeditionServerGUI::endApplication(SaveMoment moment) {
  if (_closed) return;
  _closed = true;
  _statusRefresh->stop();
  saveSettings(_endedFromOutside ? SaveMoment::unattended : moment);
  if (TCPListener* link = _bridge->listener()) link->stop();
  _sink->detach();
  closeConsole(_tcpConsole);
  closeConsole(_apiConsole);
  _mainWindow->hide();
  QApplication::quit();
}

// ---- the main window's panels ----

void ExpeditionServerGUI::refreshStatusPanel() {
  const bool noMagvar = !_dataStore->get_received_magvar() && !_settings.use_manual_magvar;
  _mainWindow->showUnits(_settings.convert_bearings, noMagvar, _settings.convert_depth_feet);

  const ChannelCounts counts = _counts = _dataStore->channel_counts();
  const StatusText status = link_status_text(_bridge->link_state(), _bridge->link_endpoint(), counts.live,
                                             _dataStore->get_status(), _dataStore->now());
  const MainWindow::Tone tone = status.colour == StatusColour::green   ? MainWindow::Tone::good
                                : status.colour == StatusColour::amber ? MainWindow::Tone::warning
                                                                       : MainWindow::Tone::bad;
  _bridge->collect_retired();  // a replaced watch API gone quiet releases its threads
  const ApiState api = _bridge->api_state();
  const bool failedAfterWaiting = api.phase == ApiPhase::failed && _apiPhase == ApiPhase::waiting;
  _apiPhase = api.phase;
  _mainWindow->showWatchViewLinks(fromUtf8(api.address), api.phase == ApiPhase::serving
                                                             ? std::optional<int>(static_cast<int>(api.port))
                                                             : std::nullopt);
  if (api.phase == ApiPhase::waiting)
    _mainWindow->showStatus(fromUtf8(status.text), tone, fromUtf8(api_waiting_text(api.address)),
                            MainWindow::Tone::warning);
  else if (api.phase == ApiPhase::failed)
    _mainWindow->showStatus(fromUtf8(status.text), tone, "Watch API not started", MainWindow::Tone::bad);
  else
    _mainWindow->showStatus(fromUtf8(status.text), tone);

  // A watch gone quiet sends nothing that would clear what it left.
  _apiApp->sweep_clients();
  refreshStatistics(counts);
  WatchClients::Snapshot clients;
  {
    std::lock_guard lock(_stats->lock);
    clients = _stats->clients.snapshot(_dataStore->now(), MainWindow::kWatchRows);
  }
  std::vector<MainWindow::WatchRow> rows;
  rows.reserve(clients.rows.size());
  for (const WatchClients::Row& c : clients.rows) rows.push_back(watchRow(c));
  _mainWindow->showWatches(rows, clients.total);
  refreshPublicNetworks();
  _statusRefresh->start(kStatusRefreshMs);
  // The address came up with its port taken: the same failure as at Start, told once.
  if (failedAfterWaiting)
    showMessage(BoxKind::warning, _mainWindow, "Watch API Not Started",
                fromUtf8(api_not_started_text(api.address, api.port, api.reason)));
}

void ExpeditionServerGUI::refreshPublicNetworks() {
  // What Windows said since the last refresh, in time or late.
  if (std::optional<platform::NetworkProfileAnswer> answer = _profileLookup->take()) {
    _profiles = std::move(answer->profiles);
    if (answer->in_time) _profilesUnansweredTold = false;
  }
  // Once, not for every lookup of a Windows that keeps being slow.
  if (_profileLookup->overdue() && !_profilesUnansweredTold) {
    _profilesUnansweredTold = true;
    log(profiles_unanswered_text(_profileLookup->limit()));
  }
  const ApiState api = _bridge->api_state();
  std::vector<std::string> lines;
  // Loopback and the like need no lookup: no watch gets there anyway.
  if ((api.phase == ApiPhase::serving || api.phase == ApiPhase::waiting) && api_reaches_networks(api.address)) {
    const double now = _dataStore->now();
    // A clock set back counts as time gone by.
    const bool due = !_profilesCheckedAt || now < *_profilesCheckedAt ||
                     now - *_profilesCheckedAt >= kNetworkProfileCheckSeconds;
    // Not beside a lookup that has not answered: a later refresh tries again.
    if (due && _profileLookup->start([poster = _profilePoster, this] {
          poster->post([this] {
            if (!_closed) refreshPublicNetworks();
          });
        }))
      _profilesCheckedAt = now;
    if (_profiles) lines = public_network_warnings(api.address, *_profiles);
  } else {
    _profilesCheckedAt.reset();
    _profiles.reset();  // a Start shows only what is found after it
  }
  if (lines == _publicWarnings) return;
  for (const std::string& line : lines)
    if (std::find(_publicWarnings.begin(), _publicWarnings.end(), line) == _publicWarnings.end()) log(line);
  QStringList shown;
  for (const std::string& line : lines) shown << fromUtf8(line);
  _mainWindow->showPublicNetworkWarnings(shown);
  _publicWarnings = std::move(lines);
}

// The counts of the last status refresh: a flood of requests must not make
// the UI thread scan the store under its lock for each.
void ExpeditionServerGUI::refreshStatistics() { refreshStatistics(_counts); }

void ExpeditionServerGUI::refreshStatistics(const ChannelCounts& counts) {
  const double now = _dataStore->now();
  std::optional<double> frequency;
  std::optional<std::size_t> sent;
  {
    std::lock_guard lock(_stats->lock);
    frequency = _stats->clients.watch_frequency(now);
    sent = _stats->clients.channels_sent(now);
  }
  QString channels = QString::number(counts.live);
  if (counts.stale > 0) channels += QString(" (%1 stale)").arg(counts.stale);
  _mainWindow->showStatistics(channels, fromUtf8(watch_frequency_text(frequency)),
                              sent ? QString::number(*sent) : QString("--"));
}

// ---- the log sink ----

void ExpeditionServerGUI::log(std::string_view message) { _sink->log(_sink->tcp(), message); }
void ExpeditionServerGUI::logOutgoing(std::string_view message) { _sink->log(_sink->api(), message); }
void ExpeditionServerGUI::onPacket(std::string_view source, std::string_view data) { _sink->packet(source, data); }

// ---- consoles ----

void ExpeditionServerGUI::openTcpConsole() { openConsole(_tcpConsole, true); }
void ExpeditionServerGUI::openApiConsole() { openConsole(_apiConsole, false); }

void ExpeditionServerGUI::openConsole(QPointer<ConsoleWindow>& console, bool tcp) {
  if (console) {
    bringToFront(console, false);
    return;
  }
  // Closed with its close box, and with the main window.
  console = tcp ? new ConsoleWindow(_sink->tcp(), "Raw TCP Data (from Expedition)", "#00FF00", _iconPath)
                : new ConsoleWindow(_sink->api(), "Raw KV3 Data (to KV3)", "#00FFFF", _iconPath);
  QPointer<ConsoleWindow>* which = &console;
  connect(console, &ConsoleWindow::closeRequested, this, [this, which] { closeConsole(*which); });
  console->show();
}

void ExpeditionServerGUI::closeConsole(QPointer<ConsoleWindow>& console) {
  delete console.data();
  console = nullptr;
}

void ExpeditionServerGUI::raiseMainWindow() {
  // Minimised, it would stay in the taskbar: showing it "normal" keeps a maximised one maximised.
  _mainWindow->setWindowState(_mainWindow->windowState() & ~Qt::WindowMinimized);
  bringToFront(_mainWindow, false);
  log("KV3 Bridge was started again: this window was brought to the front instead");
}

// ---- Settings window ----

void ExpeditionServerGUI::openSettings() {
  if (_settingsWindow) {
    bringToFront(_settingsWindow, true);
    return;
  }
  auto* s = new SettingsWindow(_mainWindow, _settings, _dataStore, _iconPath);
  _settingsWindow = s;
  connect(s, &SettingsWindow::useBoatLengthsToggled, this, &ExpeditionServerGUI::setUseBoatLengths);
  connect(s, &SettingsWindow::boatLengthEdited, this,
          [this](const QString& text) { _settings.boatlength_m = text.toStdString(); });
  connect(s, &SettingsWindow::convertBearingsToggled, this, &ExpeditionServerGUI::setConvertBearings);
  connect(s, &SettingsWindow::manualMagvarToggled, this, &ExpeditionServerGUI::setUseManualMagvar);
  connect(s, &SettingsWindow::manualMagvarEdited, this,
          [this](const QString& text) { _settings.manual_magvar = text.toStdString(); });
  connect(s, &SettingsWindow::depthFeetToggled, this, &ExpeditionServerGUI::setConvertDepthFeet);
  connect(s, &SettingsWindow::staleAfterChanged, this, [this](double seconds) {
    _settings.stale_after_seconds = seconds;
    _dataStore->set_stale_after(seconds);
    saveSettings(SaveMoment::applied);
  });
  connect(s, &SettingsWindow::historyMinutesChanged, this, [this](int minutes) {
    _settings.history_minutes = minutes;
    _dataStore->set_history_minutes(minutes);
    saveSettings(SaveMoment::applied);
  });
  connect(s, &SettingsWindow::allowOriginChanged, this, [this](const QString& origin) {
    _settings.api_allow_origin = origin.toStdString();
    _apiApp->set_allow_origin(_settings.api_allow_origin);
    saveSettings(SaveMoment::applied);
  });
  connect(s, &SettingsWindow::mqttBrokerChanged, this,
          [this](const QString& broker) { setMqttSetting(&AppSettings::mqtt_broker, broker); });
  connect(s, &SettingsWindow::mqttUsernameChanged, this,
          [this](const QString& name) { setMqttSetting(&AppSettings::mqtt_username, name); });
  connect(s, &SettingsWindow::mqttPasswordFileChanged, this,
          [this](const QString& path) { setMqttSetting(&AppSettings::mqtt_password_file, path); });
  connect(s, &SettingsWindow::mqttTopicPrefixChanged, this,
          [this](const QString& prefix) { setMqttSetting(&AppSettings::mqtt_topic_prefix, prefix); });
  connect(s, &SettingsWindow::mqttIntervalChanged, this, [this](double seconds) {
    _settings.mqtt_interval_seconds = seconds;
    saveSettings(SaveMoment::applied);
    emit mqttSettingsChanged();
  });
  connect(s, &SettingsWindow::recordToggled, this, [this](bool on) {
    _settings.record = on;
    saveSettings(SaveMoment::applied);
    applyRaceLogSettings();
  });
  connect(s, &SettingsWindow::editChannelsClicked, this, &ExpeditionServerGUI::openChannelEditor);
  connect(s, &SettingsWindow::resetChannelsClicked, this, &ExpeditionServerGUI::resetChannels);
  connect(s, &SettingsWindow::closeRequested, this, &ExpeditionServerGUI::closeSettings);
  s->show();
}

void ExpeditionServerGUI::closeSettings() {
  // What was typed reaches the store now, as it stands (a window closed with
  // its close box has not finished the editing).
  if (_settingsWindow) {
    _settingsWindow->applyStaleAfter();
    _settingsWindow->applyHistoryMinutes();
    _settingsWindow->applyAllowOrigin();
    _settingsWindow->applyMqttBroker();
    _settingsWindow->applyMqttUsername();
    _settingsWindow->applyMqttPasswordFile();
    _settingsWindow->applyMqttTopicPrefix();
    _settingsWindow->applyMqttInterval();
  }
  applyBoatLength();
  applyBearings();
  // The editor belongs to this window: take it down properly rather than with it.
  closeChannelEditor();
  delete _settingsWindow.data();
  _settingsWindow = nullptr;
  saveSettings(SaveMoment::applied);
}

void ExpeditionServerGUI::setUseBoatLengths(bool on) {
  _settings.use_boatlengths = on;
  applyBoatLength();
  saveSettings(SaveMoment::applied);
}

void ExpeditionServerGUI::setConvertBearings(bool on) {
  _settings.convert_bearings = on;
  if (on && !_dataStore->get_received_magvar() && !_settings.use_manual_magvar) {
    _settings.convert_bearings = false;
    if (_settingsWindow) _settingsWindow->showConvertBearings(false);
    showMessage(BoxKind::warning, _settingsWindow, "No MagVar Available",
                "No MagVar has been received from Expedition and manual MagVar is not enabled.\n\n"
                "Enable 'Use Manual MagVar' or wait for Expedition to send MagVar.");
  }
  applyBearings();
  saveSettings(SaveMoment::applied);
}

void ExpeditionServerGUI::setUseManualMagvar(bool on) {
  _settings.use_manual_magvar = on;
  applyBearings();
  saveSettings(SaveMoment::applied);
}

void ExpeditionServerGUI::setConvertDepthFeet(bool on) {
  _settings.convert_depth_feet = on;
  _dataStore->set_depth_settings(on);
  _bridge->update_race_log_settings(_settings);
  saveSettings(SaveMoment::applied);
}

void ExpeditionServerGUI::setMqttSetting(std::string AppSettings::*field, const QString& value) {
  _settings.*field = value.toStdString();
  saveSettings(SaveMoment::applied);
  emit mqttSettingsChanged();
}

void ExpeditionServerGUI::applyBoatLength() {
  _dataStore->set_boatlength_settings(_settings.use_boatlengths, number_or(_settings.boatlength_m, 15.0));
  _bridge->update_race_log_settings(_settings);
}

void ExpeditionServerGUI::applyBearings() {
  _dataStore->set_bearing_settings(_settings.convert_bearings, _settings.use_manual_magvar,
                                   number_or(_settings.manual_magvar, 0.0));
  _bridge->update_race_log_settings(_settings);
}

void ExpeditionServerGUI::resetChannels() {
  if (!showMessage(BoxKind::question, _mainWindow, "Reset Channels to Defaults",
                   "This will reset channels.xml to the default configuration, overwriting any customizations you "
                   "have made.\n\nDo you want to continue?"))
    return;
  if (const SaveResult reset = _catalogue->reset_channels_to_defaults(); !reset) {
    reportChannelsNotSaved(_mainWindow, "Reset Channels", reset.reason);
    return;
  }
  showMessage(BoxKind::information, _mainWindow, "Reset Channels",
              "Channels have been reset to defaults.\n\nClick Stop then Start to apply the changes.");
}

// ---- channel editor ----

void ExpeditionServerGUI::reportChannelsNotSaved(QWidget* owner, const QString& title, const std::string& reason) {
  const QString path = pathText(_catalogue->path());
  log("ERROR: Channels not saved to " + path.toStdString() + ": " + reason);
  showMessage(BoxKind::error, owner, title,
              QString("Could not write the channels to\n%1\n\n%2\n\nThe file is left as it was.")
                  .arg(path, QString::fromStdString(reason)));
}

void ExpeditionServerGUI::openChannelEditor() {
  if (_channelEditor) {
    bringToFront(_channelEditor, true);
    return;
  }
  QWidget* owner = _settingsWindow ? static_cast<QWidget*>(_settingsWindow) : _mainWindow;
  std::vector<ChannelRow> rows;
  QString error;
  if (!ChannelEditor::loadRows(_catalogue->path(), rows, error)) {
    showMessage(BoxKind::error, owner, "Error", "Could not load channels.xml:\n" + error);
    return;
  }
  auto* editor = new ChannelEditor(owner, std::move(rows), _iconPath);
  _channelEditor = editor;
  connect(editor, &ChannelEditor::saveClicked, this, &ExpeditionServerGUI::saveChannelEditor);
  connect(editor, &ChannelEditor::closeRequested, this, &ExpeditionServerGUI::closeChannelEditor);
  editor->show();
}

void ExpeditionServerGUI::saveChannelEditor() {
  if (!_channelEditor || !_channelEditor->checkNames()) return;
  if (const SaveResult saved = _catalogue->write_channels_xml(_channelEditor->rows()); !saved) {
    reportChannelsNotSaved(_channelEditor, "Save Error", saved.reason);
    return;  // the edits stay in the editor, to try again
  }
  reload_catalogue(*_dataStore);
  closeChannelEditor();
  saveSettings(SaveMoment::applied);
}

void ExpeditionServerGUI::closeChannelEditor() {
  delete _channelEditor.data();
  _channelEditor = nullptr;
}

// ---- Help, EULA and About ----

TextWindow* ExpeditionServerGUI::makeTextWindow(const QString& title, const QString& content) {
  // It goes when closed, or when the main window goes.
  auto* window = new TextWindow(title, content, _iconPath);
  connect(_mainWindow, &QObject::destroyed, window, [window] { delete window; });
  return window;
}

TextWindow* ExpeditionServerGUI::showTextWindow(const QString& title, const QString& content) {
  TextWindow* window = makeTextWindow(title, content);
  window->show();
  return window;
}

void ExpeditionServerGUI::openHelp() {
  if (std::optional<QString> text = readTextResource(_mainWindow, "Help.txt", "Help")) {
    // The folder this program really uses here, not the usual one on Windows.
    text->replace(kHelpDataDirectory, QDir::toNativeSeparators(pathText(get_config_dir())));
    showTextWindow("Help", *text);
  }
}

TextWindow* ExpeditionServerGUI::makeEulaWindow() {
  const std::optional<QString> text = readTextResource(_mainWindow, "EULA.txt", "EULA");
  return text ? makeTextWindow("End User License Agreement", *text) : nullptr;
}

void ExpeditionServerGUI::openEula() {
  if (TextWindow* window = makeEulaWindow()) window->show();
}

void ExpeditionServerGUI::showAbout() {
  auto* about = new AboutWindow(_mainWindow, _logoPhoto, _iconPath);
  // The agreement opened from here takes the grab over while it is open, so it
  // can be scrolled; the About window gets it back when the agreement closes.
  connect(about, &AboutWindow::eulaRequested, this, [this] {
    if (TextWindow* window = makeEulaWindow()) {
      window->setWindowModality(Qt::ApplicationModal);
      window->show();
    }
  });
  about->open();
}

// ---- firewall ----

void ExpeditionServerGUI::configureFirewall() {
  gui::configureFirewall(_mainWindow, fromUtf8(_mainWindow->endpoints().rest_port),
                         [this](const std::string& line) { log(line); });
}

namespace {

constexpr const char* kUsage =
    "Usage: KV3_Bridge [--version] [--help]\n"
    "Opens the KV3 Bridge window, with the settings of config.json in the data directory.\n"
    "kv3_bridged runs the same bridge without a window.\n"
    "  --version   print the version and exit\n"
    "  --help      print this help and exit\n";

// Whether Qt can reach a display: without one it aborts with a message that
// means nothing to whoever started the bridge over ssh.
bool displayAvailable([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if defined(_WIN32) || defined(__APPLE__)
  return true;  // the desktop is always there
#else
  // A platform chosen on purpose (offscreen, vnc...) is not ours to judge.
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform") return true;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

}  // namespace

int runApplication(int argc, char** argv) {
  // Answered before Qt starts, so they work where no window can open.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("KV3_Bridge %s\n", kProgramVersion);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (!displayAvailable(argc, argv)) {
    std::fputs("No display: use kv3_bridged to run the bridge without a window\n", stderr);
    return 1;
  }
  QApplication app(argc, argv);
  // Before anything touches the data folder: the first copy may be writing in it.
  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Claim::first:
      break;
    case SingleInstance::Claim::raisedOther:
      std::fputs("KV3 Bridge is already running: its window was brought to the front\n", stderr);
      return 0;
    case SingleInstance::Claim::unreachable: {
      const QString text =
          QString("KV3 Bridge is already running (process %1) but does not answer.\n\n"
                  "Close it, or end it in Task Manager, and start KV3 Bridge again.")
              .arg(instance.holderPid());
      std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
      showMessage(BoxKind::warning, nullptr, "KV3 Bridge Already Running", text);
      return 1;
    }
  }
  // From here a request to end waits in the pipe for the loop, rather than ending the program unsaved.
  const int endRequests = platform::end_request_fd();
  remove_stale_temp_files();
  auto* gui = new ExpeditionServerGUI;  // lives until the process ends, with the threads that report to it
  // Windows' session end may end the process as soon as Qt has said so,
  // before run() returns: the lock file goes then already, once the bridge
  // (connected first) has stopped writing in the data folder.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, [&instance] { instance.release(); });
  instance.setRaiseHandler([gui] { gui->raiseMainWindow(); });
  if (endRequests >= 0) {
    auto* notifier = new QSocketNotifier(endRequests, QSocketNotifier::Read, gui);
    QObject::connect(notifier, &QSocketNotifier::activated, gui, [gui] {
      platform::drain_end_requests();
      gui->endOnRequest();
    });
  }
  const int rc = gui->run();
  // Every other end (close box, end request) comes here: one lock file per
  // data folder would otherwise stay in the temporary folder for good.
  instance.release();
  // The bridge stopped at aboutToQuit; the HTTP services end with the process.
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace kv3::gui
