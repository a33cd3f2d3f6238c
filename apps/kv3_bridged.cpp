// The headless bridge, for a navigation computer without a desktop: the same
// Start as the window, with both consoles written to standard output.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/console_queue.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/feed/link_report_filter.hpp"
#include "kv3_bridge/outputs/race_log_export.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/version.hpp"
#include "kv3_bridge/http/watch_clients.hpp"

namespace {

// The watch table is swept when it says something is due (a watch falls
// silent, a client is forgotten), so an idle bridge does not wake for it. A
// client that comes meanwhile is due no sooner than its silence after its
// first request, so no wait is longer than that.
constexpr std::chrono::seconds kLongestSweepWait{static_cast<int>(kv3::WatchClients::kSilentSeconds)};
// A console closed holds the process this much past the Stop's own bound, for the console's last lines.
constexpr std::chrono::milliseconds kConsoleEndMargin{500};
// While the watch API waits for its address, it is looked at this often.
constexpr std::chrono::seconds kApiWaitingCheck{1};

// Without the feed's lines, how often the output says the feed and the watches are alive:
// often enough to see a stall in a journal, rare enough not to fill it.
constexpr std::chrono::seconds kSummaryPeriod{60};
// The hidden --summary-seconds (for tests and the demo) takes at most a day.
constexpr std::int64_t kMaxSummarySeconds = 86400;
// A watch counts as a client of the summary when heard this recently.
constexpr double kClientHeardSeconds = 60;

constexpr const char* kUsage =
    "Usage: kv3_bridged [--no-api-bodies] [--no-feed-lines] [--record] [--print-config] [--version]\n"
    "       kv3_bridged --export FILE --channels NAMES [--from HH:MM] [--to HH:MM]\n"
    "                   [--format csv|json]\n"
    "Runs KV3 Bridge without a window, with the settings of config.json in the data directory.\n"
    "The first lines say which config.json was read and the settings in effect.\n"
    "Every console line goes to standard output: lines of the Expedition link as\n"
    "  [HH:MM:SS.mmm] message\n"
    "and those of the watch API as\n"
    "  [HH:MM:SS.mmm] API message\n"
    "with control characters shown as escapes (\\x1b, \\r, \\0). Output that cannot keep\n"
    "up loses lines rather than slowing the bridge; a line \"... N console lines dropped\"\n"
    "says how many.\n"
    "  --no-api-bodies   leave the JSON answers out of the API lines\n"
    "  --no-feed-lines   leave the sentences received from Expedition out, and say once a\n"
    "                    minute how many came and how many requests the watch API answered\n"
    "  --record          record the race log for this run, as \"record\": true in config.json\n"
    "                    does: every sentence received into logs/YYYY-MM-DD.sqlite\n"
    "  --print-config    print the settings in effect as a complete config.json and exit\n"
    "  --version         print the version and exit\n"
    "Ctrl-C, SIGTERM or SIGHUP (Ctrl-Break or closing its console window on Windows)\n"
    "stops the bridge: the race log is closed and the MQTT client says goodbye first.\n"
    "Exit status: 0 stopped by a signal, 1 bad ports in config.json, 2 bad options,\n"
    "3 the watch API could not listen on api_ip:api_port, 78 config.json is there but\n"
    "is not a JSON object it can read (its line and column are said). --print-config\n"
    "exits 0 only when the bridge would start on config.json, else 1 or 78 as it would.\n"
    "\n"
    "--export writes a race log as a table, one row a second, to standard output and\n"
    "exits; it starts no link and no watch API. Every sentence of the log is read again\n"
    "as the bridge read it then, with the settings of its time (conversions, boat length,\n"
    "MagVar) and the channel names of channels.xml in the data directory.\n"
    "  --export FILE     the day's log, logs/YYYY-MM-DD.sqlite in the data directory (a\n"
    "                    relative path not found from the working folder is looked up there)\n"
    "  --channels NAMES  the columns, as /watch/custom takes them: BSP,TWS,TWD (at most 32)\n"
    "  --from HH:MM      the first row, local time on the log's day (default: its first\n"
    "                    sentence)\n"
    "  --to HH:MM        the minute the rows end before (default: the last sentence)\n"
    "  --format csv|json CSV with a header row (the default), or a JSON array of one object\n"
    "                    a row: {\"time\":\"2027-01-02T14:03:07+01:00\",\"BSP\":6.5,\"TWS\":null}\n"
    "Each row holds the local time of its second and the last value each channel got in\n"
    "it, empty (null) where it got none. Exit status: 0 written, 1 standard output closed,\n"
    "2 bad options, a channel neither the catalogue nor the log knows, or a file that is\n"
    "not a race log.\n";

// A config.json that is there but unreadable is never run on: the defaults
// would serve every network in place of what the user wrote. 78 is sysexits'
// EX_CONFIG, which systemd shows as "78/CONFIG" and the unit does not restart.
constexpr int kExitConfigUnreadable = 78;
constexpr int kExitBadPorts = 1;

struct Options {
  bool api_bodies = true;
  bool feed_lines = true;
  bool record = false;
  std::chrono::seconds summary_period = kSummaryPeriod;  // of the feed's summary and the failing link's
};

// What the summary counts between two of its lines, shared with the link's and the HTTP threads.
struct Counters {
  std::atomic<std::uint64_t> sentences{0};
  std::atomic<std::uint64_t> requests{0};
};

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A text value as it is when it reads unambiguously between spaces, else quoted as in the file.
std::string setting_value_text(const kv3::Settings& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const bool plain = !text.empty() && std::ranges::none_of(text, [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\\';
    });
    if (plain) return text;
  }
  return value.dump(-1, ' ', false, kv3::Settings::error_handler_t::replace);
}

