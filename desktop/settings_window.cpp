/*
 * Builds a fixed-size settings dialog from one set of settings and turns each edit into a signal,
 * without writing to the store. Check boxes and the two number entries tied to them signal at
 * once. The other entries are parsed when editing finishes, and a value goes out only if it parses
 * and differs from the in-force copy kept beside its entry; a refused text leaves that copy alone.
 * Two single-shot timers, started again by the methods they call, keep the MagVar and depth labels
 * in step with the shared store.
 */
#include "desktop/settings_window.hpp"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/message_boxes.hpp"
#include "desktop/widgets.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3::gui {
namespace {

// In pixels; the channel explanation wraps at this width only when its text runs longer.
constexpr int kNoteWrapWidth = 280;

// Returns the layout inside the new box for the caller to fill. Adding the box to a layout that
// belongs to a widget gives it that widget as parent, so nothing is deleted by hand. The space
// below goes into outer, not into the box.
QVBoxLayout* titledGroup(QVBoxLayout* outer, const QString& title, int spaceBelow) {
  auto* box = new QGroupBox(title);
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setSpacing(0);
  outer->addWidget(box);
  if (spaceBelow > 0) outer->addSpacing(spaceBelow);
  return inner;
}

// The group's layout takes the row over, so widgets added to it get the group's box as parent. The
// row has no spacing of its own: gaps come from the callers' addSpacing and addStretch.
QHBoxLayout* rowOf(QVBoxLayout* group, int spaceBelow = 0) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  group->addLayout(row);
  if (spaceBelow > 0) group->addSpacing(spaceBelow);
  return row;
}

// An entry `chars` characters of "0" wide, as the layout was drawn for.
QLineEdit* sizedEntry(const char* name, int chars, const std::string& text) {
  auto* e = new QLineEdit;
  e->setObjectName(name);
  const QFontMetrics fm(e->font());
  // With a "0" 7 pixels wide and 6 characters, the entry is 7 * 6 + 10 = 52 pixels wide. This
  // limits only what is seen: a longer text can still be typed and scrolls.
  e->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 10);
  e->setText(fromUtf8(text));
  return e;
}

// The note does not wrap by itself. Callers with a long text turn wrapping on, which makes the
// label's height depend on its width and so matters when the window's size is fixed.
QLabel* smallNote(const QString& text) {
  auto* note = new QLabel(text);
  QFont small = QApplication::font();
  small.setPointSize(8);
  note->setFont(small);
  note->setAlignment(Qt::AlignLeft);
  return note;
}

QCheckBox* checkBox(const char* name, const QString& text, bool checked) {
  auto* cb = new QCheckBox(text);
  cb->setObjectName(name);
  // The state is set before anything is connected to the box, so filling the window emits nothing.
  cb->setChecked(checked);
  return cb;
}

// Leaves what was typed, selected, to be corrected; the setting in force is
// kept apart. The entry is quiet while the box has the focus, which would
// finish the editing once more and ask again.
void refuseEntry(QWidget* window, QLineEdit* entry, const QString& why) {
  {
    // The blocker ends with this scope, before the focus goes back, so the entry signals again
    // once the text is corrected.
    const QSignalBlocker quiet(entry);
    showMessage(BoxKind::warning, window, "Invalid", why);
  }
  entry->setFocus(Qt::OtherFocusReason);
  entry->selectAll();
}

// A core sentence without its head, `key "value": `, for a box that names the entry instead.
QString reasonOf(const std::string& error, const char* key, const std::string& value) {
  // A sentence that does not start with exactly this head comes back whole, so a mismatch in key
  // or value costs a repeated name but never loses the reason.
  const std::string head = std::string(key) + " " + shown_value(Settings(value)) + ": ";
  return fromUtf8(error.starts_with(head) ? std::string_view(error).substr(head.size()) : std::string_view(error));
}

