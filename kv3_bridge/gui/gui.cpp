/*
 * Builds the main window, fills it from the saved settings and drives the bridge from its buttons.
 * The constructor makes the log sink, the channel catalogue and store, the widgets and then the
 * bridge, each step relying on the ones before; arm() hooks up closing and Auto Start, and run()
 * enters the event loop. Reports from the bridge and the HTTP application go through the shared
 * sink, which feeds the two consoles and asks for statistics refreshes. Closing saves the settings
 * from the widgets, stops the link and detaches the sink before the consoles go.
 */
#include "kv3_bridge/gui/gui.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <set>

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QVBoxLayout>

#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/platform/shell.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3::gui {
namespace {

// The size is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

// A row of a group: items from the left, 2 pixels above and below unless told.
QHBoxLayout* add_row(QVBoxLayout* group, int above = 2, int below = 2) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, above, 0, below);
  row->setSpacing(0);
  group->addLayout(row);
  return row;
}

// Captions sit flush; value labels, entries and buttons get 5 pixels either side.
void add_item(QHBoxLayout* row, QWidget* w, int left = 5, int right = 5) {
  // Zero adds no spacing item at all, which leaves the widget flush with its neighbour.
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
  // The longest text is kept as a pointer, so it must outlive the entry; the callers here pass
  // string constants.
  Entry(int chars, const char* longest) : _chars(chars), _longest(longest) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  QSize sizeHint() const override {
    // Applies the style's font before anything is measured; a hint asked for before the first show
    // would otherwise use the wrong one.
    ensurePolished();
    const QFontMetrics fm(font());
    // Digits are not equally wide in every font: measure with the widest.
    QChar widest = '0';
    for (char d = '1'; d <= '9'; ++d)
      if (fm.horizontalAdvance(QLatin1Char(d)) > fm.horizontalAdvance(widest)) widest = QLatin1Char(d);
    // The larger of two widths wins. With all digits 7 pixels wide, the port entry's 8 characters
    // ask for 56 and its five longest digits for 35, so 56 is used; a font with one much wider
    // digit can turn that round.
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
    // The style adds its frame to the width alone; the height is QLineEdit's own.
    return {style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, base.height()), this).width(),
            base.height()};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int _chars;
  const char* _longest;
};

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  // A fixed width keeps a caption at its text's size, so spare room in the row goes to the stretch
  // or to the address label.
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return label;
}

// Replaces the label's whole style sheet, so an earlier colour set this way does not linger.
void set_colour(QLabel* label, const char* colour) { label->setStyleSheet(QString("color: %1;").arg(colour)); }

// Hands back the layout inside the box through inner, which is where rows are added. The box
// becomes a child of the window that owns the outer layout.
QGroupBox* group(QVBoxLayout* outer, const QString& title, QVBoxLayout*& inner) {
  auto* box = new QGroupBox(title);
  inner = new QVBoxLayout(box);
  inner->setContentsMargins(10, 10, 10, 10);
  inner->setSpacing(0);
  outer->addWidget(box);
  return box;
}

// The box for ports that stop a Start; the TCP console has its line as well.
QString bad_ports_text(const StartResult& r, const QString& exp_text, const QString& rest_text) {
  // One outcome sets the wording for both fields, while the two flags choose which fields are
  // listed. A typed "70000" in the second field gives: Port: "70000" is outside the range 1 to
  // 65535.
  const bool range = r.outcome == StartOutcome::port_out_of_range;
  QString text = range ? "Port number out of range.\n" : "Invalid port number.\n";
  const auto line = [&](const char* field, const QString& typed) {
    // The three values are substituted in a single pass, so a typed "%3" is shown as typed and not
    // filled in.
    text += QString("\n%1 \"%2\" is %3.").arg(field, typed, range ? "outside the range 1 to 65535" : "not a whole number");
  };
  if (r.exp_port_bad) line("TCP Port:", exp_text);
  if (r.rest_port_bad) line("Port:", rest_text);
  return text + "\n\nEnter a port from 1 to 65535 and click Start again.";
}

}  // namespace

