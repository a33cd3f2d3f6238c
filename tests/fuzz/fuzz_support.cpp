#include "fuzz_support.hpp"

#include <cmath>
#include <random>
#include <string>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "test_support.hpp"

namespace kv3::fuzz {

std::filesystem::path data_dir() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    // The random suffix keeps fuzzers running at the same time out of each other's files.
    const auto root = std::filesystem::temp_directory_path() / ("kv3-fuzz-" + std::to_string(rd()));
    std::filesystem::create_directories(root);
    test::set_env("PROGRAMDATA", root);
    set_resource_dir(root / "no-resources");  // the shipped default catalogue stays out of it
    std::filesystem::create_directories(get_config_dir());
    return get_config_dir();
  }();
  return dir;
}

const std::shared_ptr<ChannelCatalogue>& catalogue() {
  static const auto instance = std::make_shared<ChannelCatalogue>(data_dir() / "channels.xml");
  return instance;
}

const ApiApp& watch_app() {
  static const std::shared_ptr<ApiApp> instance = [] {
    // The store's clock: it runs while the history is filled, then stays, so
    // every run of an input answers the same.
    constexpr double kNow = 1.7e9;
    constexpr int kHistorySeconds = 900;
    static double now = kNow - kHistorySeconds;
    // A catalogue never read: no record takes a catalogue name or format.
    auto store = std::make_shared<ExpeditionDataStore>(std::make_shared<ChannelCatalogue>(), [] { return now; });
    // A few channels' history with gaps, a bearing, extremes and a non-number,
    // so that /history renders samples.
    for (int s = 0; s < kHistorySeconds; ++s) {
      now = kNow - kHistorySeconds + s + 0.25;
      if (s % 7 != 3) store->update_channel("BSP", 6.0 + 0.01 * s, 1);
      store->update_channel("TWS", s % 50 == 0 ? -1.1754944e-38 : 14.2 + s % 3, 5);
      store->update_channel("TWD", (s * 7) % 360, 9);
      if (s % 60 == 0) store->update_channel("\xC3\xA9t\xC3\xA9", s == 0 ? std::nan("") : 3.4e38, std::nullopt);
    }
    now = kNow;
    store->update_channel("BSP", 6.54, 1);
    store->update_channel("TWS", 14.2, 5);
    store->update_channel_string("Sail", "J1 \"heavy\"\\");
    store->update_channel("\xC3\xA9t\xC3\xA9", -0.0, std::nullopt);
    return create_api_app(store, std::nullopt, [](std::string_view) {});
  }();
  return *instance;
}

}  // namespace kv3::fuzz