// An entry as wide as the row leaves it, holding at most `bound` characters.
QLineEdit* wideEntry(const char* name, const std::string& text, std::size_t bound, const QString& placeholder = {}) {
  auto* e = new QLineEdit(fromUtf8(text));
  e->setObjectName(name);
  // setMaxLength counts UTF-16 units, while several callers pass a bound in bytes. The two differ
  // for non-ASCII text, so this only stops plainly overlong input and the parser has the last
  // word.
  e->setMaxLength(static_cast<int>(bound));
  e->setPlaceholderText(placeholder);
  return e;
}

// The timer is returned stopped. As a single shot it fires once per start, and the refresh method
// starts it again after each reading, so a slow reading delays the next one instead of piling up.
QTimer* refreshTimer(QObject* owner, const char* name) {
  auto* timer = new QTimer(owner);
  timer->setObjectName(name);
  timer->setSingleShot(true);
  return timer;
}

}  // namespace

// The settings are read here once and no reference to them is kept, only the in-force copies. The
// order matters: widgets are created and filled, then the size is fixed, then signals are
// connected, so the initial values are not reported as edits. The store must not be null, as the
// first refresh at the end already reads it.
SettingsWindow::SettingsWindow(QWidget* owner, const AppSettings& settings,
                               std::shared_ptr<const ExpeditionDataStore> store, const std::optional<QString>& icon)
    : QWidget(owner, Qt::Dialog), _store(std::move(store)) {
  // A dialog of the main window stays above it; application-modal is the input grab.
  setWindowTitle("Settings");
  if (icon) setWindowIcon(QIcon(*icon));
  setWindowModality(Qt::ApplicationModal);

  // Two columns, read left then right: the units and the watch, then MQTT,
  // the race log and the channels; a 1366 x 768 laptop shows them all.
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(15, 15, 15, 15);
  top->setSpacing(0);
  auto* columns = new QHBoxLayout;
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(kColumnGap);
  top->addLayout(columns);
  // Each call appends one column and returns its layout. The top alignment keeps the shorter
  // column from being stretched to the height of the taller one.
  const auto column = [columns] {
    auto* holder = new QWidget;
    holder->setFixedWidth(kColumnWidth);
    auto* inner = new QVBoxLayout(holder);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    columns->addWidget(holder, 0, Qt::AlignTop);
    return inner;
  };
  QVBoxLayout* outer = column();

  QVBoxLayout* units = titledGroup(outer, "Units", 10);

  // Boat Length
  QVBoxLayout* g = titledGroup(units, "Boat Length", 5);
  // g and row are reused for the groups and rows that follow, so a widget lands wherever they
  // point at that moment; moving a block means moving its assignments too.
  QHBoxLayout* row = rowOf(g, 5);
  _useBoatLengths = checkBox("useBoatLengthsCheck", "Use Boat Lengths for start vars", settings.use_boatlengths);
  row->addWidget(_useBoatLengths);
  row->addStretch();
  row = rowOf(g);
  row->addWidget(new QLabel("Boat Length (m):"));
  row->addSpacing(10);
  _boatLength = sizedEntry("boatLengthEdit", 10, settings.boatlength_m);
  // Matches the box from the start; the toggled handler connected further down keeps the two
  // together.
  _boatLength->setEnabled(settings.use_boatlengths);
  row->addWidget(_boatLength);
  row->addStretch();

  // Bearings
  g = titledGroup(units, "Bearings", 5);
  g->addWidget(smallNote("Expedition sends bearings in magnetic"));
  g->addSpacing(5);
  row = rowOf(g, 5);
  _convertBearings = checkBox("convertBearingsCheck", "Convert to True", settings.convert_bearings);
  row->addWidget(_convertBearings);
  row->addStretch();
  // The dashes stand until refreshMagvar runs at the end of the constructor.
  _magvar = new QLabel("MagVar: --");
  _magvar->setObjectName("magvarLabel");
  row->addWidget(_magvar);
  row = rowOf(g);
  _manualMagvar = checkBox("manualMagvarCheck", "Use Manual MagVar", settings.use_manual_magvar);
  row->addWidget(_manualMagvar);
  row->addStretch();
  _manualMagvarValue = sizedEntry("manualMagvarEdit", 8, settings.manual_magvar);
  _manualMagvarValue->setEnabled(settings.use_manual_magvar);
  row->addWidget(_manualMagvarValue);

  // Depth
  g = titledGroup(units, "Depth", 0);
  g->addWidget(smallNote("Expedition sends depth in metres"));
  g->addSpacing(5);
  row = rowOf(g);
  _depthFeet = checkBox("depthFeetCheck", "Convert to feet", settings.convert_depth_feet);
  row->addWidget(_depthFeet);
  row->addStretch();
  _depth = new QLabel;
  _depth->setObjectName("depthLabel");
  row->addWidget(_depth);

  // Watch
  g = titledGroup(outer, "Watch", 10);
  row = rowOf(g, 5);
  row->addWidget(new QLabel("Hide values older than"));
  row->addSpacing(5);
  // The in-force copy is the last accepted value. It fills the entry here, and later it decides
  // whether an edit is a change and what a refusal box reports.
  _staleAfterInForce = settings.stale_after_seconds;
  _staleAfter = sizedEntry("staleAfterEdit", 6, seconds_text(_staleAfterInForce));
  row->addWidget(_staleAfter);
  row->addSpacing(5);
  row->addWidget(new QLabel("s"));
  row->addStretch();
  QLabel* staleNote = smallNote("A value Expedition stops sending leaves the watch after this time; 0 keeps every value.");
  staleNote->setWordWrap(true);
  g->addWidget(staleNote);
  g->addSpacing(8);
  row = rowOf(g, 5);
  row->addWidget(new QLabel("Trend history (minutes):"));
  row->addSpacing(5);
  _historyMinutesInForce = settings.history_minutes;
  _historyMinutes = sizedEntry("historyMinutesEdit", 6, std::to_string(_historyMinutesInForce));
  row->addWidget(_historyMinutes);
  row->addStretch();
  QLabel* historyNote = smallNote("How far back each trend reaches; 0 turns history off.");
  historyNote->setWordWrap(true);
  g->addWidget(historyNote);
  g->addSpacing(8);
  row = rowOf(g, 5);
  row->addWidget(new QLabel("Other pages may read from:"));
  row = rowOf(g, 2);
  _allowOriginInForce = settings.api_allow_origin;
  // The whole row: an origin is as long as its host name.
  _allowOrigin = new QLineEdit(fromUtf8(_allowOriginInForce));
  _allowOrigin->setObjectName("allowOriginEdit");
  _allowOrigin->setMaxLength(static_cast<int>(kMaxOriginLength));
  row->addWidget(_allowOrigin);
  QLabel* originNote = smallNote("Empty: only the bridge's own page; * any page; or one origin, http://192.168.1.50:8080.");
  originNote->setWordWrap(true);
  g->addWidget(originNote);

  outer->addStretch();

  // MQTT
  outer = column();
  g = titledGroup(outer, "MQTT", 10);
  auto* mqtt = new QGridLayout;
  mqtt->setContentsMargins(0, 0, 0, 0);
  mqtt->setHorizontalSpacing(5);
  mqtt->setVerticalSpacing(5);
  mqtt->setColumnStretch(1, 1);
  g->addLayout(mqtt);
  // Without a widget beside it the field spans columns 1 and 2; with one, the field takes column 1
  // and the widget column 2. The right edges line up either way.
  const auto mqttRow = [mqtt](int r, const char* caption, QWidget* field, QWidget* beside = nullptr) {
    mqtt->addWidget(new QLabel(caption), r, 0);
    mqtt->addWidget(field, r, 1, 1, beside ? 1 : 2);
    if (beside) mqtt->addWidget(beside, r, 2);
  };
  _mqttBrokerInForce = settings.mqtt_broker;
  // The longest host with "mqtts://", brackets and ":65535" around it.
  constexpr std::size_t kLongestBroker = kMaxMqttHostBytes + 16;
  _mqttBroker = wideEntry("mqttBrokerEdit", _mqttBrokerInForce, kLongestBroker, "host:port, empty: off");
  mqttRow(0, "Broker:", _mqttBroker);
  _mqttUsernameInForce = settings.mqtt_username;
  _mqttUsername = wideEntry("mqttUsernameEdit", _mqttUsernameInForce, kMaxMqttUsernameBytes);
  mqttRow(1, "Username:", _mqttUsername);
  _mqttPasswordFileInForce = settings.mqtt_password_file;
  _mqttPasswordFile = wideEntry("mqttPasswordFileEdit", _mqttPasswordFileInForce, kMaxMqttPasswordPathBytes);
  auto* browse = new QPushButton("Browse...");
  browse->setObjectName("mqttPasswordBrowseButton");
  mqttRow(2, "Password file:", _mqttPasswordFile, browse);
  _mqttTopicPrefixInForce = settings.mqtt_topic_prefix;
  // The placeholder is the default prefix worked out from this machine's host name. It is only
  // displayed: an empty entry still has empty text. The refusal box in applyMqttTopicPrefix quotes
  // it from here.
  _mqttTopicPrefix = wideEntry("mqttTopicPrefixEdit", _mqttTopicPrefixInForce, kMaxMqttTopicPrefixBytes,
                               fromUtf8(default_topic_prefix(platform::host_name())));
  mqttRow(3, "Topic prefix:", _mqttTopicPrefix);
  _mqttIntervalInForce = settings.mqtt_interval_seconds;
  _mqttInterval = sizedEntry("mqttIntervalEdit", 6, seconds_text(_mqttIntervalInForce));
  // This row does not go through mqttRow, which takes no alignment: the fixed-width entry has to
  // sit at the left of a cell that stretches.
  mqtt->addWidget(new QLabel("Interval (s):"), 4, 0);
  mqtt->addWidget(_mqttInterval, 4, 1, Qt::AlignLeft);
  g->addSpacing(5);
  QLabel* mqttNote = smallNote("The password is read from the file: it is never stored, shown or logged.");
  mqttNote->setWordWrap(true);
  g->addWidget(mqttNote);

  // Race log
  g = titledGroup(outer, "Race Log", 10);
  _record = checkBox("recordCheckBox", "Record the race log", settings.record);
  g->addWidget(_record);
  QLabel* recordNote = smallNote("Every sentence from Expedition, with the link's events, into a database a day in the "
                                 "logs folder (Menu \u2192 Open the race logs folder).");
  recordNote->setWordWrap(true);
  g->addWidget(recordNote);

  // Channel Configuration
  g = titledGroup(outer, "Channel Configuration", 10);
  const QString text = "Edit channel names, colors and precision:";
  auto* explain = new QLabel(text);
  explain->setAlignment(Qt::AlignLeft);
  // A text of 280 pixels or less stays on one line. A longer one gets a fixed width as well as
  // wrapping, so its height is settled when the window is measured below.
  if (QFontMetrics(explain->font()).horizontalAdvance(text) > kNoteWrapWidth) {
    explain->setWordWrap(true);
    explain->setFixedWidth(kNoteWrapWidth);
  }
  g->addWidget(explain);
  g->addSpacing(5);
  row = rowOf(g);
  auto* edit = new QPushButton("Edit Channels...");
  auto* reset = new QPushButton("Reset to Defaults...");
  row->addWidget(edit);
  row->addSpacing(10);
  row->addWidget(reset);
  row->addStretch();

  outer->addStretch();
  top->addSpacing(10);
  // Unlike the rows from rowOf, this one is filled before it has a parent; addLayout then gives
  // its widgets the window as parent.
  row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch();
  auto* close = new QPushButton("Close");
  row->addWidget(close);
  top->addLayout(row);

  // As large as the groups ask, and no larger: nothing scrolls. The wrapped
  // notes ask for their height at the columns' width.
  const QSize hint = sizeHint();
  // The columns alone ask for 360 + 15 + 360, and the margins add 30, which makes 765 pixels. If
  // the hint were 765 x 600 but the wrapped notes needed 640 at that width, the window would be
  // fixed at 765 x 640. Widgets added after this point would not enlarge it.
  const int tall = top->hasHeightForWidth() ? top->totalHeightForWidth(hint.width()) : hint.height();
  setFixedSize(hint.width(), std::max(hint.height(), tall));

  // Each entry enables with its box; what is typed is told as it is typed.
  connect(_useBoatLengths, &QCheckBox::toggled, this, [this](bool on) {
    // The entry changes before the signal goes out, so a slot that looks at the window finds box
    // and entry in agreement. Disabling keeps the typed text.
    _boatLength->setEnabled(on);
    emit useBoatLengthsToggled(on);
  });
  connect(_manualMagvar, &QCheckBox::toggled, this, [this](bool on) {
    _manualMagvarValue->setEnabled(on);
    emit manualMagvarToggled(on);
  });
  // These two pass on raw text at every change, such as "1" on the way to "12.5", so the receiver
  // must expect text that is empty or no number.
  connect(_boatLength, &QLineEdit::textChanged, this, &SettingsWindow::boatLengthEdited);
  connect(_manualMagvarValue, &QLineEdit::textChanged, this, &SettingsWindow::manualMagvarEdited);
  // editingFinished comes with Return or the loss of focus, not with each key, so a half-typed
  // value is not refused. setText does not raise it, so an apply method can rewrite its entry
  // without being called again.
  connect(_staleAfter, &QLineEdit::editingFinished, this, &SettingsWindow::applyStaleAfter);
  connect(_historyMinutes, &QLineEdit::editingFinished, this, &SettingsWindow::applyHistoryMinutes);
  connect(_allowOrigin, &QLineEdit::editingFinished, this, &SettingsWindow::applyAllowOrigin);
  connect(_mqttBroker, &QLineEdit::editingFinished, this, &SettingsWindow::applyMqttBroker);
  connect(_mqttUsername, &QLineEdit::editingFinished, this, &SettingsWindow::applyMqttUsername);
  connect(_mqttPasswordFile, &QLineEdit::editingFinished, this, &SettingsWindow::applyMqttPasswordFile);
  connect(_mqttTopicPrefix, &QLineEdit::editingFinished, this, &SettingsWindow::applyMqttTopicPrefix);
  connect(_mqttInterval, &QLineEdit::editingFinished, this, &SettingsWindow::applyMqttInterval);
  connect(browse, &QPushButton::clicked, this, &SettingsWindow::browsePasswordFile);
  connect(_convertBearings, &QCheckBox::toggled, this, &SettingsWindow::convertBearingsToggled);
  connect(_depthFeet, &QCheckBox::toggled, this, &SettingsWindow::depthFeetToggled);
  connect(_record, &QCheckBox::toggled, this, &SettingsWindow::recordToggled);
  connect(edit, &QPushButton::clicked, this, &SettingsWindow::editChannelsClicked);
  connect(reset, &QPushButton::clicked, this, &SettingsWindow::resetChannelsClicked);
  connect(close, &QPushButton::clicked, this, &SettingsWindow::closeRequested);

  _magvarRefresh = refreshTimer(this, "magvarRefreshTimer");
  _depthRefresh = refreshTimer(this, "depthRefreshTimer");
  connect(_magvarRefresh, &QTimer::timeout, this, &SettingsWindow::refreshMagvar);
  connect(_depthRefresh, &QTimer::timeout, this, &SettingsWindow::refreshDepth);
  // Each first call fills its label at once and starts its timer, so both must come after the
  // labels and timers exist.
  refreshMagvar();
  refreshDepth();
}

