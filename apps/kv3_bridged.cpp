// The headless bridge, for a navigation computer without a desktop: the same
// Start as the window, with both consoles written to standard output.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "kv3_bridge/api.hpp"
#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/console_queue.hpp"
#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/version.hpp"

namespace {

// How often the watch table is swept: a watch gone quiet is reported at most a second late.
constexpr std::chrono::seconds kSweepInterval{1};

constexpr const char* kUsage =
    "Usage: kv3_bridged [--no-api-bodies] [--version]\n"
    "Runs KV3 Bridge without a window, with the settings of config.json in the data directory.\n"
    "Every console line goes to standard output: lines of the Expedition link as\n"
    "  [HH:MM:SS.mmm] message\n"
    "and those of the watch API as\n"
    "  [HH:MM:SS.mmm] API message\n"
    "with control characters shown as escapes (\\x1b, \\r, \\0). Output that cannot keep\n"
    "up loses lines rather than slowing the bridge; a line \"... N console lines dropped\"\n"
    "says how many.\n"
    "  --no-api-bodies   leave the JSON answers out of the API lines\n"
    "  --version         print the version and exit\n"
    "Ctrl-C or SIGTERM (Ctrl-Break on Windows) stops the bridge.\n"
    "Exit status: 0 stopped by a signal, 1 bad ports in config.json, 2 bad options,\n"
    "3 the watch API could not listen on api_ip:api_port.\n";

// The bridge runs from start to stop; its exit status.
int serve(boost::asio::io_context& ctx, const std::shared_ptr<kv3::ChannelCatalogue>& catalogue,
          const kv3::AppSettings& settings, const std::shared_ptr<kv3::ConsoleQueue>& console, bool api_bodies) {
  auto store = std::make_shared<kv3::ExpeditionDataStore>(catalogue);
  kv3::apply_store_settings(*store, settings);

  // The callbacks hold the console: the link's and the HTTP service's threads may outlive these locals briefly.
  const auto log = [console](std::string_view message) { console->push(message); };
  const auto on_packet = [console](std::string_view source, std::string_view text) {
    console->push("[" + std::string(source) + "] " + std::string(text));
  };
  const kv3::OnRequest on_request = [console, api_bodies](std::string_view text) {
    if (!api_bodies && text.starts_with("  ")) return;
    console->push("API " + std::string(text));
  };
  auto api = kv3::create_api_app(store, kv3::ApiGui{std::make_shared<kv3::RequestStats>(), {}}, on_request);
  kv3::Bridge bridge(store, api, on_packet, log);

  const std::u8string config_path = kv3::get_config_path().u8string();
  const std::string config(config_path.begin(), config_path.end());
  for (const std::string& problem : settings.problems) log("ERROR: " + config + ": " + problem);

  const kv3::StartResult result = bridge.start({settings.expedition_ip, settings.expedition_port, settings.api_ip,
                                                settings.api_port});
  if (result.outcome == kv3::StartOutcome::port_conflict) {
    bridge.log_port_conflict(result.exp_port);
  }
  if (result.outcome != kv3::StartOutcome::started) {
    log("Not started: check expedition_port and api_port in " + config);
    std::cerr << "kv3_bridged: not started: check expedition_port and api_port in " << config << std::endl;
    return 1;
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

  // Said on this thread once a second: the watches fallen silent; the long gone are forgotten.
  // An address that appeared with its port taken ends the bridge as at start.
  std::optional<std::string> late_failure;
  boost::asio::steady_timer sweeper(ctx);
  std::function<void()> sweep_soon = [&] {
    sweeper.expires_after(kSweepInterval);
    sweeper.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      api->sweep_clients();
      if (const kv3::ApiState state = bridge.api_state(); state.phase == kv3::ApiPhase::failed) {
        late_failure = state.reason;
        ctx.stop();
        return;
      }
      sweep_soon();
    });
  };
  sweep_soon();

  // Every thread is started: from now on the stop signals come to this one, which waits for them.
  kv3::platform::release_stop_signals();
  ctx.run();
  if (late_failure) return api_failed(*late_failure);

  // The link's last lines come before the console's end; the HTTP services stop with the bridge.
  if (kv3::TCPListener* link = bridge.listener()) {
    link->stop();
    link->wait_until_stopped(kv3::TCPListener::kConnectTimeoutSeconds + 1);
  }
  bridge.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed standard output then fails its writes instead of ending the bridge.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  bool api_bodies = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-api-bodies") {
      api_bodies = false;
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

  // Caught from the start, so a stop request during start-up still ends the bridge cleanly;
  // held back from the threads started below, so only this thread ever takes one.
  kv3::platform::hold_stop_signals();
  boost::asio::io_context ctx;
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
#ifdef SIGBREAK
  signals.add(SIGBREAK);  // Ctrl-Break in a Windows console
#endif
  // The sweep timer keeps the context busy: a stop signal ends its run.
  signals.async_wait([&ctx](const boost::system::error_code&, int) { ctx.stop(); });

  kv3::remove_stale_temp_files();
  const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
  catalogue->reload_channels();
  const kv3::AppSettings settings = kv3::settings_from_config(kv3::load_config());
  // Every line through a bounded queue to a writer thread: a terminal or a pipe
  // that stops taking output costs console lines, never the feed or the watch.
  auto console = std::make_shared<kv3::ConsoleQueue>(
      [](std::string_view text) { return kv3::platform::write_standard_output(text); });
  const int status = serve(ctx, catalogue, settings, console, api_bodies);
  console->stop();  // what is queued, within a bounded time even when nobody reads
  return status;
}
