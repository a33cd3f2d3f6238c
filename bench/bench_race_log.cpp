// Flat-out ingest with the race log recording: sentences of the simulator's
// shape (a few pairs each) parsed into the store and handed to the recorder,
// whose writer commits them into a real day file in a temporary folder. Each
// iteration is a burst of sentences and the wait until all are committed, so
// the rate is what the disk keeps up with, not only what the buffer takes.
// Arg 0: recording off (the same ingest without the recorder).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/outputs/race_log.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"

namespace {

constexpr int kBurst = 200'000;

// One to five pairs of the channels a boat sends ten times a second, as the simulator writes them.
std::vector<std::string> make_sentences() {
  const int channels[] = {1, 2, 3, 4, 5, 6, 9, 13, 17, 48, 49, 50, 51, 93, 172};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> out;
  for (int s = 0; s < 512; ++s) {
    std::string line = "#0";
    const int pairs = 1 + s % 5;
    for (int p = 0; p < pairs; ++p) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ",%d,%.2f", channels[(s + p) % std::size(channels)], unit(rng) * 40);
      line += buf;
    }
    out.push_back(line);
  }
  return out;
}

void BM_IngestWhileRecording(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  const auto data_dir = std::filesystem::temp_directory_path() / "kv3-bench-race-log";
  std::filesystem::remove_all(data_dir);
  ::setenv("PROGRAMDATA", data_dir.c_str(), 1);
  const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();
  catalogue->reload_channels();
  kv3::ExpeditionDataStore store(catalogue);
  kv3::ExpeditionSession session(catalogue);
  const kv3::SendCommand send = [](std::string_view) { return true; };
  const kv3::LogLine log = [](std::string_view text) { benchmark::DoNotOptimize(text.data()); };
  const std::vector<std::string> sentences = make_sentences();
  for (const auto& s : sentences) kv3::parse_expedition_packet(s, store, session, send, log);

  kv3::AppSettings settings;
  settings.record = true;
  kv3::RaceLogOptions options = *kv3::race_log_options(settings);
  options.dir = data_dir / "logs";
  std::uint64_t dropped = 0;
  std::size_t bytes = 0;
  for (const auto& s : sentences) bytes += s.size();
  for (auto _ : state) {
    std::unique_ptr<kv3::RaceLogRecorder> recorder;
    if (recording) recorder = std::make_unique<kv3::RaceLogRecorder>(options, nullptr);
    for (int i = 0; i < kBurst; ++i) {
      const std::string& s = sentences[static_cast<std::size_t>(i) % sentences.size()];
      if (recorder) recorder->sentence(s);
      benchmark::DoNotOptimize(kv3::parse_expedition_packet(s, store, session, send, log));
    }
    if (recorder) {
      recorder->stop();  // every sentence committed
      dropped += recorder->dropped();
    }
  }
  if (dropped > 0) state.SkipWithError("sentences were dropped: the writer fell behind");
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["sentence_bytes"] = static_cast<double>(bytes) / static_cast<double>(sentences.size());
  std::error_code ec;
  if (recording) {
    std::uintmax_t size = 0;
    for (const auto& f : std::filesystem::directory_iterator(options.dir, ec)) size += f.file_size(ec);
    state.counters["db_bytes_per_sentence"] =
        static_cast<double>(size) / static_cast<double>(state.iterations() * kBurst);
  }
  std::filesystem::remove_all(data_dir, ec);
}
BENCHMARK(BM_IngestWhileRecording)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
