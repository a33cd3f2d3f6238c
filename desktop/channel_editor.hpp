// The channel editor: every ch element of the user's channels.xml as a row of
// name, colour and decimal places. Rows without an id have no widgets but
// keep their place, so a save never drops or reorders an element it read.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QWidget>

#include "kv3_bridge/store/expedition_channels.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;

namespace kv3::gui {

class ChannelEditor : public QWidget {
  Q_OBJECT

 public:
  // The ch elements of a catalogue file in element order; false with the reason in error.
  static bool loadRows(const std::filesystem::path& path, std::vector<ChannelRow>& rows, QString& error);
  // How a swatch shows a colour code ("-", "R", "G", "Y"; any other code as "-").
  static void setColourSwatch(QLabel* label, const QString& colourCode);

  // A dialog of owner, modal for the whole application. While it is open,
  // the mouse wheel over any window of the application scrolls its grid.
  ChannelEditor(QWidget* owner, std::vector<ChannelRow> rows, const std::optional<QString>& icon);
  ~ChannelEditor() override;

  // The rows as edited: what a save writes.
  std::vector<ChannelRow> rows() const;
  // False, after a box saying which, when a row's name is empty.
  bool checkNames();

  // A shown row's widgets; null for a hidden row.
  QLineEdit* nameEdit(std::size_t row) const;
  QLabel* colourSwatch(std::size_t row) const;
  QComboBox* precisionList(std::size_t row) const;
  QScrollArea* canvas() const { return _canvas; }

 signals:
  void saveClicked();
  void closeRequested();  // Cancel or the close box

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Row;
  std::vector<Row> _rows;
  QScrollArea* _canvas = nullptr;
  std::unique_ptr<QObject> _wheelScroller;
};

}  // namespace kv3::gui
