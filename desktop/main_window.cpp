#include "desktop/main_window.hpp"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QHeaderView>
#include <QHostAddress>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/widgets.hpp"

namespace kv3::gui {
namespace {

// A row of a group: items from the left, 2 pixels above and below unless told.
QHBoxLayout* addRow(QVBoxLayout* group, int above = 2, int below = 2) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, above, 0, below);
  row->setSpacing(0);
  group->addLayout(row);
  return row;
}

// Captions sit flush; value labels, entries and buttons get 5 pixels either side.
void addItem(QHBoxLayout* row, QWidget* w, int left = 5, int right = 5) {
  if (left > 0) row->addSpacing(left);
  row->addWidget(w);
  if (right > 0) row->addSpacing(right);
}

// What the Network entries must show in full; '0' stands for any digit.
constexpr const char* kLongestAddress = "000.000.000.000";
constexpr const char* kLongestPort = "00000";

// An entry `chars` average characters wide, and never too narrow for its
// longest valid text in the platform's font: its width is fixed, so where the
// font is wider than the layout was made for, the window grows instead.
class Entry : public QLineEdit {
 public:
  Entry(const char* name, int chars, const char* longest) : _chars(chars), _longest(longest) {
    setObjectName(name);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    ensurePolished();
    const QFontMetrics fm(font());
    // Digits are not equally wide in every font: measure with the widest.
    QChar widest = '0';
    for (char d = '1'; d <= '9'; ++d)
      if (fm.horizontalAdvance(QLatin1Char(d)) > fm.horizontalAdvance(widest)) widest = QLatin1Char(d);
    const int text = std::max(fm.horizontalAdvance(QLatin1Char('0')) * _chars,
                              fm.horizontalAdvance(QString(_longest).replace('0', widest)));
    // As QLineEdit sizes itself: its own 2-pixel margin either side of the
    // text, one pixel for the cursor at the end, then the style's frame.
    const QMargins tm = textMargins();
    const QMargins cm = contentsMargins();
    const int width = text + 1 + 2 * 2 + tm.left() + tm.right() + cm.left() + cm.right();
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QSize base = QLineEdit::sizeHint();
    return {style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, base.height()), this).width(),
            base.height()};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int _chars;
  const char* _longest;
};

// The status line: it wraps between phrases, never inside one, so "Retrying
// every 3 s" or "last value 0.1 s ago" is not cut before its unit. Its text
// stays as set; only what is drawn and measured joins each phrase with
// no-break spaces.
class StatusLabel : public QLabel {
 public:
  explicit StatusLabel(const char* name) {
    setObjectName(name);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  int heightForWidth(int width) const override {
    const QMargins m = contentsMargins();
    const QRect room(0, 0, std::max(1, width - m.left() - m.right()), 1 << 20);
    const int text = fontMetrics().boundingRect(room, Qt::TextWordWrap | alignment(), shown()).height();
    return std::max(minimumHeight(), text + m.top() + m.bottom());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), Qt::TextWordWrap | alignment(), palette(), isEnabled(), shown(),
                          foregroundRole());
  }

 private:
  QString shown() const {
    static const QRegularExpression phrase(R"((every|value|for) ([0-9.]+) s( ago)?)");
    QString t = text();
    QRegularExpressionMatchIterator it = phrase.globalMatch(t);
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      spans.emplace_back(m.capturedStart(), m.capturedLength());
    }
    for (const auto& [start, length] : spans)
      for (qsizetype i = start; i < start + length; ++i)
        if (t[i] == ' ') t[i] = QChar(0x00a0);
    return t;
  }
};

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return label;
}

