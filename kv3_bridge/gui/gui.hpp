// The desktop application: the main window with its menus and panels, the
// log sink feeding the two data consoles, and Start / Stop / close of the
// bridge. Widgets are touched on the UI thread only; other threads post work.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QString>

#include "kv3_bridge/api.hpp"
#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/data_store.hpp"
#include "kv3_bridge/gui/log_sink.hpp"
#include "kv3_bridge/gui/window.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPixmap;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kv3::gui {

inline constexpr const char* kVersion = "1.7";

class ExpeditionServerGUI {
 public:
  // Timing of the window.
  static constexpr int kStatusRefreshMs = 1000;
  static constexpr int kAutoStartDelayMs = 100;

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
  static QString _get_local_ip_addresses();

  void _open_tcp_console();
  void _open_api_console();
  void _clear_tcp_console();
  void _clear_api_console();
  void _toggle_tcp_pause();
  void _toggle_api_pause();

  // Menu entries whose windows live elsewhere.
  void _open_settings();
  void _configure_firewall();
  void _open_help_file();
  void _open_eula_file();
  void _show_about();

  // "--", "0.5s", "1s", "2s" or the interval with one decimal and "s".
  static QString watch_frequency_text(std::optional<double> request_interval);

  // ---- state (public for the windows of the other modules and for tests) ----
  Window* root = nullptr;
  Settings _config;
  std::optional<QString> _icon_path;
  std::unique_ptr<QPixmap> icon_photo;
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
  void _set_running(bool running);
  void _open_console(Console& console, const QString& title, const char* colour);
  void _close_console(Console& console);
  void _toggle_pause(Console& console);
};

// Loads the catalogue, builds the one application and runs it.
int main(int argc, char** argv);

}  // namespace kv3::gui