// Rounds a measured interval to the nearest usual rate by cutting at the midpoints: 0.74 gives
// "0.5s", 0.75 gives "1s" and 2.4 gives "2s". From 2.5 up the interval itself is shown with one
// decimal, so 3.2 gives "3.2s".
QString ExpeditionServerGUI::watch_frequency_text(std::optional<double> interval) {
  if (!interval) return "--";
  if (*interval < 0.75) return "0.5s";
  if (*interval < 1.5) return "1s";
  if (*interval < 2.5) return "2s";
  return qs(format_fixed(*interval, 1)) + "s";
}

// The order matters: the sink needs the window, _create_widgets() reads the unit settings and the
// store for its first status refresh, and _setup_api() hands out the sink and the store. Nothing
// is started here.
ExpeditionServerGUI::ExpeditionServerGUI() {
  // 1. The main window.
  root = new Window;
  root->setWindowTitle("Kestrova3 Bridge");
  root->resize(kMainWindowSize);
  root->setMinimumSize(kMainWindowSize);
  sink = std::make_shared<LogSink>(root);
  sink->refresh_stats = [this] { _refresh_stats(); };
  // Each console points at its feed inside the sink, so the feed is there while the console's
  // window is closed.
  tcp_console.feed = &sink->tcp;
  api_console.feed = &sink->api;

  // 2. Settings over their defaults.
  _config = load_config();
  const AppSettings settings = settings_from_config(_config);

  // 3. Icons as one unit: a failure leaves the other windows without one.
  const QString ico = QString::fromStdU16String(get_resource_path("assets/icon-192.ico").u16string());
  const QIcon icon(ico);
  // A QIcon made from a missing file need not be null, so it is also asked whether it holds an
  // image of any size.
  if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
    root->setWindowIcon(icon);
    _icon_path = ico;
    auto photo = std::make_unique<QPixmap>();
    if (photo->load(QString::fromStdU16String(get_resource_path("assets/icon-512.png").u16string())) && !photo->isNull())
      icon_photo = std::move(photo);
    else
      _icon_path.reset();
  }

  // 4-8. The store, with the unit settings and precision overrides pushed in.
  catalogue = std::make_shared<ChannelCatalogue>();
  // The store, this window and later the bridge share one catalogue, so a reload after an edit
  // reaches them all.
  data_store = std::make_shared<ExpeditionDataStore>(catalogue);
  use_boatlengths_var = settings.use_boatlengths;
  // Boat length and manual magvar stay as text here and are written back as text when the settings
  // are saved.
  boatlength_var = qs(settings.boatlength_m);
  convert_bearings_var = settings.convert_bearings;
  use_manual_magvar_var = settings.use_manual_magvar;
  manual_magvar_var = qs(settings.manual_magvar);
  convert_depth_feet_var = settings.convert_depth_feet;
  apply_store_settings(*data_store, settings);

  // 10. Menus, panels and the first Units refresh.
  _create_widgets();
  // From here on the entries hold the addresses and ports: both Start and the save read their
  // text.
  exp_ip_entry->setText(qs(settings.expedition_ip));
  exp_port_entry->setText(qs(settings.expedition_port));
  rest_ip_entry->setText(qs(settings.api_ip));
  rest_port_entry->setText(qs(settings.api_port));
  auto_start_cb->setChecked(settings.auto_start);
  // The layout was made for Windows' font; where the platform's is wider the
  // window starts (and stays) large enough that no entry or caption is cut.
  const QSize fitting = root->minimumSizeHint().expandedTo(kMainWindowSize);
  root->setMinimumSize(fitting);
  root->resize(fitting);

  // 11. The HTTP application, served from the first Start.
  _setup_api();
}

ExpeditionServerGUI::~ExpeditionServerGUI() {
  // The bridge's and the HTTP application's callbacks share ownership of the sink, so it can
  // outlive this object. It is detached while the widgets still exist.
  sink->poster.detach();
  // A console that is closed has a null pointer here, and deleting null does nothing.
  for (Console* c : {&tcp_console, &api_console}) delete c->window.data();
  delete root;
}