void SettingsWindow::showConvertBearings(bool on) {
  if (_convertBearings->isChecked() == on) return;
  // The box's toggled signal is wired straight to convertBearingsToggled, so without the blocker
  // this setChecked would look like a click by the user.
  const QSignalBlocker block(_convertBearings);
  _convertBearings->setChecked(on);
}

// The other apply methods follow this pattern: parse, stop if nothing changed, store, emit. The
// in-force copy is updated before the signal, so if a slot makes the editing finish again, the
// second call finds nothing new.
void SettingsWindow::applyStaleAfter() {
  const QString typed = _staleAfter->text();
  if (const std::optional<double> seconds = parse_stale_after(typed.toStdString())) {
    // Numbers are compared, not texts: another spelling of the same number stays in the entry and
    // emits nothing.
    if (*seconds == _staleAfterInForce) return;
    _staleAfterInForce = *seconds;
    emit staleAfterChanged(*seconds);
    return;
  }
  const QString inForce = fromUtf8(seconds_text(_staleAfterInForce));
  refuseEntry(this, _staleAfter,
              "Hide values older than: \"" + typed + "\" is not a number of seconds from 0 to " +
                  fromUtf8(seconds_text(ExpeditionDataStore::kMaxStaleAfterSeconds)) + ".\n\nThe setting stays at " +
                  inForce + " s.");
}

