// The desktop application object: it owns the bridge, the settings, the
// store and the log sink, opens the windows and answers what they ask for
// through their signals. Widgets are touched on the UI thread only; other
// threads post work to it through the log sink.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include "desktop/ui_poster.hpp"
#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/platform/network_profile_lookup.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"

class QTimer;
class QWidget;

namespace kv3::gui {

class ChannelEditor;
class ConsoleWindow;
class LogSink;
class MainWindow;
class SettingsWindow;
class TextWindow;

class ExpeditionServerGUI : public QObject {
  Q_OBJECT

 public:
  // Timing of the main window.
  static constexpr int kStatusRefreshMs = 1000;
  static constexpr int kAutoStartDelayMs = 100;
  // The network profiles come through COM from a system service: looked up at
  // Start and then this seldom, on the store's clock, off the UI thread (never
  // while the last lookup has not answered).
  static constexpr double kNetworkProfileCheckSeconds = 10;
  // Help.txt's stand-in for the data folder.
  static constexpr const char* kHelpDataDirectory = "{DATA_DIRECTORY}";

  // Reads config.json, loads the icons, makes the store and the main window;
  // the watch API is served from the first Start. Every age the window shows
  // is measured on the store's clock, which tests give, as they may give the
  // time Windows has to say which networks are Public.
  explicit ExpeditionServerGUI(ExpeditionDataStore::Clock clock = wall_clock_now,
                               std::chrono::milliseconds profileTimeLimit = platform::kNetworkProfileTimeLimit);
  ~ExpeditionServerGUI() override;
  ExpeditionServerGUI(const ExpeditionServerGUI&) = delete;
  ExpeditionServerGUI& operator=(const ExpeditionServerGUI&) = delete;

  int run();   // arms close and auto start, runs the event loop
  void arm();  // the first half of run: close handler, auto start, window shown

  // The bridge.
  void startServer();  // saves config.json first: the typed settings take effect
  // Publishing to MQTT as the settings say, from the next Start, or at once
  // while running; the password file is read again.
  void applyMqttSettings();
  // Recording the race log as the settings say, from the next Start, or at once while running.
  void applyRaceLogSettings();
  // The logs folder in the system's file manager, made first when missing.
  void openRaceLogsFolder();
  void stopServer();
  // Saves config.json, ends the link and the windows, and the event loop:
  void closeApplication();  // for the close box, which shows a save that fails in a box
  void endOnRequest();      // for SIGTERM and the like, with no one to answer a box
  // The session ends (Windows shutting down or signing out, a session manager
  // asking): config.json is saved, without a box.
  void saveAtSessionEnd();
  // The bridge stopped as the program ends (Qt's aboutToQuit): the link, the
  // race log closed and checkpointed, the MQTT client's goodbye, within
  // Bridge::kExitStopBound; once.
  void stopBeforeExit();

  // The log sink, callable from any thread.
  void log(std::string_view message);          // the TCP console
  void logOutgoing(std::string_view message);  // the API console
  void onPacket(std::string_view source, std::string_view data);
  const std::shared_ptr<LogSink>& logSink() const { return _sink; }
  Bridge& bridge() const { return *_bridge; }

  // The windows: each opened once, raised when asked for again.
  MainWindow* mainWindow() const { return _mainWindow; }
  ConsoleWindow* tcpConsole() const;
  ConsoleWindow* apiConsole() const;
  void openTcpConsole();
  void openApiConsole();
  SettingsWindow* settingsWindow() const;
  void openSettings();
  void closeSettings();  // applies the typed numbers, and closes the channel editor too
  ChannelEditor* channelEditor() const;
  void openChannelEditor();
  void saveChannelEditor();
  void closeChannelEditor();
  void resetChannels();
  void openHelp();
  void openEula();
  void showAbout();
  TextWindow* showTextWindow(const QString& title, const QString& content);
  void configureFirewall();
  // Another copy of the program was started: the main window comes to the front instead.
  void raiseMainWindow();
  // The Units panel, the status line, the statistics and the Watches panel,
  // refreshed once a second from what the bridge keeps.
  void refreshStatusPanel();
  // The statistics alone, as a watch's request asks for it.
  void refreshStatistics();
  void refreshStatistics(const ChannelCounts& counts);

  // The settings in force (the endpoints are the main window's).
  const AppSettings& settings() const { return _settings; }
  const std::shared_ptr<ExpeditionDataStore>& dataStore() const { return _dataStore; }
  const std::shared_ptr<ApiApp>& apiApp() const { return _apiApp; }
  const std::shared_ptr<ChannelCatalogue>& catalogue() const { return _catalogue; }
  // The table of polling clients behind the Watches panel.
  const std::shared_ptr<RequestStats>& requestStats() const { return _stats; }
  // The window icon's file, absent when the icons could not be loaded.
  const std::optional<QString>& iconPath() const { return _iconPath; }
  const QImage& logoPhoto() const { return _logoPhoto; }

