// The main window: menus, the Network entries with Start and Stop, and the
// Units and Statistics panels. It shows what the application tells it and
// says what the user asked for through its signals.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/outputs/mqtt_state.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kv3::gui {

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // The size and least size, where the platform's font allows: room for the
  // Watches panel's four columns and a few rows.
  static constexpr QSize kSize{380, 600};
  // The Watches panel lists this many clients, the most recent; "+N more" says the rest.
  static constexpr std::size_t kWatchRows = 16;

  // How a status reads: green, amber or red.
  enum class Tone { good, warning, bad };

  // One client of the watch API as the Watches panel shows it.
  struct WatchRow {
    QString client;  // address, and the route for a client of another route
    QString every;   // its poll interval
    QString last;    // age of its last request
    QString answer;  // size of its last answer on the wire, and whether compressed
    bool silent = false;
  };

  // firewallTool: whether the Tools menu has the firewall item (Windows only).
  MainWindow(const QString& localAddresses, bool firewallTool);

  // The four entries as typed.
  Endpoints endpoints() const;
  void setEndpoints(const Endpoints& endpoints);
  bool autoStart() const;
  void setAutoStart(bool on);
  // Grows the window where the platform's font is wider than the layout was made for.
  void fitContents();

  // Buttons and entries for a running or stopped bridge.
  void setRunning(bool running);
  // The link's phase, and under it what keeps the watch API from serving: no line when empty.
  void showStatus(const QString& link, Tone tone, const QString& api = {}, Tone apiTone = Tone::bad);
  // The networks where Windows' firewall keeps watches out, one line each, in amber; hidden when none.
  // "This PC:" links to the watch view where the watch API serves on apiIp:port; none without a port.
  void showWatchViewLinks(const QString& apiIp, std::optional<int> port);
  void showPublicNetworkWarnings(const QStringList& lines);
  // MQTT publishing, one line under the watch API's: "MQTT: publishing to
  // <broker>" in green, "MQTT: broker not reachable, retrying" in amber, no
  // line when off. broker as the publisher says it, "host:port".
  void setMqttState(MqttLinkState state, const QString& broker);
  // The race log's line: "Recording" in green, or in amber the recorder's
  // sentence when today's log alone is over record_max_mb; why it does not
  // record in red; none when off.
  void setRecordingState(RaceLogState state, const QString& reason);
  void showUnits(bool trueBearings, bool noMagvar, bool feet);
  void showStatistics(const QString& channels, const QString& watchFrequency, const QString& channelsSent);
  // The clients, most recent first; `total` counts those not listed too.
  void showWatches(const std::vector<WatchRow>& rows, std::size_t total);

 signals:
  void startRequested();
  void stopRequested();
  void settingsRequested();
  void tcpConsoleRequested();
  void apiConsoleRequested();
  void firewallRequested();
  void raceLogsFolderRequested();
  void helpRequested();
  void eulaRequested();
  void aboutRequested();
  // The close box, once someone listens: the window then stays until told.
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLineEdit* _expeditionIp = nullptr;
  QLineEdit* _expeditionPort = nullptr;
  QLineEdit* _apiIp = nullptr;
  QLineEdit* _apiPort = nullptr;
  QString _localAddresses;  // "This PC:", as plain text
  QLabel* _local = nullptr;  // the same, with links to the watch view while it serves
  QCheckBox* _autoStart = nullptr;
  QPushButton* _start = nullptr;
  QPushButton* _stop = nullptr;
  QLabel* _status = nullptr;
  QLabel* _apiStatus = nullptr;
  QLabel* _mqttStatus = nullptr;
  QLabel* _recordingStatus = nullptr;
  QLabel* _publicNetwork = nullptr;
  QLabel* _bearings = nullptr;
  QLabel* _magvarWarning = nullptr;
  QLabel* _depths = nullptr;
  QLabel* _channels = nullptr;
  QLabel* _watchFrequency = nullptr;
  QLabel* _channelsSent = nullptr;
  QTreeWidget* _watches = nullptr;
  QLabel* _watchesEmpty = nullptr;
  QLabel* _watchesMore = nullptr;
};

}  // namespace kv3::gui