void ExpeditionServerGUI::_setup_api() {
  // The callbacks below capture this shared pointer and not the window object, which keeps the
  // sink alive for as long as they can be called.
  const std::shared_ptr<LogSink> log = sink;
  api_app = create_api_app(data_store, ApiGui{stats, [log] { log->request_stats_refresh(); }},
                           [log](std::string_view text) { log->log(log->api, text); });
  // The link's reports go to the TCP console; they may arrive after the window is gone.
  bridge = std::make_unique<Bridge>(
      catalogue, data_store, api_app,
      [log](std::string_view source, std::string_view data) { log->packet(source, data); },
      [log](std::string_view message) { log->log(log->tcp, message); });
}

// Builds the window from top to bottom, with g and row reused for the current group and row.
// Widgets without a parent get one when their layout adds them. Labels that change later are kept
// as members, and the first status refresh comes last because it needs them.
void ExpeditionServerGUI::_create_widgets() {
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(10, 5, 10, 5);
  outer->setSpacing(10);

  auto* bar = new QMenuBar;
  QMenu* menu = bar->addMenu("Menu");
  menu->addAction("Settings", [this] { _open_settings(); });
  QMenu* view = menu->addMenu("View Data");
  view->addAction("Rx Expedition TCP data", [this] { _open_tcp_console(); });
  view->addAction("Tx KV3 Bridge Data", [this] { _open_api_console(); });
  if (platform::elevated_shell_available()) {  // Windows: nowhere else can the firewall tool work
    QMenu* tools = menu->addMenu("Tools");
    tools->addAction("Configure Windows Firewall...", [this] { _configure_firewall(); });
  }
  QMenu* help = bar->addMenu("Help");
  help->addAction("Help", [this] { _open_help_file(); });
  help->addAction("EULA", [this] { _open_eula_file(); });
  help->addSeparator();
  help->addAction("About", [this] { _show_about(); });
  outer->setMenuBar(bar);

  QVBoxLayout* g = nullptr;
  group(outer, "Network", g);
  QHBoxLayout* row = add_row(g);
  row->addWidget(caption("This PC:"));
  local_ip_label = new QLabel(_get_local_ip_addresses());
  set_colour(local_ip_label, "blue");
  // A machine with many adapters gets more lines, not a wider window.
  local_ip_label->setWordWrap(true);
  local_ip_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  add_item(row, local_ip_label);

  row = add_row(g);
  row->addWidget(caption("Expedition IP:"));
  exp_ip_entry = new Entry(15, kLongestAddress);
  add_item(row, exp_ip_entry);
  row->addWidget(caption("TCP Port:"));
  exp_port_entry = new Entry(8, kLongestPort);
  add_item(row, exp_port_entry);
  row->addStretch();

  row = add_row(g);
  row->addWidget(caption("Broadcast IP:"));
  rest_ip_entry = new Entry(15, kLongestAddress);
  add_item(row, rest_ip_entry);
  row->addWidget(caption("Port:"));
  rest_port_entry = new Entry(8, kLongestPort);
  add_item(row, rest_port_entry);
  row->addStretch();

  row = add_row(g, 5, 5);
  start_btn = new QPushButton("Start");
  // The handler captures this, which works because the destructor deletes the buttons, as children
  // of root, before the object is gone.
  QObject::connect(start_btn, &QPushButton::clicked, [this] { _start_server(); });
  add_item(row, start_btn);
  stop_btn = new QPushButton("Stop");
  // Matches the "Stopped" text below; _set_running() switches the two buttons from then on.
  stop_btn->setEnabled(false);
  QObject::connect(stop_btn, &QPushButton::clicked, [this] { _stop_server(); });
  add_item(row, stop_btn);
  auto_start_cb = new QCheckBox("Auto Start");
  add_item(row, auto_start_cb, 10, 10);
  row->addStretch();

  row = add_row(g, 0, 2);
  status_label = new QLabel("Stopped");
  set_colour(status_label, "red");
  add_item(row, status_label);
  row->addStretch();

  group(outer, "Units", g);
  row = add_row(g, 0, 5);
  auto* note = new QLabel("Expedition sends in kts, nm, m, \u00b0M.\nEdit in Menu \u2192 Settings");
  QFont small = QApplication::font();
  small.setPointSize(8);
  note->setFont(small);
  note->setAlignment(Qt::AlignLeft);
  row->addWidget(note);
  row->addStretch();
  row = add_row(g);
  row->addWidget(caption("Bearings:"));
  _brg_status_label = new QLabel;
  add_item(row, _brg_status_label);
  _brg_warning_label = new QLabel;
  set_colour(_brg_warning_label, "red");
  add_item(row, _brg_warning_label);
  row->addStretch();
  row = add_row(g);
  row->addWidget(caption("Depths:"));
  _depth_status_label = new QLabel;
  add_item(row, _depth_status_label);
  row->addStretch();

  group(outer, "Statistics", g);
  row = add_row(g);
  row->addWidget(caption("Expedition channels:"));
  tcp_channels_label = new QLabel("0");
  add_item(row, tcp_channels_label);
  row->addStretch();
  row = add_row(g);
  row->addWidget(caption("Watch frequency:"));
  api_freq_label = new QLabel("--");
  add_item(row, api_freq_label);
  row->addSpacing(20);
  row->addWidget(caption("Channels sent:"));
  api_channels_label = new QLabel("0");
  add_item(row, api_channels_label);
  row->addStretch();
  outer->addStretch();

  _status_timer = new QTimer(root);
  // Single-shot: _update_status_panel() starts it again when it has finished, so refreshes cannot
  // pile up.
  _status_timer->setSingleShot(true);
  QObject::connect(_status_timer, &QTimer::timeout, [this] { _update_status_panel(); });
  // Fills the labels at once and starts the timer's cycle, so the labels and the timer must exist
  // by now.
  _update_status_panel();
}