 signals:
  // An MQTT setting of the Settings window took effect: settings() holds it,
  // config.json has it. The place where publishing starts again with them.
  void mqttSettingsChanged();

 private:
  void openConsole(QPointer<ConsoleWindow>& console, bool tcp);
  void closeConsole(QPointer<ConsoleWindow>& console);
  TextWindow* makeTextWindow(const QString& title, const QString& content);
  TextWindow* makeEulaWindow();  // none after its error box
  // What is saved, whenever it is: the settings in force and the main window's
  // endpoints as typed, with the store's precision overrides.
  Settings currentConfig() const;
  // When a save happens decides how a failure is told: each time in the TCP
  // console, and besides in a box at close; once in a box while saves go on
  // failing when a setting takes effect; on standard error when nobody is
  // there to answer a box.
  enum class SaveMoment { applied, closing, unattended };
  bool saveSettings(SaveMoment moment);
  // Moves the config.json found unreadable at start aside, before anything writes over it.
  SaveResult keepUnreadableConfig();
  void endApplication(SaveMoment moment);
  // A channels.xml that could not be written: a box and a console line, naming the file and why.
  void reportChannelsNotSaved(QWidget* owner, const QString& title, const std::string& reason);
  // The Public network line while the watch API serves or waits for its
  // address, from the last answer; a lookup started when one is due, and a
  // line in the TCP console when Windows does not answer in time.
  void refreshPublicNetworks();

  // What the Settings window's boxes and entries change.
  void setUseBoatLengths(bool on);
  void setConvertBearings(bool on);
  void setUseManualMagvar(bool on);
  void setConvertDepthFeet(bool on);
  void applyBoatLength();
  void applyBearings();
  // Keeps an MQTT entry's new value in force: saved, and said through mqttSettingsChanged.
  void setMqttSetting(std::string AppSettings::*field, const QString& value);

  AppSettings _settings;
  // config.json as found at start when it could not be used: the name it is
  // kept under before the first save, and what was wrong with it.
  std::optional<std::filesystem::path> _keepAside;
  std::string _configFault;
  bool _saveFailureShown = false;  // a box told of a failing save since the last one that worked
  bool _closed = false;
  bool _stoppedForExit = false;
  bool _endedFromOutside = false;  // the program is quit by the session's end: nobody answers a box
  std::optional<QString> _iconPath;
  QImage _logoPhoto;
  std::shared_ptr<ChannelCatalogue> _catalogue = std::make_shared<ChannelCatalogue>();
  std::shared_ptr<ExpeditionDataStore> _dataStore;
  std::shared_ptr<RequestStats> _stats = std::make_shared<RequestStats>();
  std::shared_ptr<LogSink> _sink;
  // Posts the publisher's state to the main window; detached before it goes.
  std::shared_ptr<UiPoster> _mqttPoster;
  std::shared_ptr<UiPoster> _raceLogPoster;
  std::shared_ptr<UiPoster> _profilePoster;  // a lookup's answer, to refreshPublicNetworks
  std::shared_ptr<ApiApp> _apiApp;
  std::unique_ptr<Bridge> _bridge;

  MainWindow* _mainWindow = nullptr;  // owned; the other windows go with it
  QTimer* _statusRefresh = nullptr;   // armed: the pending status panel refresh
  ApiPhase _apiPhase = ApiPhase::stopped;  // the watch API's at the last status refresh
  ChannelCounts _counts;              // live and stale records at the last status refresh
  std::optional<double> _profilesCheckedAt;  // store time of the last profile lookup; none: look at the next refresh
  std::unique_ptr<platform::NetworkProfileLookup> _profileLookup;
  std::optional<std::vector<platform::NetworkProfile>> _profiles;  // the last answer while the API reaches networks
  bool _profilesUnansweredTold = false;  // Windows' silence told; again only after an answer in time
  std::vector<std::string> _publicWarnings;  // the lines shown, each logged once as it appeared
  QPointer<ConsoleWindow> _tcpConsole;
  QPointer<ConsoleWindow> _apiConsole;
  QPointer<SettingsWindow> _settingsWindow;
  QPointer<ChannelEditor> _channelEditor;
};

// Answers --version and --help, refuses to start where no window can open,
// then loads the catalogue, builds the one application and runs it. (Not called
// "main": with MinGW, Qt's headers rename every main after them to qMain.)
int runApplication(int argc, char** argv);

}  // namespace kv3::gui