QLabel* valueLabel(const char* name, const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  // Values come from the network and the system (a Wi-Fi's name, say): never markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Only a change: setting a style sheet, even the same one, polishes and repaints the label again.
void setColour(QLabel* label, const char* colour) {
  const QString sheet = QString("color: %1;").arg(colour);
  if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
}

// Amber dark enough to read on a light window.
const char* colourOf(MainWindow::Tone tone) {
  switch (tone) {
    case MainWindow::Tone::good: return "green";
    case MainWindow::Tone::warning: return "#b36b00";
    case MainWindow::Tone::bad: break;
  }
  return "red";
}

QVBoxLayout* group(QVBoxLayout* outer, const QString& title) {
  auto* box = new QGroupBox(title);
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setSpacing(0);
  outer->addWidget(box);
  return inner;
}

std::string text(const QLineEdit* e) { return e->text().toStdString(); }

// The machine's addresses ("a, b" or a sentence saying there are none), each
// a link to the watch view where the watch API serves on `port`: on every
// address for 0.0.0.0, else only on the one it listens on, which is added
// when it is none of them (loopback: "this computer only"). While it serves
// elsewhere the others are in `unserved`, the window's text colour, so they
// look like no link. Without a port (stopped, failed, waiting) they are plain
// text: no link that leads nowhere.
QString addressLinks(const QString& addresses, const QString& apiIp, std::optional<int> port,
                     const QColor& unserved) {
  const QString ip = apiIp.trimmed();
  const bool anyAddress = ip.isEmpty() || ip == "0.0.0.0";
  const auto link = [&port](const QString& host) {
    const QString url = QString("http://%1:%2/view").arg(host).arg(*port).toHtmlEscaped();
    return QString("<a href=\"%1\">%1</a>").arg(url);
  };
  // Served elsewhere, the others are drawn in the text's colour.
  const bool elsewhere = port && !anyAddress;
  QStringList parts;
  bool listed = false;
  for (const QString& a : addresses.split(", ")) {
    const bool address = QHostAddress(a).protocol() == QAbstractSocket::IPv4Protocol;
    if (port && address && (anyAddress || ip == a)) {
      parts << link(a);
      listed = true;
    } else if (elsewhere) {
      parts << QString("<span style=\"color: %1;\">%2</span>").arg(unserved.name(), a.toHtmlEscaped());
    } else {
      parts << a.toHtmlEscaped();
    }
  }
  if (elsewhere && !listed) parts.prepend(link(ip) + (QHostAddress(ip).isLoopback() ? " (this&nbsp;computer&nbsp;only)" : ""));
  return parts.join(", ");
}

}  // namespace

