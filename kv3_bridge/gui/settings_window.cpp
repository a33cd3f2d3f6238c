// The Settings window: the three unit conversions the store applies, the live
// MagVar and depth, and the way to the channel catalogue. The check boxes act
// on the store at once; the two typed numbers only when their group's box is
// toggled or the window closes, so half-typed text never reaches the store.
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3::gui {
namespace {

constexpr int kLiveRefreshMs = 1000;  // the live labels follow the incoming data once a second
// Serves both as the limit the explanation's single-line width is tested against and as the fixed
// width it gets once it wraps.
constexpr int kNoteWrapWidth = 280;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Adds a framed box to the outer layout and returns the layout inside it. Because the result can
// be passed back in as the next outer, groups nest: the "Units" layout holds the "Boat Length",
// "Bearings" and "Depth" boxes. The gap below goes into the outer layout, so it lies outside the
// frame.
QVBoxLayout* titled_group(QVBoxLayout* outer, const QString& title, int space_below) {
  auto* box = new QGroupBox(title);
  auto* inner = new QVBoxLayout(box);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setSpacing(0);
  outer->addWidget(box);
  if (space_below > 0) outer->addSpacing(space_below);
  return inner;
}

// The empty row joins its group at once, so rows appear in the order of these calls, whenever
// their widgets are added.
QHBoxLayout* row_of(QVBoxLayout* group, int space_below = 0) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  group->addLayout(row);
  if (space_below > 0) group->addSpacing(space_below);
  return row;
}

// An entry `chars` characters of "0" wide, as the layout was drawn for.
QLineEdit* sized_entry(int chars) {
  auto* e = new QLineEdit;
  const QFontMetrics fm(e->font());
  // The 10 extra pixels leave room for the frame and margins: with a "0" 7 pixels wide, 10
  // characters give 7 * 10 + 10 = 80.
  e->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 10);
  return e;
}

QLabel* small_note(const QString& text) {
  auto* note = new QLabel(text);
  QFont small = QApplication::font();
  small.setPointSize(8);
  note->setFont(small);
  note->setAlignment(Qt::AlignLeft);
  return note;
}

// The state is set before the caller connects anything to the box, so building the window runs no
// toggle handler.
QCheckBox* check_box(const QString& text, bool checked) {
  auto* cb = new QCheckBox(text);
  cb->setChecked(checked);
  return cb;
}

// Shows the variable in its box without running the box's handler again.
void show_state(QCheckBox* cb, bool value) {
  // Without the blocker, setChecked would emit toggled, whose handler writes the variable and
  // calls the method that is just now calling this one. A box that is gone or already right is
  // left alone.
  if (!cb || cb->isChecked() == value) return;
  const QSignalBlocker block(cb);
  cb->setChecked(value);
}

// One refresh timer per live label: made on first use, owned by the main window.
void arm_refresh(QPointer<QTimer>& handle, QObject* owner, const std::function<void()>& refresh) {
  // The refresh function is connected only when the timer is made; later calls just restart it,
  // and what they pass as refresh is ignored. The timer is single-shot, so it fires again only if
  // the refresh arms it again.
  if (!handle) {
    handle = new QTimer(owner);
    handle->setSingleShot(true);
    QObject::connect(handle, &QTimer::timeout, owner, refresh);
  }
  handle->start(kLiveRefreshMs);
}

void cancel_refresh(QPointer<QTimer>& handle) {
  if (handle) {
    handle->stop();
    handle->deleteLater();  // may be running its own timeout
  }
  // deleteLater leaves the old timer alive until control returns to the event loop. Clearing the
  // handle now makes the next arm_refresh create a new timer instead of starting one that is about
  // to be deleted.
  handle = nullptr;
}

}  // namespace

