// What a hostile feed costs: the memory left after 10^6 distinct channel
// numbers, and the time of a rename (a channel-name reply) in a store of a
// realistic and of a full size. Run the flood in a process of its own
// (--benchmark_filter=Flood) so that the resident size is the flood's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"

namespace {

// Resident and peak resident size in MB, from the kernel (Linux only; 0 elsewhere).
double status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

std::shared_ptr<kv3::ChannelCatalogue> use_shipped_catalogue() {
  const auto data_dir = std::filesystem::temp_directory_path() / "kv3-bench-feed-bounds";
  std::filesystem::remove_all(data_dir);
  ::setenv("PROGRAMDATA", data_dir.c_str(), 1);
  auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
  catalogue->reload_channels();  // seeds from the shipped catalogue
  return catalogue;
}

void BM_FloodOfDistinctChannels(benchmark::State& state) {
  const auto catalogue = use_shipped_catalogue();
  constexpr long kChannels = 1'000'000;
  constexpr long kPerSentence = 1000;
  const double rss_before = status_mb("VmRSS:");
  std::size_t records = 0;
  std::size_t errors = 0;
  for (auto _ : state) {
    kv3::ExpeditionDataStore store(catalogue);
    kv3::ExpeditionSession session(catalogue);
    const kv3::LogLine on_error = [&errors](std::string_view) { ++errors; };
    std::string sentence;
    for (long first = 1'000'000; first < 1'000'000 + kChannels; first += kPerSentence) {
      sentence = "E";
      for (long ch = first; ch < first + kPerSentence; ++ch) {
        sentence += ',';
        sentence += std::to_string(ch);
        sentence += ",1.5";
      }
      kv3::parse_expedition_packet(sentence, store, session, {}, {}, on_error);
    }
    records = store.get_status().channel_count;
    state.counters["rss_mb"] = status_mb("VmRSS:");
    state.counters["rss_growth_mb"] = status_mb("VmRSS:") - rss_before;
  }
  state.counters["peak_rss_mb"] = status_mb("VmHWM:");
  state.counters["records"] = static_cast<double>(records);
  state.counters["errors"] = static_cast<double>(errors);
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_FloodOfDistinctChannels)->Iterations(1)->Unit(benchmark::kMillisecond);

// A channel-name reply moves one record to its new name and back again.
void BM_RenameChannel(benchmark::State& state) {
  kv3::ExpeditionDataStore store(use_shipped_catalogue());
  const auto records = static_cast<long>(state.range(0));
  for (long i = 0; i < records; ++i) store.update_channel("r" + std::to_string(i), 1.0, std::nullopt);
  const std::string first = "r0";
  const std::string renamed = "Foil";
  bool there = false;
  for (auto _ : state) {
    if (there) store.rename_channel(renamed, first);
    else store.rename_channel(first, renamed);
    there = !there;
  }
  state.counters["records"] = static_cast<double>(store.get_status().channel_count);
}
BENCHMARK(BM_RenameChannel)->Arg(300)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
