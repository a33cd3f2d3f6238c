// The desktop application: the main window with its menus and panels, the
// log sink feeding the two data consoles, and Start / Stop / close of the
// bridge. Widgets are touched on the UI thread only; other threads post work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QSize>
#include <QString>

#include "kv3_bridge/api.hpp"
#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/data_store.hpp"
#include "kv3_bridge/gui/log_sink.hpp"
#include "kv3_bridge/gui/window.hpp"
#include "kv3_bridge/platform/platform.hpp"

class QCheckBox;
class QComboBox;
class QObject;
class QScrollArea;
class QLabel;
class QLineEdit;
class QPixmap;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kv3::gui {

// The address look-ups of the "This PC:" list; tests give their own.
struct AddressLookups {
  std::function<std::string()> host_name = platform::host_name;
  std::function<std::vector<std::string>(const std::string&)> by_name = platform::ipv4_addresses_by_name;
  std::function<std::vector<std::string>(const std::string&)> by_addrinfo = platform::ipv4_addresses_by_addrinfo;
  std::function<std::vector<std::string>()> interfaces = platform::ipv4_interface_addresses;
};

class ExpeditionServerGUI {
 public:
  // Timing of the window.
  static constexpr int kStatusRefreshMs = 1000;
  static constexpr int kAutoStartDelayMs = 100;
  // The main window's size and least size, where the platform's font allows.
  static constexpr QSize kMainWindowSize{325, 425};

  ExpeditionServerGUI();
  ~ExpeditionServerGUI();
  ExpeditionServerGUI(const ExpeditionServerGUI&) = delete;
  ExpeditionServerGUI& operator=(const ExpeditionServerGUI&) = delete;

  int run();  // arms close and auto start, runs the event loop
  void arm();  // the first half of run: close handler, auto start, window shown

  // The log sink: callable from any thread.
  void _log(std::string_view message);
  void _log_outgoing(std::string_view message);
  void _on_packet(std::string_view source, std::string_view data);
  void _update_stats();

  void _update_status_panel();
  void _start_server();
  void _stop_server();
  void _on_close();
  void _save_current_config();
  static QString _get_local_ip_addresses(const AddressLookups& lookups = {});

  void _open_tcp_console();
  void _open_api_console();
  void _clear_tcp_console();
  void _clear_api_console();
  void _toggle_tcp_pause();
  void _toggle_api_pause();

  // ---- Settings window (settings_window.cpp) ----
  void _open_settings();
  void _close_settings();
  void _on_settings_boatlength_toggle();
  void _on_settings_bearing_toggle();
  void _on_settings_manual_magvar_toggle();
  void _on_settings_depth_toggle();
  void _update_boatlength_settings();
  void _update_bearing_settings();
  void _update_magvar_display();
  void _update_depth_display();
  void _reset_channels();
  QPointer<Window> settings_window;
  QPointer<QLineEdit> _settings_bl_entry;
  QPointer<QLineEdit> _settings_magvar_entry;
  QPointer<QCheckBox> _settings_bl_cb;
  QPointer<QCheckBox> _settings_bearing_cb;
  QPointer<QCheckBox> _settings_manual_cb;
  QPointer<QCheckBox> _settings_depth_cb;
  QPointer<QLabel> _magvar_label;
  QPointer<QTimer> _magvar_update_id;  // armed while a refresh is pending
  QPointer<QLabel> _depth_label;
  QPointer<QTimer> _depth_update_id;

  // ---- Channel editor (channel_editor.cpp) ----
  // Colour codes in click order, and how a swatch shows each (any other code: as "-").
  struct SwatchColours {
    const char* code;
    const char* background;
    const char* text;
  };
  static constexpr const char* _COLOUR_CYCLE[] = {"-", "R", "G", "Y"};
  static constexpr SwatchColours _COLOUR_DISPLAY[] = {
      {"-", "#d9d9d9", "black"}, {"R", "#e74c3c", "white"}, {"G", "#27ae60", "white"}, {"Y", "#f1c40f", "black"}};
  // One ch element of channels.xml as the editor reads it.
  struct ChannelEntry {
    std::int64_t id = 0;
    QString name;
    QString colour = "-";
    bool nm_m = false;
    bool time = false;
    QString precision = "-";
    bool bearing = false;
  };
  // A row: the shown fields are their widgets' values (absent widgets: a hidden row).
  struct ChannelRowState {
    std::int64_t id = 0;
    QString name_var;
    QString colour_var;
    bool nm_m_var = false;
    bool time_var = false;
    QString precision_var;
    bool bearing_var = false;
    QPointer<QLineEdit> name_entry;
    QPointer<QLabel> swatch;
    QPointer<QComboBox> dp_list;
  };
  void _open_channel_editor();
  // The entries in element order; false with a description in error on failure.
  bool _load_channels_from_xml(std::vector<ChannelEntry>& entries, QString& error);
  static void _set_colour_swatch(QLabel* label, const QString& colour_code);
  static void _cycle_colour(QLabel* label, QString& var);
  void _save_channel_editor();
  bool _save_channels_to_xml();
  void _close_channel_editor();
  QPointer<Window> channel_editor_window;
  std::vector<std::unique_ptr<ChannelRowState>> _channel_rows;
  QPointer<QScrollArea> _channel_editor_canvas;
  std::unique_ptr<QObject> _wheel_filter;  // the application-wide wheel binding while the editor is open