// "Settings: expedition_ip=127.0.0.1 ... stale_after_seconds=10", every key in the file's order;
// for the password file only whether a password was read from it, "mqtt_password=set" or "not set";
// an empty mqtt_topic_prefix with the default it stands for, "mqtt_topic_prefix=\"\" (default: kv3/nav-pc)".
std::string settings_line(const kv3::AppSettings& settings, bool password_set) {
  const kv3::Settings config = kv3::config_from_settings(settings);
  std::string line = "Settings:";
  for (const auto& [key, value] : config.items()) {
    if (key == "mqtt_password_file") {
      line.append(password_set ? " mqtt_password=set" : " mqtt_password=not set");
      continue;
    }
    line.append(" ").append(key).append("=").append(setting_value_text(value));
    // Empty stands for a prefix made from this machine's name: which one is shown.
    if (key == "mqtt_topic_prefix" && settings.mqtt_topic_prefix.empty())
      line.append(" (default: ").append(setting_value_text(kv3::effective_topic_prefix(settings))).append(")");
  }
  return line;
}

// Whether the password file is named and gives a password; when it is named
// and does not, why (naming the file, never a byte of it) joins the problems.
bool check_password_file(kv3::AppSettings& settings) {
  if (settings.mqtt_password_file.empty()) return false;
  std::string error;
  if (kv3::read_mqtt_password(kv3::mqtt_password_path(settings), error)) return true;
  settings.problems.push_back(error + ": no password is sent");
  return false;
}

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "Feed: 612 sentences, 126 channels live; watch API: 2 clients, 118 requests".
std::string summary_line(std::uint64_t sentences, std::size_t live, std::size_t clients, std::uint64_t requests) {
  return "Feed: " + count_text(sentences, "sentence", "sentences") + ", " +
         count_text(live, "channel live", "channels live") + "; watch API: " +
         count_text(clients, "client", "clients") + ", " + count_text(requests, "request", "requests");
}

