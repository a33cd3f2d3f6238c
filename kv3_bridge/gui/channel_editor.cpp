// The channel editor: every ch element of the user's channels.xml as a row of
// name, colour and decimal places, written back whole in the catalogue's
// written form. Rows without an id have no widgets but keep their place, so
// a save never drops or reorders an element the editor read.
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/xml_file.hpp"

namespace kv3::gui {
namespace {

// Column minimum widths, each including the cell's padding on both sides.
constexpr int kColumnMinWidth[] = {45, 140, 60, 55};
constexpr int kColumns = 4;
constexpr int kCellPadX = 2;
constexpr int kCellPadY = 1;
constexpr int kHeaderPadBelow = 2;
constexpr int kWheelNotch = 120;      // one notch of a standard mouse wheel
constexpr int kScrollUnitsPerView = 10;  // a scroll unit is a tenth of the visible height
const char* const kDpChoices[] = {"-", "0", "1", "2"};

QString qs(const std::string& s) { return QString::fromStdString(s); }
int char_width(const QWidget* w) { return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')); }

// Both grids get the same columns, so the fixed header lines up with the rows.
QGridLayout* column_grid(QWidget* owner, int pad_above, int pad_below) {
  auto* grid = new QGridLayout(owner);
  grid->setContentsMargins(kCellPadX, pad_above, kCellPadX, pad_below);
  grid->setHorizontalSpacing(2 * kCellPadX);
  grid->setVerticalSpacing(2 * kCellPadY);
  for (int c = 0; c < kColumns; ++c) grid->setColumnMinimumWidth(c, kColumnMinWidth[c] - 2 * kCellPadX);
  grid->setColumnStretch(kColumns, 1);  // spare width stays right of the columns
  return grid;
}

int scroll_unit(const QScrollArea* area) { return std::max(1, area->viewport()->height() / kScrollUnitsPerView); }

// The scroll area whose arrow step is the same unit the wheel uses.
class Canvas : public QScrollArea {
 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    verticalScrollBar()->setSingleStep(scroll_unit(this));
  }
};

// A name entry that asks for 15 characters and stretches across its column.
class NameEntry : public QLineEdit {
 public:
  QSize sizeHint() const override {
    return {char_width(this) * 15 + 10, QLineEdit::sizeHint().height()};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

class Swatch : public QLabel {
 public:
  std::function<void()> on_click;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_click) on_click();
    else QLabel::mousePressEvent(event);
  }
};

// A read-only list whose current text is drawn centred.
class DpList : public QComboBox {
 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QString text = option.currentText;
    option.currentText.clear();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    style()->drawItemText(&painter, field, Qt::AlignCenter, palette(), isEnabled(), text, QPalette::ButtonText);
  }
};

// The application-wide wheel binding: every wheel event, whichever window it
// reaches, scrolls the grid. It is taken at its first delivery so that Qt's
// propagation to parents cannot count one notch twice.
class WheelScroller : public QObject {
 public:
  explicit WheelScroller(QScrollArea* area) : _area(area) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel || !_area) return QObject::eventFilter(watched, event);
    const int units = -static_cast<QWheelEvent*>(event)->angleDelta().y() / kWheelNotch;  // truncates toward zero
    if (units != 0) {
      QScrollBar* bar = _area->verticalScrollBar();
      bar->setValue(bar->value() + units * scroll_unit(_area));
    }
    return true;
  }

 private:
  QPointer<QScrollArea> _area;
};

// A drop-down list `chars` characters wide, as narrow as its column when the
// style's arrow would make it wider. Worked out from the style rather than by
// a size policy, which would build each list's popup at once.
int list_width(QComboBox* list, int chars) {
  QStyleOptionComboBox option;
  option.initFrom(list);
  const QSize content(char_width(list) * chars, QFontMetrics(list->font()).height());
  const int wanted = list->style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, list).width();
  return std::min(wanted, kColumnMinWidth[3] - 2 * kCellPadX);
}

QLabel* header_label(const QString& text) {
  auto* label = new QLabel(text);
  QFont bold = QApplication::font();
  bold.setPointSize(9);
  bold.setBold(true);
  label->setFont(bold);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

bool is_letter(const char* value, char lower) {
  return value[0] != '\0' && value[1] == '\0' && (value[0] == lower || value[0] == lower - 'a' + 'A');
}

}  // namespace