void SettingsWindow::applyHistoryMinutes() {
  const QString typed = _historyMinutes->text();
  // This asks whether a number was parsed, not whether it is nonzero: 0 is a valid entry and turns
  // history off.
  if (const std::optional<int> minutes = parse_history_minutes(typed.toStdString())) {
    if (*minutes == _historyMinutesInForce) return;
    _historyMinutesInForce = *minutes;
    emit historyMinutesChanged(*minutes);
    return;
  }
  const QString inForce = QString::number(_historyMinutesInForce);
  refuseEntry(this, _historyMinutes,
              "Trend history (minutes): \"" + typed + "\" is not a whole number of minutes from 0 to " +
                  QString::number(ExpeditionDataStore::kMaxHistoryMinutes) + ".\n\nThe setting stays at " +
                  inForce + " min.");
}

void SettingsWindow::applyAllowOrigin() {
  const QString typed = _allowOrigin->text();
  if (const std::optional<std::string> origin = parse_allow_origin(typed.toStdString())) {
    // Shown as it is used: "HTTP://Boat:80" is "http://boat".
    if (fromUtf8(*origin) != typed) _allowOrigin->setText(fromUtf8(*origin));
    if (*origin == _allowOriginInForce) return;
    _allowOriginInForce = *origin;
    emit allowOriginChanged(fromUtf8(*origin));
    return;
  }
  const QString inForce = fromUtf8(_allowOriginInForce);
  refuseEntry(this, _allowOrigin,
              "Other pages may read from: \"" + typed +
                  "\" is not empty, * or one origin like http://192.168.1.50:8080 (no path).\n\nThe setting stays at \"" +
                  inForce + "\".");
}