MainWindow::MainWindow(const QString& localAddresses, bool firewallTool) {
  setWindowTitle("Kestrova3 Bridge");
  resize(kSize);
  setMinimumSize(kSize);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 5, 10, 5);
  outer->setSpacing(10);

  auto* bar = new QMenuBar;
  QMenu* menu = bar->addMenu("Menu");
  menu->addAction("Settings", this, &MainWindow::settingsRequested);
  menu->addAction("Open the race logs folder", this, &MainWindow::raceLogsFolderRequested);
  QMenu* view = menu->addMenu("View Data");
  view->addAction("Rx Expedition TCP data", this, &MainWindow::tcpConsoleRequested);
  view->addAction("Tx KV3 Bridge Data", this, &MainWindow::apiConsoleRequested);
  if (firewallTool) {  // Windows: nowhere else can the firewall tool work
    QMenu* tools = menu->addMenu("Tools");
    tools->addAction("Configure Windows Firewall...", this, &MainWindow::firewallRequested);
  }
  QMenu* help = bar->addMenu("Help");
  help->addAction("Help", this, &MainWindow::helpRequested);
  help->addAction("EULA", this, &MainWindow::eulaRequested);
  help->addSeparator();
  help->addAction("About", this, &MainWindow::aboutRequested);
  outer->setMenuBar(bar);

  QVBoxLayout* g = group(outer, "Network");
  QHBoxLayout* row = addRow(g);
  row->addWidget(caption("This PC:"));
  _localAddresses = localAddresses;
  QLabel* local = valueLabel("localAddressesLabel");
  _local = local;
  local->setTextFormat(Qt::RichText);
  local->setOpenExternalLinks(true);
  local->setText(addressLinks(localAddresses, {}, std::nullopt, {}));
  setColour(local, "blue");
  // A machine with many adapters gets more lines, not a wider window.
  local->setWordWrap(true);
  local->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  addItem(row, local);

  // The two endpoints in columns, so the entries line up whatever the captions' widths;
  // the spacing is what the rows had (5 pixels beside each entry, 2 above and below a row).
  auto* endpoints = new QGridLayout;
  endpoints->setContentsMargins(0, 2, 0, 2);
  endpoints->setHorizontalSpacing(5);
  endpoints->setVerticalSpacing(4);
  endpoints->setColumnStretch(4, 1);
  g->addLayout(endpoints);
  const auto endpoint = [endpoints](int r, const char* addressCaption, QLineEdit* address, const char* portCaption,
                                    QLineEdit* port) {
    endpoints->addWidget(caption(addressCaption), r, 0, Qt::AlignLeft | Qt::AlignVCenter);
    endpoints->addWidget(address, r, 1);
    endpoints->addWidget(caption(portCaption), r, 2, Qt::AlignLeft | Qt::AlignVCenter);
    endpoints->addWidget(port, r, 3);
  };
  _expeditionIp = new Entry("expeditionIpEdit", 15, kLongestAddress);
  _expeditionPort = new Entry("expeditionPortEdit", 8, kLongestPort);
  endpoint(0, "Expedition IP:", _expeditionIp, "TCP Port:", _expeditionPort);
  _apiIp = new Entry("apiIpEdit", 15, kLongestAddress);
  _apiPort = new Entry("apiPortEdit", 8, kLongestPort);
  endpoint(1, "Broadcast IP:", _apiIp, "Port:", _apiPort);

  row = addRow(g, 5, 5);
  _start = new QPushButton("Start");
  _start->setObjectName("startButton");
  connect(_start, &QPushButton::clicked, this, &MainWindow::startRequested);
  addItem(row, _start);
  _stop = new QPushButton("Stop");
  _stop->setObjectName("stopButton");
  _stop->setEnabled(false);
  connect(_stop, &QPushButton::clicked, this, &MainWindow::stopRequested);
  addItem(row, _stop);
  _autoStart = new QCheckBox("Auto Start");
  _autoStart->setObjectName("autoStartCheck");
  addItem(row, _autoStart, 10, 10);
  row->addStretch();

  row = addRow(g, 0, 2);
  _status = new StatusLabel("statusLabel");
  _status->setText("Stopped");
  setColour(_status, "red");
  // Long phases ("Expedition not reachable: ...") take a second line, not a
  // wider window; two lines are kept for it always, so the window below does
  // not jump each second as the ages in it grow and shrink by a digit.
  _status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _status->setMinimumHeight(2 * _status->fontMetrics().lineSpacing());
  addItem(row, _status);
  row = addRow(g, 0, 2);
  _apiStatus = valueLabel("apiStatusLabel", "Watch API not started");
  setColour(_apiStatus, "red");
  // "Watch API waiting for {address} to appear on this machine" takes a second line too.
  _apiStatus->setWordWrap(true);
  _apiStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _apiStatus->hide();
  // No stretch beside it: a label that yields its width would get none.
  addItem(row, _apiStatus);
  row = addRow(g, 0, 2);
  _mqttStatus = valueLabel("mqttStatusLabel");
  // A long broker name takes a second line, not a wider window.
  _mqttStatus->setWordWrap(true);
  _mqttStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _mqttStatus->hide();  // off: no line, and no gap where it would be
  addItem(row, _mqttStatus);
  row = addRow(g, 0, 2);
  _recordingStatus = valueLabel("recordingStatusLabel");
  // Why it does not record names a file and a reason: lines, not a wider window.
  _recordingStatus->setWordWrap(true);
  _recordingStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _recordingStatus->hide();
  addItem(row, _recordingStatus);
  row = addRow(g, 0, 2);
  _publicNetwork = valueLabel("publicNetworkLabel");
  setColour(_publicNetwork, colourOf(Tone::warning));
  // A sentence per network: lines, not a wider window.
  _publicNetwork->setWordWrap(true);
  _publicNetwork->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  _publicNetwork->hide();
  addItem(row, _publicNetwork);

  g = group(outer, "Units");
  row = addRow(g, 0, 5);
  auto* note = new QLabel("Expedition sends in kts, nm, m, \u00b0M.\nEdit in Menu \u2192 Settings");
  QFont small = QApplication::font();
  small.setPointSize(8);
  note->setFont(small);
  note->setAlignment(Qt::AlignLeft);
  row->addWidget(note);
  row->addStretch();
  row = addRow(g);
  row->addWidget(caption("Bearings:"));
  _bearings = valueLabel("bearingsLabel");
  addItem(row, _bearings);
  _magvarWarning = valueLabel("magvarWarningLabel");
  setColour(_magvarWarning, "red");
  addItem(row, _magvarWarning);
  row->addStretch();
  row = addRow(g);
  row->addWidget(caption("Depths:"));
  _depths = valueLabel("depthsLabel");
  addItem(row, _depths);
  row->addStretch();

  g = group(outer, "Statistics");
  row = addRow(g);
  row->addWidget(caption("Expedition channels:"));
  _channels = valueLabel("channelsLabel", "0");
  addItem(row, _channels);
  row->addStretch();
  row = addRow(g);
  row->addWidget(caption("Watch frequency:"));
  _watchFrequency = valueLabel("watchFrequencyLabel", "--");
  addItem(row, _watchFrequency);
  row->addSpacing(20);
  row->addWidget(caption("Channels sent:"));
  _channelsSent = valueLabel("channelsSentLabel", "--");
  addItem(row, _channelsSent);
  row->addStretch();

  g = group(outer, "Watches");
  _watchesEmpty = valueLabel("watchesEmptyLabel", "No watch has polled yet");
  setColour(_watchesEmpty, "grey");
  g->addWidget(_watchesEmpty);
  _watches = new QTreeWidget;
  _watches->setObjectName("watchesTable");
  _watches->setHeaderLabels({"Client", "Every", "Last", "Answer"});
  _watches->setRootIsDecorated(false);
  _watches->setUniformRowHeights(true);
  _watches->setSelectionMode(QAbstractItemView::NoSelection);
  _watches->setFocusPolicy(Qt::NoFocus);
  // The address takes what the figures leave, elided rather than scrolled.
  _watches->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _watches->setTextElideMode(Qt::ElideMiddle);
  _watches->header()->setStretchLastSection(false);
  _watches->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  _watches->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  _watches->hide();
  g->addWidget(_watches, 1);
  _watchesMore = valueLabel("watchesMoreLabel");
  _watchesMore->hide();
  g->addWidget(_watchesMore);
  // The panel takes what height the window has to spare.
  outer->setStretchFactor(_watches->parentWidget(), 1);
}

