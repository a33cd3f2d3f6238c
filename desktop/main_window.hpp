// The main window: menus, the Network entries with Start and Stop, and the
// Units and Statistics panels. It shows what the application tells it and
// says what the user asked for through its signals.
#pragma once

#include <cstdint>

#include <QSize>
#include <QString>
#include <QWidget>

#include "kv3_bridge/bridge.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kv3::gui {

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // The size and least size, where the platform's font allows.
  static constexpr QSize kSize{325, 425};

  // firewallTool: whether the Tools menu has the firewall item (Windows only).
  MainWindow(const QString& localAddresses, bool firewallTool);

  // The four entries as typed.
  Endpoints endpoints() const;
  void setEndpoints(const Endpoints& endpoints);
  bool autoStart() const;
  void setAutoStart(bool on);
  // Grows the window where the platform's font is wider than the layout was made for.
  void fitContents();

  // Buttons, entries and the status line for a running or stopped bridge.
  void setRunning(bool running, bool apiServing);
  void showUnits(bool trueBearings, bool noMagvar, bool feet);
  void showStatistics(std::size_t channels, const QString& watchFrequency, const QString& channelsSent);

 signals:
  void startRequested();
  void stopRequested();
  void settingsRequested();
  void tcpConsoleRequested();
  void apiConsoleRequested();
  void firewallRequested();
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
  QCheckBox* _autoStart = nullptr;
  QPushButton* _start = nullptr;
  QPushButton* _stop = nullptr;
  QLabel* _status = nullptr;
  QLabel* _bearings = nullptr;
  QLabel* _magvarWarning = nullptr;
  QLabel* _depths = nullptr;
  QLabel* _channels = nullptr;
  QLabel* _watchFrequency = nullptr;
  QLabel* _channelsSent = nullptr;
};

}  // namespace kv3::gui
