// Compressing the whole /watch answer (300 records, about 20 KB) at each deflate
// level, as gzip and as zlib ("deflate"): time, compressed bytes and heap
// allocations per answer. Then the server's split: the records deflated once
// per change, and the stored head framed around them per request. zlib's
// check values alone show their share of the time. The allocations counted
// are operator new's: zlib's own state comes from malloc.
#include <benchmark/benchmark.h>

#include <string>

#include <zlib.h>

#include "alloc_counter.hpp"
#include "kv3_bridge/http/http_compress.hpp"
#include "watch_fixture.hpp"

namespace {

// The answer's pieces: the per-request head, then the records shared by every poll.
struct WatchPieces {
  std::string head, records;
};

WatchPieces watch_pieces() {
  const kv3::bench::WatchFixture fixture("kv3-bench-http-compress");
  const kv3::ApiAnswer answer = fixture.app->route("/watch", std::nullopt);
  const auto pieces = answer.pieces();
  return {std::string(pieces[0]), std::string(pieces[1]).append(pieces[2])};
}

const WatchPieces& pieces() {
  static const WatchPieces parts = watch_pieces();
  return parts;
}

const std::string& body() {
  static const std::string text = pieces().head + pieces().records;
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

// What a change of the records costs once, whatever the number of polls.
void BM_DeflatePart(benchmark::State& state) {
  const std::string& records = pieces().records;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    const kv3::DeflatedPart part = kv3::deflate_part(records);
    out_bytes = part.deflate.size();
    benchmark::DoNotOptimize(part.deflate.data());
  }
  state.counters["records_bytes"] = static_cast<double>(records.size());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_DeflatePart)->Unit(benchmark::kMicrosecond);

// What each poll costs on top: the stored head and the combined check value.
void BM_FramePart(benchmark::State& state) {
  const kv3::DeflatedPart part = kv3::deflate_part(pieces().records);
  const auto coding = static_cast<kv3::ContentCoding>(state.range(0));
  std::string prefix, suffix;
  for (auto _ : state) {
    kv3::frame_part(coding, pieces().head, part, prefix, suffix);
    benchmark::DoNotOptimize(prefix.data());
    benchmark::DoNotOptimize(suffix.data());
  }
  state.counters["head_bytes"] = static_cast<double>(pieces().head.size());
  state.SetLabel(std::string(kv3::content_encoding_token(coding)));
}
BENCHMARK(BM_FramePart)
    ->ArgName("coding")
    ->Arg(static_cast<int>(kv3::ContentCoding::gzip))
    ->Arg(static_cast<int>(kv3::ContentCoding::deflate));

const Bytef* bytes_of(const std::string& s) { return reinterpret_cast<const Bytef*>(s.data()); }

void BM_Crc32(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, bytes_of(text), text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMicrosecond);

void BM_Adler32(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) benchmark::DoNotOptimize(adler32_z(1, bytes_of(text), text.size()));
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