void SettingsWindow::applyMqttBroker() {
  const QString typed = _mqttBroker->text();
  const std::string text = typed.toStdString();
  std::string error;
  // Called for its error alone; the parsed result is dropped because the setting is kept as text.
  // Only the error's content tells success from failure here, so it has to start empty.
  parse_mqtt_broker(text, error);
  if (error.empty()) {
    // The trimmed text is what is shown, compared and sent: " boat:1883 " becomes "boat:1883" in
    // the entry, and no signal follows if that was already in force.
    const std::string broker(trim(text));
    if (fromUtf8(broker) != typed) _mqttBroker->setText(fromUtf8(broker));
    if (broker == _mqttBrokerInForce) return;
    _mqttBrokerInForce = broker;
    emit mqttBrokerChanged(fromUtf8(broker));
    return;
  }
  const QString inForce = fromUtf8(_mqttBrokerInForce);
  refuseEntry(this, _mqttBroker,
              "Broker: \"" + typed + "\": " + reasonOf(error, "mqtt_broker", text) +
                  ".\n\nA broker is host:port, host (port 1883), mqtts://host:port for TLS (port 8883), or an "
                  "IPv6 address in brackets, [::1]:1883; empty publishes nothing.\n\nThe setting stays at \"" +
                  inForce + "\".");
}

