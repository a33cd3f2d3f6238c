// expedition_sim's replay reader over any file: a text replay, or, when the
// bytes open with SQLite's header, a race log, read whole and through a
// --from/--to window. The reader is the simulator's own, compiled in here
// with its main renamed, so the target runs exactly what --replay runs.
#define main expedition_sim_main
#include "../../apps/expedition_sim.cpp"
#undef main

#include "fuzz_support.hpp"
#include "test_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)kv3::fuzz::data_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = kv3::fuzz::data_dir() / "replay.input";
  std::filesystem::remove(file.string() + "-wal");  // a race log's WAL is its own input's
  kv3::test::write_file(file, kv3::fuzz::as_text(data, size));
  kv3::Options options;
  options.replay_file = file.string();
  const bool race_log = kv3::fuzz::as_text(data, size).starts_with(kv3::kSqliteHeader);
  for (const bool window : {false, true}) {
    if (window && !race_log) break;
    if (window) {
      options.from_minute = 9 * 60;
      options.to_minute = 17 * 60 + 30;
    }
    try {
      const kv3::Replay replay = kv3::read_replay(options);
      // What is sent: in time order from the first, each line ended once.
      double last = 0;
      for (const kv3::ReplayLine& line : replay.lines) {
        if (!(line.offset_s >= 0) || (!race_log && line.offset_s < last) || !line.text.ends_with("\r\n"))
          __builtin_trap();
        last = line.offset_s;
      }
    } catch (const kv3::UsageError&) {
      // refused with its reason: what bad input gets
    }
  }
  return 0;
}
