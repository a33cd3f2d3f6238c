// The About window: logo, version, notice, the licences of what it carries
// of others, and the way to the agreement.
#pragma once

#include <optional>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

namespace kv3::gui {

class AboutWindow : public QWidget {
  Q_OBJECT

 public:
  // Top-left corner that centres a window of aboutSize over mainGeometry
  // (frame position, inner size), moved as little as needed to lie within the
  // screen's available geometry (its top-left corner first).
  static QPoint position(QRect mainGeometry, QSize aboutSize, std::optional<QRect> available);
  // The logo: every fourth pixel across and down; a null image when that cannot be made.
  static QImage logo(const QImage& photo);

  // A dialog of the main window, modal for the whole application, deleted
  // when closed; photo: the 512-pixel logo, or null for the boat sign.
  AboutWindow(QWidget* mainWindow, const QImage& photo, const std::optional<QString>& icon);
  // Shows it centred over the main window, with the keyboard focus.
  void open();

 signals:
  void eulaRequested();

 private:
  QWidget* _mainWindow;
};

}  // namespace kv3::gui
