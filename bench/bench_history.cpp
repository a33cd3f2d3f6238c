// /history for a trend view on four channels over the last hour: a poll when
// the second's rendering is there already (what every phone but the first
// gets), and a poll that renders it (the first in each second), both with the
// compressed form a phone asks for. Reports the mean and the p99 of a poll.
// Then the memory of full history: 512 channels of four hours, as the sample
// bytes the store counts and as the process's resident memory, and the
// renderings' memory when slow clients each hold another of the largest answers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"

namespace {

constexpr const char* kTrendChannels = "BSP,TWS,TWD,TWA";
constexpr int kHour = 3600;

struct HistoryFixture {
  double now = 1'800'000'000.5;
  std::shared_ptr<kv3::ExpeditionDataStore> store;
  std::shared_ptr<kv3::ApiApp> app;

  explicit HistoryFixture(int minutes) {
    const auto catalogue = std::make_shared<kv3::ChannelCatalogue>();  // empty: names as given
    store = std::make_shared<kv3::ExpeditionDataStore>(catalogue, [this] { return now; });
    store->set_history_minutes(minutes);
    app = kv3::create_api_app(store, std::nullopt, {});
  }
  // One value a second for each name, over `seconds`, with a few gaps.
  void fill(const std::vector<std::string>& names, int seconds) {
    for (int s = 0; s < seconds; ++s, now += 1.0) {
      if (s % 97 == 13) continue;
      for (std::size_t i = 0; i < names.size(); ++i)
        store->update_channel(names[i], 180.0 + 170.0 * std::sin(s * 0.001 + static_cast<double>(i)), std::nullopt);
    }
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// First: the polls' timings, freed after, would otherwise be counted as history.
// Resident memory in bytes, from /proc (Linux only; 0 elsewhere).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * 4096.0;
}

void BM_HistoryFullMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = resident_bytes();
    HistoryFixture fixture(kv3::ExpeditionDataStore::kMaxHistoryMinutes);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kv3::ChannelHistory::kMaxChannels; ++i) names.push_back("Channel " + std::to_string(i));
    fixture.fill(names, kv3::ExpeditionDataStore::kMaxHistoryMinutes * 60);
    state.counters["channels"] = static_cast<double>(fixture.store->history_channels());
    state.counters["sample_MB"] = static_cast<double>(fixture.store->history_bytes()) / (1024.0 * 1024.0);
    state.counters["rss_added_MB"] = (resident_bytes() - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_HistoryFullMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The renderings' bound under a hostile load: 32 channels of four hours whose
// samples have the longest texts, and clients that each ask for another of the
// largest queries (seconds 14400, 14399, ...) and read their compressed answer
// slowly, so every answer stays alive. Reports how many were answered and
// refused, the bytes charged at the most, and the resident memory it added.
void BM_HistoryRenderingsHeldBySlowClients(benchmark::State& state) {
  for (auto _ : state) {
    HistoryFixture fixture(kv3::ExpeditionDataStore::kMaxHistoryMinutes);
    const int seconds = kv3::ExpeditionDataStore::kMaxHistoryMinutes * 60;
    std::string all;
    for (std::size_t i = 0; i < kv3::ApiApp::kMaxHistoryNames; ++i) all += (i ? ",C" : "C") + std::to_string(i);
    for (int s = 0; s < seconds; ++s, fixture.now += 1.0)
      for (std::size_t i = 0; i < kv3::ApiApp::kMaxHistoryNames; ++i)
        fixture.store->update_channel("C" + std::to_string(i), -1.17549435e-38 * (1.0 + 1e-7 * (s * 31 + i)),
                                      std::nullopt);
    const double before = resident_bytes();
    std::vector<kv3::ApiAnswer> held;
    std::size_t refused = 0, peak = 0, largest = 0;
    for (int client = 0; client < static_cast<int>(state.range(0)); ++client) {
      kv3::ApiAnswer answer = fixture.app->route("/history", all, std::to_string(seconds - client));
      if (answer.status == 200) {
        benchmark::DoNotOptimize(answer.shared->deflated().deflate.data());
        largest = std::max(largest, answer.size());
        held.push_back(std::move(answer));
      } else {
        ++refused;
      }
      peak = std::max(peak, fixture.app->history_rendering_bytes());
    }
    state.counters["answered"] = static_cast<double>(held.size());
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["answer_MB"] = static_cast<double>(largest) / (1024.0 * 1024.0);
    state.counters["charged_peak_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["rss_added_MB"] = (resident_bytes() - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_HistoryRenderingsHeldBySlowClients)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// new_second: each poll is the first of a new second, so it renders and compresses.
void run(benchmark::State& state, bool new_second) {
  HistoryFixture fixture(kv3::ExpeditionDataStore::kDefaultHistoryMinutes);
  fixture.fill({"BSP", "TWS", "TWD", "TWA"}, kHour);
  const std::optional<std::string> channels = kTrendChannels;
  const std::optional<std::string> seconds = std::to_string(kHour);
  const kv3::ApiAnswer probe = fixture.app->route("/history", channels, seconds);
  if (probe.status != 200 || !probe.shared) {
    state.SkipWithError("unexpected answer");
    return;
  }
  std::vector<double> micros;
  std::size_t bytes = 0;
  std::size_t wire = 0;
  for (auto _ : state) {
    if (new_second) fixture.now += 1.0;
    const auto start = std::chrono::steady_clock::now();
    const kv3::ApiAnswer answer = fixture.app->route("/history", channels, seconds);
    const kv3::DeflatedPart& deflated = answer.shared->deflated();
    const auto end = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    bytes = answer.size();
    wire = deflated.deflate.size();
    benchmark::DoNotOptimize(deflated.deflate.data());
  }
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["deflated_bytes"] = static_cast<double>(wire);
  state.counters["charged_bytes"] = static_cast<double>(fixture.app->history_rendering_bytes());
}

void BM_HistoryPollRendered(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HistoryPollRendered)->Unit(benchmark::kMicrosecond);

void BM_HistoryPollRendering(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_HistoryPollRendering)->Unit(benchmark::kMicrosecond);


}  // namespace

BENCHMARK_MAIN();
