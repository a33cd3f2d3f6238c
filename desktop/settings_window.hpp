// The Settings window: the three unit conversions, the live MagVar and
// depth, and the way to the channel catalogue. It edits nothing itself: each
// box and entry says what changed through a signal, and the application
// decides what reaches the store.
#pragma once

#include <memory>
#include <optional>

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

  // A dialog of owner, modal for the whole application, showing settings.
  SettingsWindow(QWidget* owner, const AppSettings& settings, std::shared_ptr<const ExpeditionDataStore> store,
                 const std::optional<QString>& icon);

  // Shows the box's state without its signal (a Convert to True refused).
  void showConvertBearings(bool on);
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
  QLabel* _magvar = nullptr;
  QLabel* _depth = nullptr;
  QTimer* _magvarRefresh = nullptr;
  QTimer* _depthRefresh = nullptr;
};

}  // namespace kv3::gui