QString ExpeditionServerGUI::_get_local_ip_addresses(const AddressLookups& lookups) {
  std::set<std::string> addresses;  // sorted as text
  const auto add = [&addresses](const std::vector<std::string>& found) {
    for (const std::string& a : found)
      if (!a.starts_with("127.")) addresses.insert(a);
  };
  const std::string host = lookups.host_name();
  add(lookups.by_name(host));
  add(lookups.by_addrinfo(host));
  // The host name often resolves to loopback only; the interfaces know the LAN address.
  if (addresses.empty()) add(lookups.interfaces());
  if (addresses.empty()) return "No network adapters found";
  QStringList list;
  for (const std::string& a : addresses) list << qs(a);
  return list.join(", ");
}

void ExpeditionServerGUI::_update_status_panel() {
  _brg_status_label->setText(convert_bearings_var ? "\u00b0T" : "\u00b0M");
  // Either source clears the warning: a magvar received from the feed or the manual setting.
  const bool no_magvar = !data_store->get_received_magvar() && !use_manual_magvar_var;
  _brg_warning_label->setText(no_magvar ? "No magvar" : "");
  _depth_status_label->setText(convert_depth_feet_var ? "ft" : "m");
  // Sets up the next refresh; without it the panel would stay as it is now.
  _status_timer->start(kStatusRefreshMs);
}

void ExpeditionServerGUI::_log(std::string_view message) { sink->log(sink->tcp, message); }
void ExpeditionServerGUI::_log_outgoing(std::string_view message) { sink->log(sink->api, message); }

void ExpeditionServerGUI::_on_packet(std::string_view source, std::string_view data) { sink->packet(source, data); }

// Asks the sink for a refresh and does not touch the labels; the sink's refresh_stats callback
// leads to _refresh_stats().
void ExpeditionServerGUI::_update_stats() { sink->request_stats_refresh(); }

void ExpeditionServerGUI::_refresh_stats() {
  tcp_channels_label->setText(QString::number(data_store->get_status().channel_count));
  std::optional<double> interval;
  std::int64_t sent = 0;
  {
    // The HTTP application shares these figures. Both are copied under one lock so that they
    // belong together, and the labels are updated after it is released.
    std::lock_guard lock(stats->lock);
    interval = stats->request_interval;
    sent = stats->api_channels_sent;
  }
  api_freq_label->setText(watch_frequency_text(interval));
  api_channels_label->setText(QString::number(sent));
}

// Shows one of three states: stopped in red, running in green, and running without the watch API,
// which is red too although Stop is enabled. The entries are locked while running, so what they
// show is what the bridge was started with.
void ExpeditionServerGUI::_set_running(bool running, bool api_serving) {
  start_btn->setEnabled(!running);
  stop_btn->setEnabled(running);
  for (QLineEdit* e : {exp_ip_entry, exp_port_entry, rest_ip_entry, rest_port_entry}) e->setEnabled(!running);
  status_label->setText(!running ? "Stopped" : api_serving ? "Running" : "Running \u2014 watch API not started");
  set_colour(status_label, running && api_serving ? "green" : "red");
}

