// Parsing realistic data sentences into the store: about 40 pairs each, the
// shipped catalogue loaded, every unit conversion on, values changing from
// sentence to sentence. Reports time and heap allocations per pair.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"

namespace {

// The sentences are built before the timed loop, so formatting them stays out of the figures.
// pairs_per_sentence turns iterations into pairs, which holds because each sentence carries the
// whole channel list once.
struct Feed {
  std::vector<std::string> sentences;
  std::size_t pairs_per_sentence = 0;
};

// Channels a boat sends every second: speeds, angles, bearings (converted),
// depths (feet), start-line distances (boat lengths), times, Alt and User channels.
Feed make_feed() {
  const int channels[] = {1,  2,  3,   4,   5,   6,   8,   9,   10,  11,  12,  13,  17,  18,
                          19, 20, 31,  50,  51,  53,  54,  66,  81,  82,  84,  93,  94,  95,
                          105, 106, 116, 117, 118, 172, 173, 204, 205, 206, 207, 351};
  // The fixed seed gives the same sentences on each run of a build, so two runs time the same
  // work.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Feed feed;
  feed.pairs_per_sentence = std::size(channels);
  for (int s = 0; s < 256; ++s) {
    std::string line = "#0";
    for (int ch : channels) {
      double v = 0;
      // The first matching branch wins, and 84 is excluded from the 81 to 87 range so that it
      // reaches the * 0.2 case. The last case spans -180 to 180: a draw of 0.25 gives -90.
      if (ch == 117) v = 17;
      else if (ch == 118) v = 1;
      else if (ch == 93) v = -2.5;
      else if (ch >= 81 && ch <= 87 && ch != 84) v = unit(rng) * 0.01;
      else if (ch >= 204 && ch <= 206) v = (unit(rng) - 0.5) * 0.005;
      else if (ch == 84 || ch == 116 || ch == 207) v = unit(rng) * 0.2;
      else v = unit(rng) * 360.0 - 180.0;
      char buf[32];
      std::snprintf(buf, sizeof buf, ",%d,%.4g", ch, v);
      line += buf;
    }
    line += "*00";
    feed.sentences.push_back(line);
  }
  return feed;
}

void BM_ParseSentencesIntoStore(benchmark::State& state) {
  const auto data_dir = std::filesystem::temp_directory_path() / "kv3-bench-parse";
  ::setenv("PROGRAMDATA", data_dir.c_str(), 1);
  // Google Benchmark may call this function several times while it settles on an iteration count;
  // each call starts from an emptied folder and a new store.
  std::filesystem::remove_all(data_dir);
  const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
  catalogue->reload_channels();  // seeds from the shipped catalogue

  kv3::ExpeditionDataStore store(catalogue);
  kv3::ExpeditionSession session(catalogue);
  store.set_boatlength_settings(true, 12.0);
  store.set_bearing_settings(true, false, 0.0);
  store.set_depth_settings(true);
  const kv3::SendCommand send = [](std::string_view) { return true; };
  const kv3::LogLine log = [](std::string_view text) { benchmark::DoNotOptimize(text.data()); };

  const Feed feed = make_feed();
  // Every channel seen once.
  for (const auto& s : feed.sentences) kv3::parse_expedition_packet(s, store, session, send, log);

  std::size_t i = 0;
  // Read after the first pass over the feed, so what a channel's first appearance allocates stays
  // out of allocs_per_pair.
  const std::uint64_t allocs_before = kv3::bench::allocation_count();
  for (auto _ : state) {
    // The index wraps round the 256 sentences: the iteration with i at 256 takes sentence 0 again.
    benchmark::DoNotOptimize(
        kv3::parse_expedition_packet(feed.sentences[i++ % feed.sentences.size()], store, session, send, log));
  }
  const double allocs = static_cast<double>(kv3::bench::allocation_count() - allocs_before);
  const double pairs = static_cast<double>(state.iterations() * feed.pairs_per_sentence);
  // kIsRate divides the pairs by the elapsed seconds and kInvert turns that over, giving seconds
  // per pair: 4,000,000 pairs in 0.2 s are 20,000,000 a second, inverted 5e-8, which is 50 ns.
  state.counters["ns_per_pair"] =
      benchmark::Counter(pairs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pair"] = allocs / pairs;
  state.counters["pairs"] = static_cast<double>(feed.pairs_per_sentence);
  state.SetItemsProcessed(static_cast<std::int64_t>(pairs));
  std::filesystem::remove_all(data_dir);
}
BENCHMARK(BM_ParseSentencesIntoStore);

}  // namespace

BENCHMARK_MAIN();
