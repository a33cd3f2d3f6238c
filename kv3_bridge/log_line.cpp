#include "kv3_bridge/log_line.hpp"

#include <cstdio>
#include <ctime>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {

std::string log_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto sub = micros % 1000000;
  if (sub < 0) {  // before the epoch: keep the fraction positive
    sub += 1000000;
    --secs;
  }
  std::tm tm{};
  platform::local_time(static_cast<std::time_t>(secs), tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(sub / 1000));
  return buf;
}

std::string log_line(std::string_view timestamp, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + message.size() + 3);
  line += '[';
  line += timestamp;
  line += "] ";
  line += message;
  return line;
}

}  // namespace kv3