// The addresses that polled a watch route in the last kClientHeardSeconds; the table's
// bound (WatchClients::kMaxClients) bounds the set.
std::size_t watch_clients_heard(kv3::RequestStats& stats, double now) {
  std::set<std::string> addresses;
  std::lock_guard lock(stats.lock);
  for (const auto& row : stats.clients.snapshot(now).rows)
    if (kv3::is_watch_route(row.route) && row.age < kClientHeardSeconds) addresses.insert(row.address);
  return addresses.size();
}

// Why Start refuses the two ports, one sentence each, as Start reads them.
std::vector<std::string> port_problems(const kv3::AppSettings& s) {
  const kv3::StartResult r = kv3::check_start_ports({s.expedition_ip, s.expedition_port, s.api_ip, s.api_port});
  std::vector<std::string> out;
  const auto bad = [&out](bool at_fault, const char* key, const std::string& text, const char* why) {
    if (at_fault) out.push_back(std::string(key) + " " + kv3::shown_value(text) + " is " + why);
  };
  switch (r.outcome) {
    case kv3::StartOutcome::invalid_port:
    case kv3::StartOutcome::port_out_of_range: {
      const char* why = r.outcome == kv3::StartOutcome::invalid_port ? "not a whole number"
                                                                     : "outside the range 1 to 65535";
      bad(r.exp_port_bad, "expedition_port", s.expedition_port, why);
      bad(r.rest_port_bad, "api_port", s.api_port, why);
      break;
    }
    case kv3::StartOutcome::port_conflict:
      out.push_back("expedition_port and api_port are both " + std::to_string(r.exp_port) + ": they must differ");
      break;
    case kv3::StartOutcome::started:
    case kv3::StartOutcome::already_running:
      break;
  }
  return out;
}

