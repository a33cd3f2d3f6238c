// Compressing the whole /watch answer (300 records, about 20 KB) at each deflate
// level, as gzip and as zlib ("deflate"): time, compressed bytes and heap
// allocations per answer. The checksums alone show their share of the time.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.hpp"
#include "kv3_bridge/http_compress.hpp"
#include "watch_fixture.hpp"

namespace {

std::string watch_body() {
  const kv3::bench::WatchFixture fixture("kv3-bench-http-compress");
  return fixture.app->route("/watch", std::nullopt).body;
}

const std::string& body() {
  static const std::string text = watch_body();
  return text;
}

void BM_Compress(benchmark::State& state) {
  const auto coding = static_cast<kv3::ContentCoding>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const std::string& text = body();
  std::size_t out_bytes = 0;
  const std::uint64_t allocs_before = kv3::bench::allocation_count();
  for (auto _ : state) {
    const std::string out = kv3::compress(coding, text, level);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double answers = static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["allocs_per_answer"] =
      static_cast<double>(kv3::bench::allocation_count() - allocs_before) / answers;
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.SetLabel(kv3::content_encoding_token(coding) == "gzip" ? "gzip" : "deflate");
}
BENCHMARK(BM_Compress)
    ->ArgNames({"coding", "level"})
    ->ArgsProduct({{static_cast<int>(kv3::ContentCoding::gzip)}, benchmark::CreateDenseRange(1, 9, 1)})
    ->Args({static_cast<int>(kv3::ContentCoding::deflate), kv3::kCompressionLevel})
    ->Unit(benchmark::kMicrosecond);

// The cost that does not grow with the body (the state of about 256 KB that
// deflate clears), against the bytes a short body saves: the threshold's reason.
void BM_CompressPrefix(benchmark::State& state) {
  const std::string text = body().substr(0, static_cast<std::size_t>(state.range(0)));
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    const std::string out = kv3::compress(kv3::ContentCoding::gzip, text);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_CompressPrefix)->ArgName("bytes")->Arg(0)->Arg(256)->Arg(1024)->Arg(1460)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_Crc32(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) benchmark::DoNotOptimize(kv3::crc32(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);

void BM_Adler32(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) benchmark::DoNotOptimize(kv3::adler32(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_Adler32)->Unit(benchmark::kMicrosecond);

void BM_ChooseCoding(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state)
    benchmark::DoNotOptimize(kv3::choose_content_coding("gzip, deflate, br, zstd", text.size()));
}
BENCHMARK(BM_ChooseCoding);

}  // namespace

BENCHMARK_MAIN();
