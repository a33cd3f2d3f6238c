// Console lines: "[HH:MM:SS.mmm] message" in local time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kv3 {

// Hours, minutes, seconds and milliseconds (cut, not rounded, from the
// microseconds) of the local time at `when`.
std::string log_timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
std::string log_line(std::string_view timestamp, std::string_view message);  // "[ts] message"

}  // namespace kv3