void SettingsWindow::applyMqttUsername() {
  const QString typed = _mqttUsername->text();
  std::string error;
  if (const std::optional<std::string> name = parse_mqtt_username(typed.toStdString(), error)) {
    if (*name == _mqttUsernameInForce) return;
    _mqttUsernameInForce = *name;
    // The signal carries the text as typed, while the in-force copy holds what the parser
    // returned. Unlike the broker, the entry is not rewritten.
    emit mqttUsernameChanged(typed);
    return;
  }
  const QString inForce = fromUtf8(_mqttUsernameInForce);
  refuseEntry(this, _mqttUsername,
              "Username: \"" + typed + "\" " + reasonOf(error, "mqtt_username", typed.toStdString()) +
                  ".\n\nThe setting stays at \"" + inForce + "\".");
}

// Works in two stages, and only the first can refuse: the form of the path is checked, then the
// path is stored and signalled, and only then is the file tried.
void SettingsWindow::applyMqttPasswordFile() {
  const QString typed = _mqttPasswordFile->text();
  std::string error;
  const std::optional<std::string> path = parse_mqtt_password_file(typed.toStdString(), error);
  if (!path) {
    const QString inForce = fromUtf8(_mqttPasswordFileInForce);
    refuseEntry(this, _mqttPasswordFile,
                "Password file: \"" + typed + "\" " + reasonOf(error, "mqtt_password_file", typed.toStdString()) +
                    ".\n\nThe setting stays at \"" + inForce + "\".");
    return;
  }
  if (*path == _mqttPasswordFileInForce) return;
  _mqttPasswordFileInForce = *path;
  emit mqttPasswordFileChanged(typed);
  // An empty path names no file, so there is nothing to try and no warning to give.
  if (path->empty()) return;
  // Said now, while the path is in front of the user: publishing would only find the broker refusing.
  AppSettings named;
  // Default settings with just the path filled in, because mqtt_password_path takes a whole
  // AppSettings. The object is dropped when the method returns.
  named.mqtt_password_file = *path;
  const std::filesystem::path file = mqtt_password_path(named);
  std::string unread;
  // The result is only tested, not kept; when there is none, unread holds the reason for the box.
  if (read_mqtt_password(file, unread)) return;
  // The path is needed as UTF-8, which string() does not promise on Windows. u8string returns
  // char8_t characters, which do not convert to std::string directly, hence the copy through
  // iterators.
  const std::u8string utf8 = file.u8string();
  // Not refuseEntry, because the path has been taken: the text is not selected for correction. If
  // the box's focus change finishes the editing again, the comparison with the in-force path ends
  // that second call.
  showMessage(BoxKind::warning, this, "Password File",
              "The password cannot be read from\n" + pathText(file) + "\n" +
                  reasonOf(unread, "mqtt_password_file", std::string(utf8.begin(), utf8.end())) +
                  ".\n\nThe path is kept; no password is sent to the broker until the file can be read.");
}