void ExpeditionServerGUI::_open_channel_editor() {
  if (channel_editor_window) {
    channel_editor_window->show();
    channel_editor_window->raise();
    channel_editor_window->activateWindow();
    channel_editor_window->setFocus(Qt::OtherFocusReason);
    return;
  }
  std::vector<ChannelEntry> entries;
  QString error;
  QWidget* owner = settings_window ? static_cast<QWidget*>(settings_window) : root;
  if (!_load_channels_from_xml(entries, error)) {
    show_message(BoxKind::error, owner, "Error", "Could not load channels.xml:\n" + error);
    return;
  }

  // A dialog of the Settings window stays above it; being application-modal it
  // takes the input over from the Settings window, which gets it back on close.
  auto* window = new Window(owner, Qt::Dialog);
  window->setWindowTitle("Edit Channels");
  window->resize(350, 600);
  window->setMinimumSize(325, 400);
  if (_icon_path) window->setWindowIcon(QIcon(*_icon_path));
  window->setWindowModality(Qt::ApplicationModal);

  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(10, 10, 10, 10);
  outer->setSpacing(0);

  auto* header = new QWidget;
  QGridLayout* header_grid = column_grid(header, 0, kHeaderPadBelow);
  const char* const titles[] = {"ID", "Name", "Colour", "dp"};
  for (int c = 0; c < kColumns; ++c) header_grid->addWidget(header_label(titles[c]), 0, c);
  outer->addWidget(header);

  auto* canvas = new Canvas;
  canvas->setFrameShape(QFrame::NoFrame);
  canvas->setFocusPolicy(Qt::NoFocus);
  canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas->setWidgetResizable(true);  // the inner frame follows the canvas's width
  auto* inner = new QWidget;
  QGridLayout* grid = column_grid(inner, kCellPadY, kCellPadY);
  outer->addWidget(canvas, 1);

  _channel_rows.clear();
  _channel_rows.reserve(entries.size());
  int line = 0;
  int dp_width = 0;  // the same for every row: worked out once
  for (const ChannelEntry& e : entries) {
    auto state = std::make_unique<ChannelRowState>();
    ChannelRowState* row = state.get();
    row->id = e.id;
    row->name_var = e.name;
    row->colour_var = e.colour;
    row->nm_m_var = e.nm_m;
    row->time_var = e.time;
    row->precision_var = e.precision;
    row->bearing_var = e.bearing;
    _channel_rows.push_back(std::move(state));
    if (e.id == 0) continue;  // hidden: kept for the save, never shown

    auto* id_label = new QLabel(QString::number(e.id));
    id_label->setAlignment(Qt::AlignCenter);
    id_label->setMinimumWidth(char_width(id_label) * 4);
    grid->addWidget(id_label, line, 0);

    auto* name = new NameEntry;
    name->setText(e.name);
    name->setCursorPosition(0);
    name->setAlignment(Qt::AlignCenter);
    QObject::connect(name, &QLineEdit::textChanged, name, [row](const QString& t) { row->name_var = t; });
    grid->addWidget(name, line, 1);
    row->name_entry = name;

    auto* swatch = new Swatch;
    swatch->setFrameStyle(QFrame::Panel | QFrame::Raised);
    swatch->setLineWidth(2);
    swatch->setAlignment(Qt::AlignCenter);
    swatch->setFixedWidth(char_width(swatch) * 4 + 2 * swatch->frameWidth() + 4);
    swatch->setCursor(Qt::PointingHandCursor);
    _set_colour_swatch(swatch, e.colour);
    swatch->on_click = [row, swatch] { _cycle_colour(swatch, row->colour_var); };
    grid->addWidget(swatch, line, 2, Qt::AlignCenter);
    row->swatch = swatch;

    auto* dp = new DpList;
    for (const char* choice : kDpChoices) dp->addItem(choice);
    // A value from the file outside the list stays pickable as a fifth item.
    if (dp->findText(e.precision) < 0) dp->addItem(e.precision);
    dp->setCurrentIndex(dp->findText(e.precision));
    if (dp_width == 0) dp_width = list_width(dp, 4);
    dp->setFixedWidth(dp_width);
    QObject::connect(dp, &QComboBox::currentTextChanged, dp, [row](const QString& t) { row->precision_var = t; });
    grid->addWidget(dp, line, 3, Qt::AlignCenter);
    row->dp_list = dp;
    ++line;
  }
  grid->setRowStretch(line, 1);  // rows stay at the top of a short list
  canvas->setWidget(inner);
  _channel_editor_canvas = canvas;

  outer->addSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  buttons->addStretch();
  auto* save = new QPushButton("Save");
  auto* cancel = new QPushButton("Cancel");
  buttons->addWidget(save);
  buttons->addSpacing(5);
  buttons->addWidget(cancel);
  outer->addLayout(buttons);
  QObject::connect(save, &QPushButton::clicked, window, [this] { _save_channel_editor(); });
  QObject::connect(cancel, &QPushButton::clicked, window, [this] { _close_channel_editor(); });
  window->on_close = [this] { _close_channel_editor(); };

  _wheel_filter = std::make_unique<WheelScroller>(canvas);
  qApp->installEventFilter(_wheel_filter.get());
  channel_editor_window = window;
  window->show();
}