Endpoints MainWindow::endpoints() const {
  return {text(_expeditionIp), text(_expeditionPort), text(_apiIp), text(_apiPort)};
}

void MainWindow::setEndpoints(const Endpoints& e) {
  _expeditionIp->setText(fromUtf8(e.exp_ip));
  _expeditionPort->setText(fromUtf8(e.exp_port));
  _apiIp->setText(fromUtf8(e.rest_ip));
  _apiPort->setText(fromUtf8(e.rest_port));
}

bool MainWindow::autoStart() const { return _autoStart->isChecked(); }
void MainWindow::setAutoStart(bool on) { _autoStart->setChecked(on); }

void MainWindow::fitContents() {
  const QSize fitting = minimumSizeHint().expandedTo(kSize);
  setMinimumSize(fitting);
  resize(fitting);
}

void MainWindow::setRunning(bool running) {
  _start->setEnabled(!running);
  _stop->setEnabled(running);
  for (QLineEdit* e : {_expeditionIp, _expeditionPort, _apiIp, _apiPort}) e->setEnabled(!running);
}

void MainWindow::showStatus(const QString& link, Tone tone, const QString& api, Tone apiTone) {
  _status->setText(link);
  setColour(_status, colourOf(tone));
  if (!api.isEmpty()) {
    _apiStatus->setText(api);
    setColour(_apiStatus, colourOf(apiTone));
  }
  _apiStatus->setVisible(!api.isEmpty());
}

