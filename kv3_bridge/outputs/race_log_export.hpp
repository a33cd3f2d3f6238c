// A race log as a table: every sentence of a day file replayed in time order
// through a store of its own, as the bridge read it then (each "settings"
// event taking effect at its time, the settings before the first one the
// defaults), and of the channels asked for one row a second: the local time
// of the second and the last value each channel got in it, empty where it
// got none. The rows run from the log's first second holding a sentence to
// its last, or over the window asked for, within those. The database is
// opened read-only: a log the recorder is still writing can be read.
//
//   CSV   a header row "time,BSP,TWS", then rows "2027-01-02T14:03:07+01:00,6.5,,12.3"
//   JSON  [ one object a line {"time":"2027-01-02T14:03:07+01:00","BSP":6.5,"TWS":null} ]
//
// Numbers are written in their shortest form that reads back as the same
// double (a NaN or infinity the feed sent as nan, inf, -inf in CSV, null in
// JSON); the sail records (Sail, SailMark, SailNext) are texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3_bridge/config.hpp"

namespace kv3::race_log {

// As many as /history takes: more columns than a watch face shows are a
// mistake, and the rows stay lines a spreadsheet reads.
inline constexpr std::size_t kMaxExportChannels = 32;

enum class ExportFormat { csv, json };

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  bool operator==(const TimeOfDay&) const = default;
};
// "HH:MM" or "H:MM" from 00:00 to 23:59; absent for anything else.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// The names of a --channels list: trimmed, each once in the order given,
// the empty ones (a trailing comma) left out.
std::vector<std::string> parse_channel_list(std::string_view list);

struct ExportRequest {
  // A relative path that is not there from the working folder is looked up in
  // the data folder, so logs/2027-01-02.sqlite names the day file from anywhere.
  std::filesystem::path file;
  std::vector<std::string> channels;  // at most kMaxExportChannels, each once
  // On the local day of the log's first sentence: from the minute `from`
  // begins up to the one `to` begins, that one not included.
  std::optional<TimeOfDay> from;
  std::optional<TimeOfDay> to;
  ExportFormat format = ExportFormat::csv;
  // The catalogue the channels are named through; seeded from the installed
  // default when missing, as the bridge's is.
  std::filesystem::path catalogue = get_channels_path();
};

enum class ExportStatus {
  written,
  bad_request,    // a channel no one knows, a file that is no race log...: nothing written
  output_failed,  // `write` refused: the table stops there
};
struct ExportResult {
  ExportStatus status = ExportStatus::written;
  std::vector<std::string> problems;  // one sentence each, for bad_request
};

// Receives the table in pieces; false when the output is gone.
using ExportWrite = std::function<bool(std::string_view text)>;
// Receives the remarks that do not stop the export, one sentence each.
using ExportNote = std::function<void(std::string_view text)>;

// Checks the request and the log before writing anything; a log that turns
// out unreadable part way ends the table where it is (bad_request).
ExportResult export_race_log(const ExportRequest& request, const ExportWrite& write, const ExportNote& note);

}  // namespace kv3::race_log