void ExpeditionServerGUI::_open_settings() {
  // At most one settings window exists: a second call brings the open one to the front and keeps
  // what has been typed in it.
  if (settings_window) {
    settings_window->show();
    settings_window->raise();
    settings_window->activateWindow();
    settings_window->setFocus(Qt::OtherFocusReason);
    return;
  }
  // A dialog of the main window stays above it; application-modal is the input grab.
  auto* window = new Window(root, Qt::Dialog);
  window->setWindowTitle("Settings");
  window->setFixedSize(350, 525);
  if (_icon_path) window->setWindowIcon(QIcon(*_icon_path));
  window->setWindowModality(Qt::ApplicationModal);
  settings_window = window;

  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(15, 15, 15, 15);
  outer->setSpacing(0);

  QVBoxLayout* units = titled_group(outer, "Units", 10);

  // Boat Length
  QVBoxLayout* g = titled_group(units, "Boat Length", 5);
  QHBoxLayout* row = row_of(g, 5);
  // The widgets start from the member variables, which outlive the window, so reopening it shows
  // the last choices and text.
  _settings_bl_cb = check_box("Use Boat Lengths for start vars", use_boatlengths_var);
  row->addWidget(_settings_bl_cb);
  row->addStretch();
  row = row_of(g);
  row->addWidget(new QLabel("Boat Length (m):"));
  row->addSpacing(10);
  _settings_bl_entry = sized_entry(10);
  _settings_bl_entry->setText(boatlength_var);
  // A disabled entry keeps its text, and that text is still passed to the store along with the
  // switched-off flag.
  _settings_bl_entry->setEnabled(use_boatlengths_var);
  row->addWidget(_settings_bl_entry);
  row->addStretch();

  // Bearings
  g = titled_group(units, "Bearings", 5);
  g->addWidget(small_note("Expedition sends bearings in magnetic"));
  g->addSpacing(5);
  row = row_of(g, 5);
  _settings_bearing_cb = check_box("Convert to True", convert_bearings_var);
  row->addWidget(_settings_bearing_cb);
  row->addStretch();
  _magvar_label = new QLabel("MagVar: --");
  row->addWidget(_magvar_label);
  row = row_of(g);
  _settings_manual_cb = check_box("Use Manual MagVar", use_manual_magvar_var);
  row->addWidget(_settings_manual_cb);
  row->addStretch();
  _settings_magvar_entry = sized_entry(8);
  _settings_magvar_entry->setText(manual_magvar_var);
  _settings_magvar_entry->setEnabled(use_manual_magvar_var);
  row->addWidget(_settings_magvar_entry);

  // Depth
  g = titled_group(units, "Depth", 0);
  g->addWidget(small_note("Expedition sends depth in metres"));
  g->addSpacing(5);
  row = row_of(g);
  _settings_depth_cb = check_box("Convert to feet", convert_depth_feet_var);
  row->addWidget(_settings_depth_cb);
  row->addStretch();
  _depth_label = new QLabel;
  row->addWidget(_depth_label);

  // Channel Configuration
  g = titled_group(outer, "Channel Configuration", 10);
  const QString text = "Edit channel names, colors and precision:";
  auto* explain = new QLabel(text);
  explain->setAlignment(Qt::AlignLeft);
  // Wrapping depends on the font in use: text measuring 260 pixels stays on one line at its
  // natural width, while 300 pixels gets word wrap and the fixed width of 280.
  if (QFontMetrics(explain->font()).horizontalAdvance(text) > kNoteWrapWidth) {
    explain->setWordWrap(true);
    explain->setFixedWidth(kNoteWrapWidth);
  }
  g->addWidget(explain);
  g->addSpacing(5);
  row = row_of(g);
  auto* edit = new QPushButton("Edit Channels...");
  auto* reset = new QPushButton("Reset to Defaults...");
  row->addWidget(edit);
  row->addSpacing(10);
  row->addWidget(reset);
  row->addStretch();

  outer->addSpacing(10);
  row = new QHBoxLayout;
  row->addStretch();
  auto* close_btn = new QPushButton("Close");
  row->addWidget(close_btn);
  outer->addLayout(row);
  outer->addStretch();

  // The variables follow the widgets; each box's handler runs after its variable changed.
  QObject::connect(_settings_bl_entry, &QLineEdit::textChanged, window,
                   [this](const QString& t) { boatlength_var = t; });
  QObject::connect(_settings_magvar_entry, &QLineEdit::textChanged, window,
                   [this](const QString& t) { manual_magvar_var = t; });
  // The window is the context object of these connections, so they end with it. The variable must
  // be set first because the handler reads the variable, not the box.
  QObject::connect(_settings_bl_cb, &QCheckBox::toggled, window, [this](bool on) {
    use_boatlengths_var = on;
    _on_settings_boatlength_toggle();
  });
  QObject::connect(_settings_bearing_cb, &QCheckBox::toggled, window, [this](bool on) {
    convert_bearings_var = on;
    _on_settings_bearing_toggle();
  });
  QObject::connect(_settings_manual_cb, &QCheckBox::toggled, window, [this](bool on) {
    use_manual_magvar_var = on;
    _on_settings_manual_magvar_toggle();
  });
  QObject::connect(_settings_depth_cb, &QCheckBox::toggled, window, [this](bool on) {
    convert_depth_feet_var = on;
    _on_settings_depth_toggle();
  });
  QObject::connect(edit, &QPushButton::clicked, window, [this] { _open_channel_editor(); });
  QObject::connect(reset, &QPushButton::clicked, window, [this] { _reset_channels(); });
  QObject::connect(close_btn, &QPushButton::clicked, window, [this] { _close_settings(); });
  window->on_close = [this] { _close_settings(); };

  // The first call fills each label and arms its timer; from then on each display method keeps
  // itself going. The labels must exist by now, or the calls would only cancel the timers.
  _update_magvar_display();
  _update_depth_display();
  window->show();
}

// Hands the typed numbers to the store, which may not have seen them since their group's box was
// last toggled, then stops the live labels before the widgets go. With no window open, the store
// simply gets the current variables again.
void ExpeditionServerGUI::_close_settings() {
  _update_boatlength_settings();
  _update_bearing_settings();
  cancel_refresh(_magvar_update_id);
  _magvar_label = nullptr;
  cancel_refresh(_depth_update_id);
  _depth_label = nullptr;
  // The editor belongs to this window: take it down properly rather than with it.
  if (channel_editor_window) _close_channel_editor();
  if (settings_window) {
    settings_window->on_close = nullptr;
    delete settings_window.data();
  }
  settings_window = nullptr;
}