void MainWindow::showWatchViewLinks(const QString& apiIp, std::optional<int> port) {
  const QColor text = palette().color(QPalette::Active, QPalette::WindowText);
  _local->setText(addressLinks(_localAddresses, apiIp, port, text));  // unchanged text costs nothing
}

void MainWindow::setMqttState(MqttLinkState state, const QString& broker) {
  switch (state) {
    case MqttLinkState::publishing:
      _mqttStatus->setText("MQTT: publishing to " + broker);
      setColour(_mqttStatus, colourOf(Tone::good));
      break;
    case MqttLinkState::retrying:
      _mqttStatus->setText("MQTT: broker not reachable, retrying");
      setColour(_mqttStatus, colourOf(Tone::warning));
      break;
    case MqttLinkState::off:
      _mqttStatus->clear();
      break;
  }
  _mqttStatus->setVisible(state != MqttLinkState::off);
}

void MainWindow::setRecordingState(RaceLogState state, const QString& reason) {
  switch (state) {
    case RaceLogState::recording:
      // With a reason: recording still, but the day's log alone is over the folder's bound.
      _recordingStatus->setText(reason.isEmpty() ? QString("Recording") : reason);
      setColour(_recordingStatus, colourOf(reason.isEmpty() ? Tone::good : Tone::warning));
      break;
    case RaceLogState::failed:
      _recordingStatus->setText("Not recording: " + reason + "; tried again every minute");
      setColour(_recordingStatus, colourOf(Tone::bad));
      break;
    case RaceLogState::off:
      _recordingStatus->clear();
      break;
  }
  _recordingStatus->setVisible(state != RaceLogState::off);
}

void MainWindow::showPublicNetworkWarnings(const QStringList& lines) {
  _publicNetwork->setText(lines.join('\n'));
  _publicNetwork->setVisible(!lines.isEmpty());
}

void MainWindow::showUnits(bool trueBearings, bool noMagvar, bool feet) {
  _bearings->setText(trueBearings ? "\u00b0T" : "\u00b0M");
  _magvarWarning->setText(noMagvar ? "No magvar" : "");
  _depths->setText(feet ? "ft" : "m");
}

void MainWindow::showStatistics(const QString& channels, const QString& watchFrequency, const QString& channelsSent) {
  _channels->setText(channels);
  _watchFrequency->setText(watchFrequency);
  _channelsSent->setText(channelsSent);
}

void MainWindow::showWatches(const std::vector<WatchRow>& rows, std::size_t total) {
  const std::size_t shown = std::min(rows.size(), kWatchRows);
  // Rows are reused: a refresh a second must not rebuild the table's items.
  while (static_cast<std::size_t>(_watches->topLevelItemCount()) > shown) delete _watches->takeTopLevelItem(0);
  while (static_cast<std::size_t>(_watches->topLevelItemCount()) < shown) _watches->addTopLevelItem(new QTreeWidgetItem);
  const QColor silent = palette().color(QPalette::Disabled, QPalette::Text);
  const QColor live = palette().color(QPalette::Active, QPalette::Text);
  for (std::size_t i = 0; i < shown; ++i) {
    QTreeWidgetItem* item = _watches->topLevelItem(static_cast<int>(i));
    const WatchRow& r = rows[i];
    const QString texts[] = {r.client, r.every, r.last, r.answer};
    for (int column = 0; column < 4; ++column) {
      item->setText(column, texts[column]);
      item->setForeground(column, r.silent ? silent : live);
    }
  }
  _watches->setVisible(shown > 0);
  _watchesEmpty->setVisible(shown == 0);
  const std::size_t more = total > shown ? total - shown : 0;
  _watchesMore->setText(more > 0 ? QString("+%1 more").arg(more) : QString());
  _watchesMore->setVisible(more > 0);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (isSignalConnected(QMetaMethod::fromSignal(&MainWindow::closeRequested))) {
    event->ignore();
    emit closeRequested();
  } else {
    event->accept();
  }
}

}  // namespace kv3::gui