void SettingsWindow::applyMqttTopicPrefix() {
  const QString typed = _mqttTopicPrefix->text();
  std::string error;
  if (const std::optional<std::string> prefix = parse_mqtt_topic_prefix(typed.toStdString(), error)) {
    if (*prefix == _mqttTopicPrefixInForce) return;
    _mqttTopicPrefixInForce = *prefix;
    // An empty entry goes out as empty text, not as the default that its placeholder shows.
    emit mqttTopicPrefixChanged(typed);
    return;
  }
  const QString inForce = fromUtf8(_mqttTopicPrefixInForce);
  refuseEntry(this, _mqttTopicPrefix,
              "Topic prefix: \"" + typed + "\" " + reasonOf(error, "mqtt_topic_prefix", typed.toStdString()) +
                  ".\n\nEmpty is " + _mqttTopicPrefix->placeholderText() + ".\n\nThe setting stays at \"" +
                  inForce + "\".");
}

void SettingsWindow::applyMqttInterval() {
  const QString typed = _mqttInterval->text();
  if (const std::optional<double> seconds = parse_mqtt_interval(typed.toStdString())) {
    if (*seconds == _mqttIntervalInForce) return;
    _mqttIntervalInForce = *seconds;
    emit mqttIntervalChanged(*seconds);
    return;
  }
  const QString inForce = fromUtf8(seconds_text(_mqttIntervalInForce));
  // The range in this sentence is built from the two constants but checks nothing;
  // parse_mqtt_interval alone decides what is accepted.
  refuseEntry(this, _mqttInterval,
              "Interval (s): \"" + typed + "\" is not a number of seconds from " +
                  fromUtf8(seconds_text(kMinMqttIntervalSeconds)) + " to " +
                  fromUtf8(seconds_text(kMaxMqttIntervalSeconds)) + ".\n\nThe setting stays at " + inForce + " s.");
}

