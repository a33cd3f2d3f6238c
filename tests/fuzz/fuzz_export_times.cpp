// The export's --from and --to over any text: a time of day from 00:00 to
// 23:59, or nothing; what it reads, written back as HH:MM, reads the same.
#include <cstdio>

#include "fuzz_support.hpp"
#include "kv3_bridge/outputs/race_log_export.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<kv3::race_log::TimeOfDay> time = kv3::race_log::parse_time_of_day(kv3::fuzz::as_text(data, size));
  if (!time) return 0;
  if (time->hour < 0 || time->hour > 23 || time->minute < 0 || time->minute > 59) __builtin_trap();
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", time->hour, time->minute);
  if (kv3::race_log::parse_time_of_day(text) != time) __builtin_trap();
  return 0;
}