bool ExpeditionServerGUI::_load_channels_from_xml(std::vector<ChannelEntry>& entries, QString& error) {
  pugi::xml_document doc;
  std::string failure;
  if (!load_xml_file(get_channels_path(), doc, failure)) {
    error = qs(failure);
    return false;
  }
  std::vector<ChannelEntry> read;
  for (const pugi::xml_node ch : doc.document_element().children("ch")) {
    if (ch.type() != pugi::node_element) continue;  // a processing instruction may bear the name too
    ChannelEntry e;
    if (const pugi::xml_attribute id = ch.attribute("id")) {
      const std::optional<std::int64_t> n = parse_int(id.value());
      if (!n) {
        error = QString("the id '%1' of a ch element is not an integer").arg(QString::fromUtf8(id.value()));
        return false;
      }
      e.id = *n;
    }
    const pugi::xml_attribute name = ch.attribute("name");
    e.name = name ? QString::fromUtf8(name.value()) : QString("Channel %1").arg(e.id);
    if (const char* colour = ch.attribute("colour").value(); colour[0] != '\0') e.colour = QString::fromUtf8(colour);
    e.nm_m = is_letter(ch.attribute("nm_m").value(), 'm');
    e.time = is_letter(ch.attribute("time").value(), 't');
    if (const char* p = ch.attribute("precision").value(); p[0] != '\0') e.precision = QString::fromUtf8(p);
    e.bearing = is_letter(ch.attribute("bearing").value(), 'b');
    read.push_back(std::move(e));
  }
  entries = std::move(read);
  return true;
}

void ExpeditionServerGUI::_set_colour_swatch(QLabel* label, const QString& colour_code) {
  const SwatchColours* colours = &_COLOUR_DISPLAY[0];  // "-" for any code not in the table
  for (const SwatchColours& c : _COLOUR_DISPLAY)
    if (colour_code == QLatin1String(c.code)) colours = &c;
  // A palette rather than a style sheet: cheap enough for hundreds of swatches.
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, QColor(colours->background));
  palette.setColor(QPalette::WindowText, QColor(colours->text));
  label->setPalette(palette);
  label->setAutoFillBackground(true);
  label->setText(colour_code);
}

void ExpeditionServerGUI::_cycle_colour(QLabel* label, QString& var) {
  const auto begin = std::begin(_COLOUR_CYCLE);
  const auto end = std::end(_COLOUR_CYCLE);
  const auto at = std::find_if(begin, end, [&var](const char* code) { return var == QLatin1String(code); });
  const std::ptrdiff_t position = at == end ? 0 : at - begin;
  var = QString::fromLatin1(_COLOUR_CYCLE[(position + 1) % std::size(_COLOUR_CYCLE)]);
  _set_colour_swatch(label, var);
}

void ExpeditionServerGUI::_save_channel_editor() {
  for (const auto& row : _channel_rows) {
    if (trim(row->name_var.toStdString()).empty()) {
      show_message(BoxKind::warning, channel_editor_window, "Validation Error",
                   QString("Channel %1 has an empty name.").arg(row->id));
      return;
    }
  }
  if (!_save_channels_to_xml()) {
    show_message(BoxKind::error, channel_editor_window, "Save Error",
                 "Failed to write channels.xml. Check file permissions.");
    return;
  }
  catalogue->reload_channels();
  _close_channel_editor();
}

bool ExpeditionServerGUI::_save_channels_to_xml() {
  std::vector<ChannelRow> rows;
  rows.reserve(_channel_rows.size());
  for (const auto& r : _channel_rows)
    rows.push_back({r->id, r->name_var.toStdString(), r->colour_var.toStdString(), r->nm_m_var, r->time_var,
                    r->bearing_var, r->precision_var.toStdString()});
  return catalogue->write_channels_xml(rows);
}

void ExpeditionServerGUI::_close_channel_editor() {
  if (_wheel_filter) qApp->removeEventFilter(_wheel_filter.get());
  _wheel_filter.reset();
  _channel_editor_canvas = nullptr;
  // The window goes before the rows: its widgets' handlers point into them.
  if (channel_editor_window) {
    channel_editor_window->on_close = nullptr;
    delete channel_editor_window.data();
  }
  channel_editor_window = nullptr;
  _channel_rows.clear();
}

}  // namespace kv3::gui