// The bridge runs from start to stop; its exit status.
int serve(boost::asio::io_context& ctx, const std::shared_ptr<kv3::ChannelCatalogue>& catalogue,
          const kv3::AppSettings& settings, const std::shared_ptr<kv3::ConsoleQueue>& console, const Options& options) {
  auto store = std::make_shared<kv3::ExpeditionDataStore>(catalogue);
  kv3::apply_store_settings(*store, settings);

  // The callbacks hold the console: the link's and the HTTP service's threads may outlive these locals briefly.
  const auto counters = std::make_shared<Counters>();
  const auto log = [console](std::string_view message) { console->push(message); };
  // A link that keeps failing is written once, then once a summary period, not twice every 3 s.
  const auto exp_port = kv3::parse_int(settings.expedition_port);
  const auto link_lines = std::make_shared<kv3::LinkReportFilter>(
      settings.expedition_ip + ":" + (exp_port ? std::to_string(*exp_port) : settings.expedition_port),
      std::chrono::steady_clock::now, options.summary_period);
  const auto on_packet = [console, counters, link_lines, feed_lines = options.feed_lines](std::string_view source,
                                                                                           std::string_view text) {
    const bool sentence = source != "INFO" && source != "ERROR";
    if (sentence) counters->sentences.fetch_add(1, std::memory_order_relaxed);
    if (sentence && !feed_lines) return;
    if (const std::optional<std::string> line = link_lines->line(source, text)) console->push(*line);
  };
  const kv3::OnRequest on_request = [console, api_bodies = options.api_bodies](std::string_view text) {
    if (!api_bodies && text.starts_with("  ")) return;
    console->push("API " + std::string(text));
  };
  const auto stats = std::make_shared<kv3::RequestStats>();
  // Called once per answered request, the refused ones not included.
  const auto count_request = [counters] { counters->requests.fetch_add(1, std::memory_order_relaxed); };
  auto api = kv3::create_api_app(store, kv3::ApiGui{stats, count_request}, on_request);
  api->set_allow_origin(settings.api_allow_origin);
  kv3::Bridge bridge(store, api, on_packet, log);

  const std::string config = path_text(kv3::get_config_path());
  for (const std::string& problem : settings.problems) log("ERROR: " + config + ": " + problem);
  std::string mqtt_problem;
  bridge.set_mqtt(kv3::mqtt_publisher_options(settings, mqtt_problem));
  if (!mqtt_problem.empty()) log("ERROR: " + mqtt_problem);
  bridge.set_race_log(kv3::race_log_options(settings));

  const kv3::StartResult result = bridge.start({settings.expedition_ip, settings.expedition_port, settings.api_ip,
                                                settings.api_port});
  if (result.outcome == kv3::StartOutcome::port_conflict) {
    bridge.log_port_conflict(result.exp_port);
  }
  if (result.outcome != kv3::StartOutcome::started) {
    log("Not started: check expedition_port and api_port in " + config);
    for (const std::string& problem : port_problems(settings))
      std::cerr << "kv3_bridged: not started: " << config << ": " << problem << "\n";
    return kExitBadPorts;
  }
  // Without its watch API the bridge serves nobody: fail, so a service manager shows it and can retry.
  // An address still to appear on this machine is no failure: the bridge serves when it does.
  const auto api_failed = [&](const std::string& reason) {
    std::cerr << "kv3_bridged: " << kv3::api_not_started_text(settings.api_ip, result.rest_port, reason)
              << "\nCheck api_ip and api_port in " << config << std::endl;
    if (kv3::TCPListener* link = bridge.listener()) {
      link->stop();
      link->wait_until_stopped(kv3::TCPListener::kConnectTimeoutSeconds + 1);
    }
    return 3;
  };
  if (!result.api_error.empty()) return api_failed(result.api_error);

  // Said on this thread: the watches fallen silent; the long gone are forgotten.
  // An address that appeared with its port taken ends the bridge as at start.
  std::optional<std::string> late_failure;
  boost::asio::steady_timer sweeper(ctx);
  std::function<void(std::chrono::milliseconds)> sweep_soon = [&](std::chrono::milliseconds wait) {
    sweeper.expires_after(wait);
    sweeper.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      const std::optional<double> due = api->sweep_clients();
      const kv3::ApiState state = bridge.api_state();
      if (state.phase == kv3::ApiPhase::failed) {
        late_failure = state.reason;
        ctx.stop();
        return;
      }
      std::chrono::milliseconds next = kLongestSweepWait;
      // A millisecond past the due time: the timer's clock is not the store's.
      if (due && *due < static_cast<double>(kLongestSweepWait.count()))
        next = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*due * 1000)) + 1);
      if (state.phase == kv3::ApiPhase::waiting) next = std::min<std::chrono::milliseconds>(next, kApiWaitingCheck);
      sweep_soon(next);
    });
  };
  sweep_soon(kApiWaitingCheck);

  // Without the feed's lines, a line now and then says that the feed and the watches are alive.
  boost::asio::steady_timer summary_timer(ctx);
  std::function<void()> summary_soon = [&] {
    summary_timer.expires_at(summary_timer.expiry() + options.summary_period);
    summary_timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      log(summary_line(counters->sentences.exchange(0), store->channel_counts().live,
                       watch_clients_heard(*stats, store->now()), counters->requests.exchange(0)));
      summary_soon();
    });
  };
  if (!options.feed_lines) {
    summary_timer.expires_at(boost::asio::steady_timer::clock_type::now());
    summary_soon();
  }

  // Every thread is started: from now on the stop signals come to this one, which waits for them.
  kv3::platform::release_stop_signals();
  ctx.run();
  if (late_failure) return api_failed(*late_failure);

  // The link's last lines come before the console's end; the race log and
  // the MQTT client stop within a bound, past which the line says what did not.
  bridge.stop_before_exit(0, [&console](std::string_view line) {
    console->push("ERROR: " + std::string(line));
    console->stop();
  });
  return 0;
}