  // ---- Help, EULA and About (text_windows.cpp) ----
  void _show_text_window(const QString& title, const QString& content);
  void _open_help_file();
  static constexpr const char* kHelpDataDirectory = "{DATA_DIRECTORY}";  // Help.txt's stand-in for the data folder
  void _open_eula_file();
  void _show_about();
  // The text window, built but not shown, so a caller can make it modal first.
  Window* _make_text_window(const QString& title, const QString& content);
  // The agreement window, or none after its error box.
  Window* _make_eula_window();
  // Top-left corner that centres a window of about_size over main_geometry (frame position, inner size),
  // moved as little as needed to lie within the screen's available geometry (its top-left corner first).
  static QPoint about_position(QRect main_geometry, QSize about_size, std::optional<QRect> available);
  // The logo: every fourth pixel across and down; a null image when that cannot be made.
  static QImage about_logo(const QImage& photo);

  // ---- Firewall rule (firewall.cpp) ----
  void _configure_firewall();

  // "--", "0.5s", "1s", "2s" or the interval with one decimal and "s".
  static QString watch_frequency_text(std::optional<double> request_interval);

  // ---- state (public for the windows of the other modules and for tests) ----
  Window* root = nullptr;
  Settings _config;
  std::optional<QString> _icon_path;
  std::unique_ptr<QPixmap> icon_photo;
  std::shared_ptr<ChannelCatalogue> catalogue;
  std::shared_ptr<ExpeditionDataStore> data_store;
  std::shared_ptr<ApiApp> api_app;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<RequestStats> stats = std::make_shared<RequestStats>();

  // Settings values; the first five are the main window's widgets.
  QLineEdit* exp_ip_entry = nullptr;
  QLineEdit* exp_port_entry = nullptr;
  QLineEdit* rest_ip_entry = nullptr;
  QLineEdit* rest_port_entry = nullptr;
  QCheckBox* auto_start_cb = nullptr;
  bool use_boatlengths_var = false;
  QString boatlength_var;
  bool convert_bearings_var = false;
  bool use_manual_magvar_var = false;
  QString manual_magvar_var;
  bool convert_depth_feet_var = false;

  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QLabel* status_label = nullptr;
  QLabel* local_ip_label = nullptr;
  QLabel* _brg_status_label = nullptr;
  QLabel* _brg_warning_label = nullptr;
  QLabel* _depth_status_label = nullptr;
  QLabel* tcp_channels_label = nullptr;
  QLabel* api_freq_label = nullptr;
  QLabel* api_channels_label = nullptr;
  QTimer* _status_timer = nullptr;  // armed: the pending refresh (_status_update_id)

  // The two consoles: window and button here, text area and paused flag in the sink.
  struct Console {
    QPointer<Window> window;
    QPointer<QPushButton> pause_btn;
    ConsoleFeed* feed = nullptr;
  };
  std::shared_ptr<LogSink> sink;
  Console tcp_console;
  Console api_console;

  void _refresh_stats();  // the posted half of _update_stats

 private:
  void _create_widgets();
  void _setup_api();
  void _set_running(bool running, bool api_serving);
  void _open_console(Console& console, const QString& title, const char* colour);
  void _close_console(Console& console);
  void _toggle_pause(Console& console);
};

// Loads the catalogue, builds the one application and runs it. (Not called
// "main": with MinGW, Qt's headers rename every main after them to qMain.)
int run_application(int argc, char** argv);

}  // namespace kv3::gui