void SettingsWindow::browsePasswordFile() {
  // From the folder of the file named, else the data folder, where a relative name is looked for.
  AppSettings named;
  // Taken from the entry rather than the in-force copy, so the dialog opens where the text on
  // screen points, even if that text was refused.
  named.mqtt_password_file = _mqttPasswordFile->text().toStdString();
  const std::filesystem::path current = mqtt_password_path(named);
  const QString folder = pathText(current.empty() ? get_config_dir() : current.parent_path());
  const QString chosen = chooseFile(this, "Password File", folder);
  // A cancelled dialog gives an empty text. Going on would be taken as a wish to clear the
  // password file.
  if (chosen.isEmpty()) return;
  // Qt's dialog gives forward slashes; on Windows they become backslashes here. As setText does
  // not finish the editing, the apply method has to be called by hand afterwards.
  _mqttPasswordFile->setText(QDir::toNativeSeparators(chosen));
  applyMqttPasswordFile();
}

void SettingsWindow::refreshMagvar() {
  const std::optional<double> magvar = _store->get_received_magvar();
  // A missing value shows dashes rather than 0, which would read as a real variation.
  _magvar->setText(magvar ? "MagVar: " + fromUtf8(format_fixed(*magvar, 0)) + "\u00b0" : QString("MagVar: --"));
  // Started again whether or not there was a value, so the label recovers when data arrives.
  // Calling this method by hand restarts the same timer, which puts off the next reading and does
  // not add a second chain of them.
  _magvarRefresh->start(kLiveRefreshMs);
}

void SettingsWindow::refreshDepth() {
  QString text;
  if (const std::optional<ChannelData> depth = _store->get_channel("Depth (m)")) {
    const double metres = depth->value;
    // Both units are shown whatever the feet box says. With about 3.28 feet to the metre, a depth
    // of 10 reads "10.0 m / 32.8 ft".
    text = fromUtf8(format_fixed(metres, 1)) + " m / " + fromUtf8(format_fixed(metres * METRES_TO_FEET, 1)) + " ft";
  }
  // With no depth in the store the text is empty, so an earlier reading does not linger.
  _depth->setText(text);
  _depthRefresh->start(kLiveRefreshMs);
}

// Refuses the close and asks for it instead, so the title bar's close box and the Close button
// take the same path. The window stays up until a receiver of closeRequested hides or deletes it;
// calling close() is not enough, since that event is ignored here.
void SettingsWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  emit closeRequested();
}

}  // namespace kv3::gui