// Works from the variable alone, so it also brings the box and the entry into line when called
// other than by a click. The flag and the typed length reach the store together.
void ExpeditionServerGUI::_on_settings_boatlength_toggle() {
  show_state(_settings_bl_cb, use_boatlengths_var);
  if (_settings_bl_entry) _settings_bl_entry->setEnabled(use_boatlengths_var);
  _update_boatlength_settings();
}

void ExpeditionServerGUI::_on_settings_bearing_toggle() {
  // Conversion needs a variation from one of two sources. With none received and the manual box
  // off, ticking "Convert to True" is undone: the variable and the box go back to off before the
  // warning appears, and the store is then given false.
  if (convert_bearings_var && !data_store->get_received_magvar() && !use_manual_magvar_var) {
    convert_bearings_var = false;
    show_state(_settings_bearing_cb, false);
    show_message(BoxKind::warning, settings_window, "No MagVar Available",
                 "No MagVar has been received from Expedition and manual MagVar is not enabled.\n\n"
                 "Enable 'Use Manual MagVar' or wait for Expedition to send MagVar.");
  }
  show_state(_settings_bearing_cb, convert_bearings_var);
  _update_bearing_settings();
}

// Goes through the same update as the bearing box, since the store takes both flags and the manual
// value in one call.
void ExpeditionServerGUI::_on_settings_manual_magvar_toggle() {
  show_state(_settings_manual_cb, use_manual_magvar_var);
  if (_settings_magvar_entry) _settings_magvar_entry->setEnabled(use_manual_magvar_var);
  _update_bearing_settings();
}

// There is no typed number here, so the flag goes straight to the store and closing the window has
// nothing left to pass on for depth.
void ExpeditionServerGUI::_on_settings_depth_toggle() {
  show_state(_settings_depth_cb, convert_depth_feet_var);
  data_store->set_depth_settings(convert_depth_feet_var);
}

void ExpeditionServerGUI::_update_boatlength_settings() {
  // 15.0 is the fallback handed to number_or for text that gives no number.
  data_store->set_boatlength_settings(use_boatlengths_var, number_or(boatlength_var.toStdString(), 15.0));
}

void ExpeditionServerGUI::_update_bearing_settings() {
  data_store->set_bearing_settings(convert_bearings_var, use_manual_magvar_var,
                                   number_or(manual_magvar_var.toStdString(), 0.0));
}

void ExpeditionServerGUI::_update_magvar_display() {
  // A cleared label ends the cycle: the timer is cancelled and not armed again. Otherwise each run
  // arms the next one, a second after this update.
  if (!_magvar_label) {
    cancel_refresh(_magvar_update_id);
    return;
  }
  const std::optional<double> magvar = data_store->get_received_magvar();
  // The test is for presence, not for a nonzero value, so a received variation of 0 is shown as a
  // number and "--" means that none has arrived.
  _magvar_label->setText(magvar ? "MagVar: " + qs(format_fixed(*magvar, 0)) + "\u00b0" : QString("MagVar: --"));
  arm_refresh(_magvar_update_id, root, [this] { _update_magvar_display(); });
}

void ExpeditionServerGUI::_update_depth_display() {
  if (!_depth_label) {
    cancel_refresh(_depth_update_id);
    return;
  }
  QString text;
  // Until the store has this channel the text stays empty, which also clears an earlier reading if
  // the channel is no longer there.
  if (const std::optional<ChannelData> depth = data_store->get_channel("Depth (m)")) {
    const double m_val = depth->value;
    // Feet are computed from the unrounded value: 10.04 shows as "10.0 m", but the feet figure
    // comes from 10.04.
    text = qs(format_fixed(m_val, 1)) + " m / " + qs(format_fixed(m_val * METRES_TO_FEET, 1)) + " ft";
  }
  _depth_label->setText(text);
  arm_refresh(_depth_update_id, root, [this] { _update_depth_display(); });
}

void ExpeditionServerGUI::_reset_channels() {
  // Declining the question returns before the catalogue is touched.
  if (!show_message(BoxKind::question, root, "Reset Channels to Defaults",
                    "This will reset channels.xml to the default configuration, overwriting any customizations you "
                    "have made.\n\nDo you want to continue?"))
    return;
  // The return value only picks the message; nothing here restarts the bridge, so the user is told
  // to do so.
  if (catalogue->reset_channels_to_defaults())
    show_message(BoxKind::information, root, "Reset Channels",
                 "Channels have been reset to defaults.\n\nClick Stop then Start to apply the changes.");
  else
    show_message(BoxKind::error, root, "Reset Channels", "Failed to reset channels. The default file may be missing.");
}

}  // namespace kv3::gui
