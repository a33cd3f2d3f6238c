#include "kv3_bridge/outputs/race_log_export.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/outputs/race_log.hpp"
#include "kv3_bridge/outputs/race_log_format.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3::race_log {
namespace {

// The table goes out in pieces of about this size: few writes, and a day's
// table never held whole.
constexpr std::size_t kOutputChunkBytes = 64 * 1024;
// The recorder's settings are six short members; anything much longer is not
// its, and is never parsed.
constexpr std::size_t kMaxSettingsBytes = 4096;
// A day file holds one local day, 25 hours on the day summer time ends; twice
// that is room for a clock set wrong during the day, and far less than a
// table of a bogus span of years.
constexpr double kMaxSpanSeconds = 2 * 86400.0;
// The last second Windows' localtime_s takes (3000-12-31 23:59:59 UTC).
constexpr double kMaxLogTime = 32535215999.0;
// How long a read waits on the recorder's checkpoint of the same file.
constexpr int kBusyTimeoutMs = 5000;
// The longest shortest form of a double, "-2.2250738585072014e-308", with room.
constexpr std::size_t kNumberChars = 32;
// "2027-01-02T14:03:07+01:00" of any int year, with room.
constexpr std::size_t kTimeChars = 64;

// What makes a file no race log, or the request one that cannot be met.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// ---- the database, read-only ----

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, std::string context) : _db(db), _context(std::move(context)) {
    if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::string_view text) {
    if (sqlite3_bind_text(_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      fail();
  }
  // True for a row, false at the end.
  bool step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  bool is_null(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
  bool is_number(int column) const {
    const int type = sqlite3_column_type(_stmt, column);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  }
  double real(int column) const { return sqlite3_column_double(_stmt, column); }
  std::int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
  // Valid until the next step; NULL reads as empty.
  std::string_view text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column))};
  }

 private:
  [[noreturn]] void fail() const { throw BadRequest(_context + " (" + sqlite3_errmsg(_db) + ")"); }

  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
  std::string _context;
};

// The file as given, or a relative one from the data folder; why not, when neither is there.
std::filesystem::path find_log(const std::filesystem::path& given) {
  std::error_code ec;
  if (std::filesystem::exists(given, ec)) return given;
  if (given.is_relative()) {
    const std::filesystem::path in_data = get_config_dir() / given;
    if (std::filesystem::exists(in_data, ec)) return in_data;
    throw BadRequest("no race log " + path_text(given) + ", neither from the working folder nor in the data folder " +
                     path_text(get_config_dir()));
  }
  throw BadRequest("no race log " + path_text(given));
}

Database open_log(const std::filesystem::path& file, const std::string& name) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw BadRequest(name + " is a folder, not a race log");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_text(file).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK)
    throw BadRequest(name + " could not be opened (" + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + ")");
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // One read transaction: both passes see the same log while the recorder adds to it.
  Statement(db.get(), "BEGIN", name + " is not a race log").step();
  for (const char* sql : {"SELECT received, text FROM sentences LIMIT 0",
                          "SELECT time, kind, detail FROM events LIMIT 0", "SELECT key, value FROM meta LIMIT 0"})
    Statement(db.get(), sql, name + " is not a race log").step();
  return db;
}

// ---- times ----