// The settings in effect as a complete config.json, on standard output alone,
// for a first file; the exit status says whether the bridge would start on it.
int print_config() {
  const kv3::LoadedConfig loaded = kv3::load_config_file();
  const std::string config = path_text(kv3::get_config_path());
  if (!loaded.usable()) {
    std::cerr << "kv3_bridged: the bridge would not start: " << kv3::config_file_text(loaded, config) << "\n";
    return kExitConfigUnreadable;
  }
  kv3::AppSettings settings = kv3::settings_from_config(loaded.config);
  check_password_file(settings);
  std::cerr << "kv3_bridged: " << kv3::config_file_text(loaded, config) << "\n";
  for (const std::string& problem : settings.problems)
    std::cerr << "kv3_bridged: ERROR: " << config << ": " << problem << "\n";
  const std::vector<std::string> refused = port_problems(settings);
  for (const std::string& problem : refused)
    std::cerr << "kv3_bridged: the bridge would not start: " << config << ": " << problem << "\n";
  std::cout << kv3::settings_text(kv3::config_from_settings(settings), "\n") << "\n" << std::flush;
  if (!std::cout) return 1;
  return refused.empty() ? 0 : kExitBadPorts;
}

// The options of --export, as given.
struct ExportOptions {
  std::optional<std::string> file, channels, from, to, format;
};

