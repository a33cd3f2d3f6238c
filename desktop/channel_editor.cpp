#include "desktop/channel_editor.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "desktop/message_boxes.hpp"
#include "desktop/widgets.hpp"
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

// Colour codes in click order, and how a swatch shows each (any other code: as "-").
struct SwatchColours {
  const char* code;
  const char* background;
  const char* text;
};
constexpr const char* kColourCycle[] = {"-", "R", "G", "Y"};
constexpr SwatchColours kColourDisplay[] = {
    {"-", "#d9d9d9", "black"}, {"R", "#e74c3c", "white"}, {"G", "#27ae60", "white"}, {"Y", "#f1c40f", "black"}};

int charWidth(const QWidget* w) { return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')); }

// Both grids get the same columns, so the fixed header lines up with the rows.
QGridLayout* columnGrid(QWidget* owner, int padAbove, int padBelow) {
  auto* grid = new QGridLayout(owner);
  grid->setContentsMargins(kCellPadX, padAbove, kCellPadX, padBelow);
  grid->setHorizontalSpacing(2 * kCellPadX);
  grid->setVerticalSpacing(2 * kCellPadY);
  for (int c = 0; c < kColumns; ++c) grid->setColumnMinimumWidth(c, kColumnMinWidth[c] - 2 * kCellPadX);
  grid->setColumnStretch(kColumns, 1);  // spare width stays right of the columns
  return grid;
}

int scrollUnit(const QScrollArea* area) { return std::max(1, area->viewport()->height() / kScrollUnitsPerView); }

// The scroll area whose arrow step is the same unit the wheel uses.
class Canvas : public QScrollArea {
 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    verticalScrollBar()->setSingleStep(scrollUnit(this));
  }
};

// A name entry that asks for 15 characters and stretches across its column.
class NameEntry : public QLineEdit {
 public:
  QSize sizeHint() const override {
    return {charWidth(this) * 15 + 10, QLineEdit::sizeHint().height()};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

class Swatch : public QLabel {
 public:
  void setOnClick(std::function<void()> onClick) { _onClick = std::move(onClick); }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && _onClick) _onClick();
    else QLabel::mousePressEvent(event);
  }

 private:
  std::function<void()> _onClick;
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
      bar->setValue(bar->value() + units * scrollUnit(_area));
    }
    return true;
  }

 private:
  QPointer<QScrollArea> _area;
};

// A drop-down list `chars` characters wide, as narrow as its column when the
// style's arrow would make it wider. Worked out from the style rather than by
// a size policy, which would build each list's popup at once.
int listWidth(QComboBox* list, int chars) {
  QStyleOptionComboBox option;
  option.initFrom(list);
  const QSize content(charWidth(list) * chars, QFontMetrics(list->font()).height());
  const int wanted = list->style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, list).width();
  return std::min(wanted, kColumnMinWidth[3] - 2 * kCellPadX);
}

QLabel* headerLabel(const QString& text) {
  auto* label = new QLabel(text);
  QFont bold = QApplication::font();
  bold.setPointSize(9);
  bold.setBold(true);
  label->setFont(bold);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

bool isLetter(const char* value, char lower) {
  return value[0] != '\0' && value[1] == '\0' && (value[0] == lower || value[0] == lower - 'a' + 'A');
}


// The next colour of the cycle after the swatch's.
void cycleColour(QLabel* swatch) {
  const QString code = swatch->text();
  const auto begin = std::begin(kColourCycle);
  const auto end = std::end(kColourCycle);
  const auto at = std::find_if(begin, end, [&code](const char* c) { return code == QLatin1String(c); });
  const std::ptrdiff_t position = at == end ? 0 : at - begin;
  ChannelEditor::setColourSwatch(swatch, QString::fromLatin1(kColourCycle[(position + 1) % std::size(kColourCycle)]));
}

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

struct ChannelEditor::Row {
  ChannelRow read;  // as in the file; the shown fields then come from the widgets
  QLineEdit* name = nullptr;
  QLabel* swatch = nullptr;
  QComboBox* precision = nullptr;
};

bool ChannelEditor::loadRows(const std::filesystem::path& path, std::vector<ChannelRow>& rows, QString& error) {
  pugi::xml_document doc;
  std::string failure;
  if (!load_xml_file(path, doc, failure)) {
    error = fromUtf8(failure);
    return false;
  }
  std::vector<ChannelRow> read;
  for (const pugi::xml_node ch : doc.document_element().children("ch")) {
    if (ch.type() != pugi::node_element) continue;  // a processing instruction may bear the name too
    ChannelRow r;
    if (const pugi::xml_attribute id = ch.attribute("id")) {
      const std::optional<std::int64_t> n = parse_int(id.value());
      if (!n) {
        error = QString("the id '%1' of a ch element is not an integer").arg(QString::fromUtf8(id.value()));
        return false;
      }
      r.id = *n;
    }
    const pugi::xml_attribute name = ch.attribute("name");
    r.name = name ? name.value() : "Channel " + std::to_string(r.id);
    if (const char* colour = ch.attribute("colour").value(); colour[0] != '\0') r.colour = colour;
    r.nm_m = isLetter(ch.attribute("nm_m").value(), 'm');
    r.time = isLetter(ch.attribute("time").value(), 't');
    if (const char* p = ch.attribute("precision").value(); p[0] != '\0') r.precision = p;
    r.bearing = isLetter(ch.attribute("bearing").value(), 'b');
    read.push_back(std::move(r));
  }
  rows = std::move(read);
  return true;
}

void ChannelEditor::setColourSwatch(QLabel* label, const QString& colourCode) {
  const SwatchColours* colours = &kColourDisplay[0];  // "-" for any code not in the table
  for (const SwatchColours& c : kColourDisplay)
    if (colourCode == QLatin1String(c.code)) colours = &c;
  // A palette rather than a style sheet: cheap enough for hundreds of swatches.
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, QColor(colours->background));
  palette.setColor(QPalette::WindowText, QColor(colours->text));
  label->setPalette(palette);
  label->setAutoFillBackground(true);
  label->setText(colourCode);
}