void ExpeditionServerGUI::_start_server() {
  // The entries' text goes over as typed; the bridge judges the ports, and its result says which
  // were bad.
  const StartResult result = bridge->start(
      {ss(exp_ip_entry->text()), ss(exp_port_entry->text()), ss(rest_ip_entry->text()), ss(rest_port_entry->text())});
  switch (result.outcome) {
    case StartOutcome::started:
      // An API that failed to start does not undo the Start: the link runs on, Stop is enabled and
      // the box gives the reason.
      _set_running(true, result.api_error.empty());
      if (!result.api_error.empty())
        show_message(BoxKind::warning, root, "Watch API Not Started",
                     qs(api_not_started_text(ss(rest_ip_entry->text()), result.rest_port, result.api_error)));
      break;
    case StartOutcome::port_conflict:
      show_message(BoxKind::warning, root, "Port Conflict", qs(port_conflict_text(result.exp_port)));
      bridge->log_port_conflict(result.exp_port);
      break;
    // The window stays in its stopped state, so the entries can be corrected and Start clicked
    // again.
    case StartOutcome::invalid_port:
    case StartOutcome::port_out_of_range:
      show_message(BoxKind::warning, root, "Invalid Port",
                   bad_ports_text(result, exp_port_entry->text(), rest_port_entry->text()));
      break;
    // Happens when the Auto Start timer fires after the user has already clicked Start; the window
    // already shows the right state.
    case StartOutcome::already_running:
      break;
  }
}

void ExpeditionServerGUI::_stop_server() {
  bridge->stop();
  _set_running(false, false);
}

// Collects the settings from where each one lives: the entries and check box, the unit members,
// and the store for the precision overrides. It must run while the widgets exist.
void ExpeditionServerGUI::_save_current_config() {
  AppSettings s;
  s.expedition_ip = ss(exp_ip_entry->text());
  s.expedition_port = ss(exp_port_entry->text());
  s.api_ip = ss(rest_ip_entry->text());
  s.api_port = ss(rest_port_entry->text());
  s.auto_start = auto_start_cb->isChecked();
  s.use_boatlengths = use_boatlengths_var;
  s.boatlength_m = ss(boatlength_var);
  s.convert_bearings = convert_bearings_var;
  s.use_manual_magvar = use_manual_magvar_var;
  s.manual_magvar = ss(manual_magvar_var);
  s.convert_depth_feet = convert_depth_feet_var;
  s.channel_precision = data_store->get_all_channel_precisions();
  save_config(config_from_settings(s));  // a failure is not reported
}

// Keeps an order: no more status refreshes, then the save, then the link, then the sink's
// detachment, and the consoles after that. root is hidden and not deleted, since this runs from
// its own on_close.
void ExpeditionServerGUI::_on_close() {
  _status_timer->stop();
  _save_current_config();
  // There is no listener when no link has been made. The HTTP side is not stopped here; it ends
  // with the process.
  if (TCPListener* link = bridge->listener()) link->stop();
  sink->poster.detach();
  for (Console* c : {&tcp_console, &api_console}) _close_console(*c);
  root->hide();
  QApplication::quit();
}

void ExpeditionServerGUI::arm() {
  // Set here and not in the constructor, so a window that was never armed does not save settings
  // or quit the application when closed.
  root->on_close = [this] { _on_close(); };
  // With root as the timer's context, a pending Auto Start is dropped if the window is destroyed
  // first.
  if (auto_start_cb->isChecked()) QTimer::singleShot(kAutoStartDelayMs, root, [this] { _start_server(); });
  root->show();
}

int ExpeditionServerGUI::run() {
  arm();
  return QApplication::exec();
}

// ---- consoles ----