// The table of a race log on standard output; the exit status.
int export_log(const ExportOptions& given) {
  namespace race_log = kv3::race_log;
  race_log::ExportRequest request;
  request.file = std::filesystem::path(*given.file);
  if (!given.channels) {
    std::cerr << "kv3_bridged: --export needs --channels, the columns of the table (BSP,TWS,TWD)\n";
    return 2;
  }
  request.channels = race_log::parse_channel_list(*given.channels);
  for (const auto& [option, text, bound] : {std::tuple{"--from", &given.from, &request.from},
                                            std::tuple{"--to", &given.to, &request.to}}) {
    if (!*text) continue;
    *bound = race_log::parse_time_of_day(**text);
    if (!*bound) {
      std::cerr << "kv3_bridged: " << option << " \"" << **text
                << "\" is not a time of day: HH:MM from 00:00 to 23:59\n";
      return 2;
    }
  }
  if (given.format && *given.format != "csv" && *given.format != "json") {
    std::cerr << "kv3_bridged: --format takes csv or json, not \"" << *given.format << "\"\n";
    return 2;
  }
  if (given.format == "json") request.format = race_log::ExportFormat::json;

  const race_log::ExportResult result = race_log::export_race_log(
      request, [](std::string_view text) { return kv3::platform::write_standard_output(text); },
      [](std::string_view note) { std::cerr << "kv3_bridged: " << note << "\n"; });
  for (const std::string& problem : result.problems) std::cerr << "kv3_bridged: " << problem << "\n";
  switch (result.status) {
    case race_log::ExportStatus::written: return 0;
    case race_log::ExportStatus::output_failed: return 1;
    case race_log::ExportStatus::bad_request: return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed standard output then fails its writes instead of ending the bridge.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  Options options;
  bool print = false;
  ExportOptions exporting;
  std::optional<std::string> bridge_option;  // the first one given, which --export does not take
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<std::string>* export_value = arg == "--export"     ? &exporting.file
                                               : arg == "--channels" ? &exporting.channels
                                               : arg == "--from"     ? &exporting.from
                                               : arg == "--to"       ? &exporting.to
                                               : arg == "--format"   ? &exporting.format
                                                                     : nullptr;
    if (!export_value && !bridge_option && arg != "--help" && arg != "-h" && arg != "--version")
      bridge_option = arg;
    if (export_value) {
      if (i + 1 >= argc) {
        std::cerr << "kv3_bridged: " << arg << " needs a value\n" << kUsage;
        return 2;
      }
      *export_value = argv[++i];
    } else if (arg == "--no-api-bodies") {
      options.api_bodies = false;
    } else if (arg == "--no-feed-lines") {
      options.feed_lines = false;
    } else if (arg == "--record") {
      options.record = true;
    } else if (arg == "--print-config") {
      print = true;
    } else if (arg == "--summary-seconds") {
      // Not in --help: a shorter summary period, for the tests and the demo.
      const auto seconds = i + 1 < argc ? kv3::parse_int(argv[i + 1]) : std::nullopt;
      if (!seconds || *seconds < 1 || *seconds > kMaxSummarySeconds) {
        std::cerr << "kv3_bridged: --summary-seconds needs a whole number of seconds from 1 to "
                  << kMaxSummarySeconds << "\n";
        return 2;
      }
      options.summary_period = std::chrono::seconds(*seconds);
      ++i;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "kv3_bridged " << kv3::kProgramVersion << "\n";
      return 0;
    } else {
      std::cerr << "kv3_bridged: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (exporting.file) {
    if (bridge_option) {
      std::cerr << "kv3_bridged: " << *bridge_option << " does not go with --export\n" << kUsage;
      return 2;
    }
    return export_log(exporting);
  }
  for (const auto& [option, value] :
       {std::pair{"--channels", &exporting.channels}, std::pair{"--from", &exporting.from},
        std::pair{"--to", &exporting.to}, std::pair{"--format", &exporting.format}}) {
    if (*value) {
      std::cerr << "kv3_bridged: " << option << " goes with --export only\n" << kUsage;
      return 2;
    }
  }
  if (print) return print_config();

  // Caught from the start, so a stop request during start-up still ends the bridge cleanly;
  // held back from the threads started below, so only this thread ever takes one.
  kv3::platform::hold_stop_signals();
  boost::asio::io_context ctx;
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
#ifdef SIGHUP
  signals.add(SIGHUP);  // the terminal closed
#endif
#ifdef SIGBREAK
  signals.add(SIGBREAK);  // Ctrl-Break in a Windows console
#endif
  // The sweep timer keeps the context busy: a stop signal ends its run.
  signals.async_wait([&ctx](const boost::system::error_code&, int) { ctx.stop(); });
  // Its console window closed (Windows): the same stop, the process held meanwhile.
  kv3::platform::on_console_end([&ctx] { ctx.stop(); }, kv3::Bridge::kExitStopBound + kConsoleEndMargin);

  kv3::remove_stale_temp_files();
  const kv3::LoadedConfig loaded = kv3::load_config_file();
  if (!loaded.usable()) {
    std::cerr << "kv3_bridged: not started: " << kv3::config_file_text(loaded, path_text(kv3::get_config_path()))
              << ". Correct the file, or remove it to run on the defaults" << std::endl;
    return kExitConfigUnreadable;
  }
  const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
  catalogue->reload_channels();
  kv3::AppSettings settings = kv3::settings_from_config(loaded.config);
  if (options.record) settings.record = true;
  const bool password_set = check_password_file(settings);
  // Every line through a bounded queue to a writer thread: a terminal or a pipe
  // that stops taking output costs console lines, never the feed or the watch.
  auto console = std::make_shared<kv3::ConsoleQueue>(
      [](std::string_view text) { return kv3::platform::write_standard_output(text); });
  // First, so a log shows which file counted and what it came to.
  console->push(kv3::config_file_text(loaded, path_text(kv3::get_config_path())));
  console->push(settings_line(settings, password_set));
  if (kv3::platform::owns_console_window()) {
    // Started from the Start menu: this window is the bridge, which a sailor may not expect.
    kv3::platform::set_console_title("KV3 Bridge (closing this window stops the bridge)");
    console->push("Closing this window stops the bridge: minimise it to keep the bridge running");
  }
  const int status = serve(ctx, catalogue, settings, console, options);
  console->stop();  // what is queued, within a bounded time even when nobody reads
  kv3::platform::on_console_end({}, {});
  return status;
}