ChannelEditor::ChannelEditor(QWidget* owner, std::vector<ChannelRow> rows, const std::optional<QString>& icon)
    : QWidget(owner, Qt::Dialog) {
  // A dialog of the Settings window stays above it; being application-modal it
  // takes the input over from the Settings window, which gets it back on close.
  setWindowTitle("Edit Channels");
  resize(350, 600);
  setMinimumSize(325, 400);
  if (icon) setWindowIcon(QIcon(*icon));
  setWindowModality(Qt::ApplicationModal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 10);
  outer->setSpacing(0);

  auto* header = new QWidget;
  QGridLayout* headerGrid = columnGrid(header, 0, kHeaderPadBelow);
  const char* const titles[] = {"ID", "Name", "Colour", "dp"};
  for (int c = 0; c < kColumns; ++c) headerGrid->addWidget(headerLabel(titles[c]), 0, c);
  outer->addWidget(header);

  auto* canvas = new Canvas;
  canvas->setFrameShape(QFrame::NoFrame);
  canvas->setFocusPolicy(Qt::NoFocus);
  canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas->setWidgetResizable(true);  // the inner frame follows the canvas's width
  auto* inner = new QWidget;
  QGridLayout* grid = columnGrid(inner, kCellPadY, kCellPadY);
  outer->addWidget(canvas, 1);

  _rows.reserve(rows.size());
  int line = 0;
  int dpWidth = 0;  // the same for every row: worked out once
  for (ChannelRow& r : rows) {
    Row& row = _rows.emplace_back();
    row.read = std::move(r);
    const ChannelRow& e = row.read;
    if (e.id == 0) continue;  // hidden: kept for the save, never shown

    auto* id = new QLabel(QString::number(e.id));
    id->setAlignment(Qt::AlignCenter);
    id->setMinimumWidth(charWidth(id) * 4);
    grid->addWidget(id, line, 0);

    auto* name = new NameEntry;
    name->setText(fromUtf8(e.name));
    name->setCursorPosition(0);
    name->setAlignment(Qt::AlignCenter);
    grid->addWidget(name, line, 1);
    row.name = name;

    auto* swatch = new Swatch;
    swatch->setFrameStyle(QFrame::Panel | QFrame::Raised);
    swatch->setLineWidth(2);
    swatch->setAlignment(Qt::AlignCenter);
    swatch->setFixedWidth(charWidth(swatch) * 4 + 2 * swatch->frameWidth() + 4);
    swatch->setCursor(Qt::PointingHandCursor);
    setColourSwatch(swatch, fromUtf8(e.colour));
    swatch->setOnClick([swatch] { cycleColour(swatch); });
    grid->addWidget(swatch, line, 2, Qt::AlignCenter);
    row.swatch = swatch;

    auto* dp = new DpList;
    for (const char* choice : kDpChoices) dp->addItem(choice);
    // A value from the file outside the list stays pickable as a fifth item.
    const QString precision = fromUtf8(e.precision);
    if (dp->findText(precision) < 0) dp->addItem(precision);
    dp->setCurrentIndex(dp->findText(precision));
    if (dpWidth == 0) dpWidth = listWidth(dp, 4);
    dp->setFixedWidth(dpWidth);
    grid->addWidget(dp, line, 3, Qt::AlignCenter);
    row.precision = dp;
    ++line;
  }
  grid->setRowStretch(line, 1);  // rows stay at the top of a short list
  canvas->setWidget(inner);
  _canvas = canvas;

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
  connect(save, &QPushButton::clicked, this, &ChannelEditor::saveClicked);
  connect(cancel, &QPushButton::clicked, this, &ChannelEditor::closeRequested);

  _wheelScroller = std::make_unique<WheelScroller>(canvas);
  qApp->installEventFilter(_wheelScroller.get());
}

ChannelEditor::~ChannelEditor() { qApp->removeEventFilter(_wheelScroller.get()); }

std::vector<ChannelRow> ChannelEditor::rows() const {
  std::vector<ChannelRow> out;
  out.reserve(_rows.size());
  for (const Row& r : _rows) {
    ChannelRow& row = out.emplace_back(r.read);
    if (r.name) row.name = text(r.name->text());
    if (r.swatch) row.colour = text(r.swatch->text());
    if (r.precision) row.precision = text(r.precision->currentText());
  }
  return out;
}

bool ChannelEditor::checkNames() {
  for (const ChannelRow& row : rows()) {
    if (trim(row.name).empty()) {
      showMessage(BoxKind::warning, this, "Validation Error", QString("Channel %1 has an empty name.").arg(row.id));
      return false;
    }
  }
  return true;
}

QLineEdit* ChannelEditor::nameEdit(std::size_t row) const { return row < _rows.size() ? _rows[row].name : nullptr; }
QLabel* ChannelEditor::colourSwatch(std::size_t row) const {
  return row < _rows.size() ? _rows[row].swatch : nullptr;
}
QComboBox* ChannelEditor::precisionList(std::size_t row) const {
  return row < _rows.size() ? _rows[row].precision : nullptr;
}

void ChannelEditor::closeEvent(QCloseEvent* event) {
  event->ignore();
  emit closeRequested();
}

}  // namespace kv3::gui
