// The Settings window: the three unit conversions, the live MagVar and
// depth, the watch's and MQTT publishing's settings, and the way to the
// channel catalogue. It edits nothing itself: each
// box and entry says what changed through a signal, and the application
// decides what reaches the store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QSize>
#include <QString>
#include <QWidget>

#include "kv3_bridge/config.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace kv3 {
class ExpeditionDataStore;
}

namespace kv3::gui {

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  // The live labels follow the incoming data once a second.
  static constexpr int kLiveRefreshMs = 1000;
  // Each of the two columns of groups: the MQTT entries' room for a host name.
  static constexpr int kColumnWidth = 360;
  static constexpr int kColumnGap = 15;
  // What a window frame's title bar takes above the window on the desktops we know, with a margin.
  static constexpr int kTitleBarAllowance = 48;

  // A dialog of owner, modal for the whole application, showing settings.
  SettingsWindow(QWidget* owner, const AppSettings& settings, std::shared_ptr<const ExpeditionDataStore> store,
                 const std::optional<QString>& icon);

  // Shows the box's state without its signal (a Convert to True refused).
  void showConvertBearings(bool on);
  // Takes the typed stale bound when it is a number of seconds in range;
  // otherwise keeps the one in force, says so in an "Invalid" box, and
  // leaves what was typed selected for correcting.
  void applyStaleAfter();
  // The same for the minutes of history each channel keeps.
  void applyHistoryMinutes();
  // The same for the origin allowed to read the API from its own pages.
  void applyAllowOrigin();
  // The same for each MQTT entry; a password file that cannot be read is
  // taken all the same (it may come later), and a box says why it gives no password.
  void applyMqttBroker();
  void applyMqttUsername();
  void applyMqttPasswordFile();
  void applyMqttTopicPrefix();
  void applyMqttInterval();
  // Browse...: the file chosen becomes the password file.
  void browsePasswordFile();
  // Reads the store again for the live labels (the timers do this by themselves).
  void refreshMagvar();
  void refreshDepth();

 signals:
  void useBoatLengthsToggled(bool on);
  void boatLengthEdited(const QString& text);
  void convertBearingsToggled(bool on);
  void manualMagvarToggled(bool on);
  void manualMagvarEdited(const QString& text);
  void depthFeetToggled(bool on);
  void staleAfterChanged(double seconds);  // only ever a valid bound
  void historyMinutesChanged(int minutes);  // only ever 0..kMaxHistoryMinutes
  void allowOriginChanged(const QString& origin);  // "", "*" or one origin, as a browser writes it
  // Each only ever a value config.json takes for its key.
  void mqttBrokerChanged(const QString& broker);  // "" (off) or one parse_mqtt_broker takes, trimmed
  void mqttUsernameChanged(const QString& username);
  void mqttPasswordFileChanged(const QString& path);  // the path, never the password
  void mqttTopicPrefixChanged(const QString& prefix);  // "" for the default
  void mqttIntervalChanged(double seconds);
  void recordToggled(bool on);
  void editChannelsClicked();
  void resetChannelsClicked();
  void closeRequested();  // the close box or Close

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::shared_ptr<const ExpeditionDataStore> _store;
  QCheckBox* _useBoatLengths = nullptr;
  QLineEdit* _boatLength = nullptr;
  QCheckBox* _convertBearings = nullptr;
  QCheckBox* _manualMagvar = nullptr;
  QLineEdit* _manualMagvarValue = nullptr;
  QCheckBox* _depthFeet = nullptr;
  QCheckBox* _record = nullptr;
  QLineEdit* _staleAfter = nullptr;
  double _staleAfterInForce = 0;
  QLineEdit* _historyMinutes = nullptr;
  int _historyMinutesInForce = 0;
  QLineEdit* _allowOrigin = nullptr;
  std::string _allowOriginInForce;
  QLineEdit* _mqttBroker = nullptr;
  std::string _mqttBrokerInForce;
  QLineEdit* _mqttUsername = nullptr;
  std::string _mqttUsernameInForce;
  QLineEdit* _mqttPasswordFile = nullptr;
  std::string _mqttPasswordFileInForce;
  QLineEdit* _mqttTopicPrefix = nullptr;
  std::string _mqttTopicPrefixInForce;
  QLineEdit* _mqttInterval = nullptr;
  double _mqttIntervalInForce = 0;
  QLabel* _magvar = nullptr;
  QLabel* _depth = nullptr;
  QTimer* _magvarRefresh = nullptr;
  QTimer* _depthRefresh = nullptr;
};

}  // namespace kv3::gui
