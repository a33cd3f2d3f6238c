// Building the watch answers from a store holding 300 records: the whole
// "/watch" answer, and "/watch/custom" asking for ten channels. Reports time,
// answer bytes and heap allocations per answer.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.hpp"
#include "watch_fixture.hpp"

namespace {

using kv3::bench::kRecords;
constexpr const char* kCustomChannels = "BSP,AWA,AWS,TWA,TWS,TWD,HDG,Course,Leeway,Drift";

// changes_between: store one value before every answer, so each poll renders the records anew.
void run(benchmark::State& state, std::string_view path, const std::optional<std::string>& channels,
         std::size_t expected_channels, bool changes_between = false) {
  const kv3::bench::WatchFixture fixture("kv3-bench-watch");
  kv3::ExpeditionDataStore& store = *fixture.app->data_store();
  const kv3::ApiAnswer probe = fixture.app->route(path, channels);
  if (probe.status != 200 || probe.channels_sent != expected_channels) {
    state.SkipWithError("unexpected answer: wrong status or channel count");
    return;
  }
  std::size_t bytes = 0;
  const std::uint64_t allocs_before = kv3::bench::allocation_count();
  double value = 0.0;
  std::optional<std::size_t> sent;
  for (auto _ : state) {
    if (changes_between) store.update_channel("BSP", value += 0.1, 1);
    const kv3::ApiAnswer answer = fixture.app->route(path, channels);
    bytes += answer.size();
    sent = answer.channels_sent;
    benchmark::DoNotOptimize(answer.body.data());
  }
  // A run long enough for the records to go stale would time smaller answers.
  if (sent != expected_channels) {
    state.SkipWithError("the records went stale during the run");
    return;
  }
  const double answers = static_cast<double>(state.iterations());
  const double allocs = static_cast<double>(kv3::bench::allocation_count() - allocs_before);
  state.counters["answer_bytes"] = static_cast<double>(bytes) / answers;
  state.counters["allocs_per_answer"] = allocs / answers;
  state.counters["channels"] = static_cast<double>(expected_channels);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_WatchAll(benchmark::State& state) { run(state, "/watch", std::nullopt, kRecords); }
BENCHMARK(BM_WatchAll)->Unit(benchmark::kMicrosecond);

// The first poll after a change renders the records; the polls after it share that.
void BM_WatchAllAfterAChange(benchmark::State& state) { run(state, "/watch", std::nullopt, kRecords, true); }
BENCHMARK(BM_WatchAllAfterAChange)->Unit(benchmark::kMicrosecond);

void BM_WatchCustom10(benchmark::State& state) { run(state, "/watch/custom", kCustomChannels, 10); }
BENCHMARK(BM_WatchCustom10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
