// Local-time arithmetic on top of each platform's local_time and time_from_local.
#include "kv3_bridge/platform/platform.hpp"

namespace kv3::platform {

std::optional<std::time_t> local_time_of_day(std::time_t day, int hour, int minute) {
  std::tm date{};
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || !local_time(day, date)) return std::nullopt;
  // A time in the skipped or the repeated hour is read by the summer-time flag
  // given: both are tried, and a result counts only when the clock shows then
  // what was asked.
  std::optional<std::time_t> first;
  for (const int summer : {0, 1}) {
    std::tm wanted = date;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = 0;
    wanted.tm_isdst = summer;
    const std::optional<std::time_t> t = time_from_local(wanted);
    std::tm shown{};
    if (!t || !local_time(*t, shown)) continue;
    const bool same = shown.tm_year == date.tm_year && shown.tm_yday == date.tm_yday && shown.tm_hour == hour &&
                      shown.tm_min == minute && shown.tm_sec == 0;
    if (same && (!first || *t < *first)) first = t;
  }
  return first;
}

}  // namespace kv3::platform