void ExpeditionServerGUI::_open_tcp_console() { _open_console(tcp_console, "Raw TCP Data (from Expedition)", "#00FF00"); }
void ExpeditionServerGUI::_open_api_console() { _open_console(api_console, "Raw KV3 Data (to KV3)", "#00FFFF"); }
void ExpeditionServerGUI::_clear_tcp_console() {
  // The text area is null while the console is closed, and then there is nothing to clear.
  if (tcp_console.feed->text) tcp_console.feed->text->clear();
}
void ExpeditionServerGUI::_clear_api_console() {
  if (api_console.feed->text) api_console.feed->text->clear();
}
void ExpeditionServerGUI::_toggle_tcp_pause() { _toggle_pause(tcp_console); }
void ExpeditionServerGUI::_toggle_api_pause() { _toggle_pause(api_console); }

// Keeps at most one window per console: a second call brings the open one to the front with its
// text and pause state untouched. A new window starts empty and not paused.
void ExpeditionServerGUI::_open_console(Console& console, const QString& title, const char* colour) {
  if (console.window) {
    console.window->show();
    console.window->raise();
    console.window->activateWindow();
    return;
  }
  console.feed->paused = false;
  // Destroyed on close and with the main window.
  Window* window = new_top_level(title, QSize(700, 400), QSize(400, 200), _icon_path);

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(5, 5, 5, 5);
  buttons->setSpacing(0);
  auto* clear = new QPushButton("Clear");
  auto* pause = new QPushButton("Pause");
  buttons->addWidget(clear);
  buttons->addSpacing(5);
  buttons->addWidget(pause);
  buttons->addStretch();
  layout->addLayout(buttons);

  QPlainTextEdit* text = monospace_text_area(9);  // a sentence has no spaces: it wraps anywhere
  text->setReadOnly(true);  // selectable and copyable, and the line count stays exact
  text->document()->setUndoRedoEnabled(false);  // an undo history would grow with every line
  text->setStyleSheet(QString("QPlainTextEdit { background-color: black; color: %1; }").arg(colour));
  auto* text_row = new QHBoxLayout;
  text_row->setContentsMargins(5, 0, 5, 5);
  text_row->addWidget(text);
  layout->addLayout(text_row, 1);

  // The console is a member of this object and not a local, so the handlers can keep its address
  // for the window's whole life.
  Console* c = &console;
  QObject::connect(clear, &QPushButton::clicked, [c] {
    if (c->feed->text) c->feed->text->clear();
  });
  QObject::connect(pause, &QPushButton::clicked, [this, c] { _toggle_pause(*c); });
  window->on_close = [this, c] { _close_console(*c); };

  console.window = window;
  console.pause_btn = pause;
  // Set once the text area is fully configured; from here the feed has somewhere to write, until
  // _close_console() clears the pointer.
  console.feed->text = text;
  window->show();
}

// Also called for a console that was never opened, when the main window closes; then it just
// resets the fields.
void ExpeditionServerGUI::_close_console(Console& console) {
  // Cleared before the window is deleted, so the feed does not keep a pointer to a destroyed text
  // area.
  console.feed->text = nullptr;
  console.pause_btn = nullptr;
  console.feed->paused = false;
  if (console.window) {
    // Emptied before the deletion so that destroying the window cannot lead back into this method.
    console.window->on_close = nullptr;
    delete console.window.data();
  }
  console.window = nullptr;
}

// The flag lives in the feed, where the sink can see it. The button names what the next click
// does, so it reads "Resume" while paused.
void ExpeditionServerGUI::_toggle_pause(Console& console) {
  const bool paused = !console.feed->paused;
  console.feed->paused = paused;
  if (console.pause_btn) console.pause_btn->setText(paused ? "Resume" : "Pause");
}

int run_application(int argc, char** argv) {
  // Runs before the window object exists, so leftovers are gone before the settings are loaded or
  // a new file is written.
  remove_stale_temp_files();
  QApplication app(argc, argv);
  auto* gui = new ExpeditionServerGUI;  // lives until the process ends, with the threads that report to it
  // The constructor creates the catalogue without loading it; the channels are read here, before
  // the window is shown and a Start is possible.
  gui->catalogue->reload_channels();
  const int rc = gui->run();
  // The link and the HTTP services end with the process; nothing waits for them.
  std::fflush(nullptr);
  // Ends the process without running destructors or exit handlers, so ~ExpeditionServerGUI() does
  // not run on this path. The C streams are flushed by hand above because _Exit need not do it.
  std::_Exit(rc);
}

}  // namespace kv3::gui