// Days from 1970-01-01 to the date (the proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local ISO 8601 time with its offset from UTC, "2027-01-02T14:03:07+01:00".
void append_local_time(std::string& out, std::int64_t second) {
  std::tm tm{};
  if (!platform::local_time(static_cast<std::time_t>(second), tm))
    throw BadRequest("the time " + std::to_string(second) + " has no local time here");
  // The clock's reading less the moment: tm_gmtoff is not everywhere.
  const std::int64_t shown = days_from_civil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const std::int64_t offset = shown - second;
  const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  char text[kTimeChars];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                              static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  out.append(text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

std::string local_time_text(std::int64_t second) {
  std::string out;
  append_local_time(out, second);
  return out;
}

std::string time_of_day_text(const TimeOfDay& t) {
  char text[kTimeChars];
  std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
  return text;
}

// ---- the replay ----

// A settings event's detail as config.json's members; absent when it is none.
std::optional<Settings> settings_object(std::string_view detail) {
  if (detail.size() > kMaxSettingsBytes) return std::nullopt;
  Settings parsed = Settings::parse(detail, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

bool is_text_record(std::string_view name) {
  return name == sail_channel_name("A") || name == sail_channel_name("M") || name == sail_channel_name("N");
}

// A store of its own, on a clock that reads the time of the sentence being read.
class Replay {
 public:
  explicit Replay(const std::filesystem::path& catalogue_file)
      : _catalogue(std::make_shared<ChannelCatalogue>(catalogue_file)),
        _store(_catalogue, [this] { return _now; }),
        _session(_catalogue) {
    _catalogue->reload_channels();
  }

  const ExpeditionDataStore& store() const { return _store; }

  // Every sentence in time order; after the last one of each second,
  // second_done(second), and no further when it says false.
  void run(sqlite3* db, const std::string& name, const std::function<bool(std::int64_t)>& second_done) {
    apply(Settings::object());
    Statement sentences(db, "SELECT received, text FROM sentences ORDER BY received, rowid",
                        name + " could not be read");
    Statement settings(db, "SELECT time, detail FROM events WHERE kind = ?1 ORDER BY time, rowid",
                       name + " could not be read");
    settings.bind(1, kSettings);
    bool setting = settings.step();
    std::optional<std::int64_t> second;
    while (sentences.step()) {
      const double received = sentences.real(0);
      const auto this_second = static_cast<std::int64_t>(std::floor(received));
      if (second && this_second != *second && !second_done(*second)) return;
      second = this_second;
      for (; setting && settings.real(0) <= received; setting = settings.step())
        if (const auto detail = settings_object(settings.text(1))) apply(*detail);
      _now = received;
      parse_expedition_packet(sentences.text(1), _store, _session);
    }
    if (second) second_done(*second);
  }

 private:
  void apply(const Settings& detail) {
    AppSettings settings = settings_from_config(detail);
    settings.history_minutes = 0;  // the rows read the records, never their trend
    apply_store_settings(_store, settings);
  }

  std::shared_ptr<ChannelCatalogue> _catalogue;
  double _now = 0.0;
  ExpeditionDataStore _store;
  ExpeditionSession _session;
};

// ---- the table ----

void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_json_string(std::string& out, std::string_view text) {
  out += Settings(std::string(text)).dump(-1, ' ', false, Settings::error_handler_t::replace);
}

// Shortest text that reads back as the same double; JSON has no NaN or infinities.
void append_number(std::string& out, double value, ExportFormat format) {
  if (format == ExportFormat::json && !std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[kNumberChars];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
}

// The records of the names asked for that got a value in the second, in the
// order asked (null where none).
using RowRecords = std::vector<const std::pair<ChannelData, ShownValue>*>;
void row_records(RowRecords& out, const std::vector<std::pair<ChannelData, ShownValue>>& records,
                 const std::vector<std::string>& names, std::int64_t second) {
  out.assign(names.size(), nullptr);
  // get_shown_channels keeps the order asked and leaves out names without a record.
  std::size_t next = 0;
  for (std::size_t i = 0; i < names.size() && next < records.size(); ++i) {
    if (records[next].first.name != names[i]) continue;
    const auto& rec = records[next++];
    if (std::floor(rec.first.last_update) == static_cast<double>(second)) out[i] = &rec;
  }
}

// Each column's units over the rows, in the order they first came: more than
// one when a setting changed the column's unit while recording.
using ColumnUnits = std::vector<std::vector<std::string_view>>;

std::string column_header(const std::string& name, const std::vector<std::string_view>& units) {
  if (units.empty()) return name;
  std::string header = name + " [";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) header += " then ";
    header += units[i];
  }
  return header + "]";
}

class Table {
 public:
  Table(ExportFormat format, const std::vector<std::string>& names, const ColumnUnits& units,
        const ExportWrite& write)
      : _format(format), _names(names), _write(write) {
    for (const std::string& n : _names) _views.emplace_back(n);
    if (_format == ExportFormat::csv) {
      _out += "time";
      for (std::size_t i = 0; i < _names.size(); ++i) {
        _out += ',';
        append_csv_field(_out, column_header(_names[i], units[i]));
      }
      _out += '\n';
    } else {
      _out += "[\n";
      for (const std::string& n : _names) {
        std::string member = ",";
        append_json_string(member, n);
        member += ':';
        _members.push_back(std::move(member));
      }
    }
  }

  // The row of a second; the records are read from the store only when it got sentences.
  bool row(std::int64_t second, const ExpeditionDataStore* store) {
    if (store) _records = store->get_shown_channels(_views);
    else _records.clear();
    row_records(_row, _records, _names, second);
    if (_format == ExportFormat::json) {
      _out += _rows++ > 0 ? ",\n{\"time\":\"" : "{\"time\":\"";
      append_local_time(_out, second);
      _out += '"';
    } else {
      append_local_time(_out, second);
    }
    for (std::size_t i = 0; i < _names.size(); ++i) {
      const auto* rec = _row[i];
      // The number the tile showed, in its unit (the header's), not the feed's.
      if (_format == ExportFormat::json) {
        _out += _members[i];
        if (!rec) _out += "null";
        else if (is_text_record(rec->first.name)) append_json_string(_out, rec->first.display_value);
        else append_number(_out, rec->second.value, _format);
      } else {
        _out += ',';
        if (!rec) continue;
        if (is_text_record(rec->first.name)) append_csv_field(_out, rec->first.display_value);
        else append_number(_out, rec->second.value, _format);
      }
    }
    if (_format == ExportFormat::csv) _out += '\n';
    else _out += '}';
    return _out.size() < kOutputChunkBytes || flush();
  }

  bool finish() {
    if (_format == ExportFormat::json) _out += _rows > 0 ? "\n]\n" : "]\n";
    return flush();
  }

 private:
  bool flush() {
    const bool ok = _out.empty() || _write(_out);
    _out.clear();
    return ok;
  }

  ExportFormat _format;
  const std::vector<std::string>& _names;
  std::vector<std::string_view> _views;
  std::vector<std::string> _members;  // ,"BSP": of each name
  std::vector<std::pair<ChannelData, ShownValue>> _records;  // of the row being written
  RowRecords _row;                                         // points into _records
  const ExportWrite& _write;
  std::string _out;
  std::size_t _rows = 0;
};

// ---- the checks before the table ----

struct Span {
  std::int64_t count = 0;
  double first = 0.0;
  double last = 0.0;
};

Span sentence_span(sqlite3* db, const std::string& name) {
  Statement q(db,
              "SELECT count(*), min(received), max(received), "
              "total(typeof(received) NOT IN ('integer', 'real')) FROM sentences",
              name + " could not be read");
  q.step();
  Span span{q.integer(0), q.real(1), q.real(2)};
  if (span.count == 0) return span;
  if (q.real(3) > 0 || !std::isfinite(span.first) || !std::isfinite(span.last) || span.first < 0 ||
      span.last > kMaxLogTime)
    throw BadRequest(name + " is not a race log: a sentence's time is no Unix time from 1970 to 3000");
  if (span.last - span.first > kMaxSpanSeconds)
    throw BadRequest(name + " is not one day's race log: its sentences span " +
                     std::to_string(static_cast<std::int64_t>((span.last - span.first) / 3600)) + " hours");
  return span;
}

// Every settings event is read before the first row, so a broken one stops nothing half way.
void check_settings_events(sqlite3* db, const std::string& name) {
  Statement q(db, "SELECT time, detail FROM events WHERE kind = ?1 ORDER BY time, rowid", name + " could not be read");
  q.bind(1, kSettings);
  while (q.step()) {
    if (!q.is_number(0) || !std::isfinite(q.real(0)))
      throw BadRequest(name + " is not a race log: a settings event has no time");
    if (!settings_object(q.text(1)))
      throw BadRequest(name + " is not a race log: the settings event of " +
                       (q.real(0) >= 0 && q.real(0) <= kMaxLogTime
                            ? local_time_text(static_cast<std::int64_t>(std::floor(q.real(0))))
                            : std::string("time ") + std::to_string(q.real(0))) +
                       " is not a JSON object of settings");
  }
}

std::optional<std::string> meta_value(sqlite3* db, std::string_view key, const std::string& name) {
  Statement q(db, "SELECT value FROM meta WHERE key = ?1", name + " could not be read");
  q.bind(1, key);
  if (!q.step() || q.is_null(0)) return std::nullopt;
  return std::string(q.text(0));
}

// The names asked for that neither the catalogue gives nor the log's replay made.
std::vector<std::string> unknown_names(sqlite3* db, const ExportRequest& request, const std::string& name) {
  std::vector<std::string> unknown;
  {
    ChannelCatalogue catalogue(request.catalogue);
    catalogue.reload_channels();
    for (const std::string& n : request.channels)
      if (!catalogue.names_a_channel(n)) unknown.push_back(n);
  }
  if (unknown.empty()) return unknown;
  // The records the bridge made of this log: derived, learned and numbered names too.
  Replay replay(request.catalogue);
  replay.run(db, name, [](std::int64_t) { return true; });
  std::unordered_set<std::string> recorded;
  for (const ChannelData& rec : replay.store().get_all_channels()) recorded.insert(rec.name);
  std::erase_if(unknown, [&](const std::string& n) { return recorded.contains(n); });
  return unknown;
}

std::time_t window_bound(const char* option, const TimeOfDay& t, std::time_t day) {
  if (const auto at = platform::local_time_of_day(day, t.hour, t.minute)) return *at;
  const std::string date = local_time_text(day).substr(0, 10);
  throw BadRequest(std::string(option) + " " + time_of_day_text(t) + ": the local clock never reads it on " + date);
}

std::string clock_text(double t) {
  return local_time_text(static_cast<std::int64_t>(std::floor(t))).substr(11, 8);
}

ExportResult export_or_throw(const ExportRequest& request, const ExportWrite& write, const ExportNote& note) {
  if (request.channels.empty()) throw BadRequest("--channels names no channel");
  if (request.channels.size() > kMaxExportChannels)
    throw BadRequest("--channels names " + std::to_string(request.channels.size()) + " channels, at most " +
                     std::to_string(kMaxExportChannels));
  if (request.from && request.to &&
      request.from->hour * 60 + request.from->minute >= request.to->hour * 60 + request.to->minute)
    throw BadRequest("--from " + time_of_day_text(*request.from) + " is not before --to " +
                     time_of_day_text(*request.to));

  const std::filesystem::path file = find_log(request.file);
  const std::string name = path_text(file);
  const Database db = open_log(file, name);
  const Span span = sentence_span(db.get(), name);
  check_settings_events(db.get(), name);

  if (const auto recorded = meta_value(db.get(), kMetaCatalogueHash, name)) {
    // Read first: the catalogue's first reload seeds a missing file.
    ChannelCatalogue(request.catalogue).reload_channels();
    const std::string now = kv3::file_sha256(request.catalogue);  // "" when it cannot be read: a change too
    std::string lower(*recorded);
    std::ranges::transform(lower, lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (now != lower) note("the channel catalogue has changed since this log was recorded: names may differ");
  }

  if (const std::vector<std::string> unknown = unknown_names(db.get(), request, name); !unknown.empty()) {
    ExportResult result{ExportStatus::bad_request, {}};
    for (const std::string& n : unknown) result.problems.push_back("unknown channel \"" + n + "\" in --channels");
    return result;
  }

  // The rows: every second from the first to the last holding a sentence, within the window.
  std::int64_t first_row = 0;
  std::int64_t last_row = -1;
  if (span.count > 0) {
    first_row = static_cast<std::int64_t>(std::floor(span.first));
    last_row = static_cast<std::int64_t>(std::floor(span.last));
    const auto day = static_cast<std::time_t>(first_row);
    if (request.from) first_row = std::max<std::int64_t>(first_row, window_bound("--from", *request.from, day));
    if (request.to) last_row = std::min<std::int64_t>(last_row, window_bound("--to", *request.to, day) - 1);
    if (first_row > last_row)
      note("no sentence of " + name + " falls in the window: they run from " + clock_text(span.first) + " to " +
           clock_text(span.last));
  } else {
    note(name + " holds no sentences");
  }

  // A first pass for the header: each column's units over the rows.
  ColumnUnits units(request.channels.size());
  if (first_row <= last_row) {
    std::vector<std::string_view> views(request.channels.begin(), request.channels.end());
    std::vector<std::pair<ChannelData, ShownValue>> records;
    RowRecords row;  // points into records
    Replay replay(request.catalogue);
    replay.run(db.get(), name, [&](std::int64_t second) {
      if (second < first_row) return true;
      if (second > last_row) return false;
      records = replay.store().get_shown_channels(views);
      row_records(row, records, request.channels, second);
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (!row[i] || row[i]->second.unit.empty() || is_text_record(row[i]->first.name)) continue;
        if (std::ranges::find(units[i], row[i]->second.unit) == units[i].end()) units[i].push_back(row[i]->second.unit);
      }
      return second < last_row;
    });
  }

  Table table(request.format, request.channels, units, write);
  bool written = true;
  std::int64_t next_row = first_row;
  const auto rows_until = [&](std::int64_t end) {  // the seconds without sentences before `end`
    for (; written && next_row < end && next_row <= last_row; ++next_row) written = table.row(next_row, nullptr);
  };
  if (first_row <= last_row) {
    Replay replay(request.catalogue);
    replay.run(db.get(), name, [&](std::int64_t second) {
      if (second < first_row) return true;
      rows_until(second);
      if (written && second <= last_row) {
        written = table.row(second, &replay.store());
        next_row = second + 1;
      }
      return written && next_row <= last_row;
    });
    rows_until(last_row + 1);
  }
  if (!written || !table.finish()) return {ExportStatus::output_failed, {}};
  return {};
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
  const auto digits = [](std::string_view part) {
    return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view h = text.substr(0, colon);
  const std::string_view m = text.substr(colon + 1);
  if (!digits(h) || !digits(m)) return std::nullopt;
  const TimeOfDay t{static_cast<int>(*parse_int(h)), static_cast<int>(*parse_int(m))};
  if (t.hour > 23 || t.minute > 59) return std::nullopt;
  return t;
}

std::vector<std::string> parse_channel_list(std::string_view list) {
  std::vector<std::string> names;
  std::unordered_set<std::string_view> seen;
  for (std::string_view rest = list;;) {
    const auto comma = rest.find(',');
    const std::string_view n = trim(rest.substr(0, comma));
    if (!n.empty() && seen.insert(n).second) names.emplace_back(n);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

ExportResult export_race_log(const ExportRequest& request, const ExportWrite& write, const ExportNote& note) {
  try {
    return export_or_throw(request, write, note);
  } catch (const BadRequest& e) {
    return {ExportStatus::bad_request, {e.what()}};
  }
}


}  // namespace kv3::race_log
