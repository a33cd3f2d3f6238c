// A store of 300 records behind the watch API, as the benchmarks of the watch
// answers use it: the shipped catalogue names where there are some, so records
// carry real formatting (times, bearings, colours); numbered names fill up to 300.
#pragma once

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"

namespace kv3::bench {

inline constexpr int kRecords = 300;

inline std::shared_ptr<kv3::ExpeditionDataStore> make_store(const std::shared_ptr<kv3::ChannelCatalogue>& catalogue) {
  auto store = std::make_shared<kv3::ExpeditionDataStore>(catalogue);
  std::set<std::string> used;
  for (int n = 1; used.size() < static_cast<std::size_t>(kRecords); ++n) {
    std::string name = catalogue->catalogue_name(n).value_or("");
    if (name.empty() || used.count(name)) name = "Channel " + std::to_string(n);
    if (used.count(name)) continue;
    const double value = catalogue->is_time_channel(n) ? 0.0123 : std::sin(n) * 100.0;
    if (store->update_channel(name, value, n)) used.insert(name);
  }
  store->set_boat_id("0");
  return store;
}

struct WatchFixture {
  std::filesystem::path data_dir;
  std::shared_ptr<kv3::ApiApp> app;

  // `name`: the benchmark's own settings folder under the temporary directory.
  explicit WatchFixture(const char* name) : data_dir(std::filesystem::temp_directory_path() / name) {
    ::setenv("PROGRAMDATA", data_dir.c_str(), 1);
    std::filesystem::remove_all(data_dir);
    const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
    catalogue->reload_channels();  // seeds from the shipped catalogue
    app = kv3::create_api_app(make_store(catalogue), std::nullopt, {});
  }
  ~WatchFixture() { std::filesystem::remove_all(data_dir); }
  WatchFixture(const WatchFixture&) = delete;
  WatchFixture& operator=(const WatchFixture&) = delete;
};

}  // namespace kv3::bench
