/*
 * Turns a time into the name of its local day's log file, and reduces the full settings to those
 * that change logged values.
 */
#include "kv3_bridge/outputs/race_log_format.hpp"

#include <cstdio>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3::race_log {

std::filesystem::path logs_dir() { return get_config_dir() / "logs"; }

std::string file_name(std::time_t t) {
  std::tm tm{};
  if (!platform::local_time(t, tm)) return "unknown-date.sqlite";
  char text[64];  // room for any int year: the compiler checks it
  // tm counts years from 1900 and months from 0, so 127, 0, 2 gives "2027-01-02.sqlite".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d.sqlite", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

Settings value_settings(const AppSettings& settings) {
  const Settings all = config_from_settings(settings);
  Settings out = Settings::object();
  // A new setting that changes values must be listed here, or exports cannot see it.
  for (const char* key : {"use_boatlengths", "boatlength_m", "convert_bearings", "use_manual_magvar", "manual_magvar",
                          "convert_depth_feet"})
    out[key] = all.at(key);
  return out;
}

}  // namespace kv3::race_log
