#include "kv3_bridge/http/api.hpp"

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/log_line.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kv3 {

using nlohmann::ordered_json;

namespace {

// The record-heavy answers are written straight into one string: a tree of
// ordered_json members costs a linear key lookup per member and a heap node
// per value, which made a 300-record answer take milliseconds.
void append_json_string(std::string& out, std::string_view s) {
  std::string clean;
  if (!is_valid_utf8(s)) {  // never expected: texts arrive as UTF-8
    append_valid_utf8(clean, s);
    s = clean;
  }
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double; integral values keep a
// ".0"; what JSON cannot hold (NaN, infinities) is null.
void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_member_name(std::string& out, std::string_view name) {
  append_json_string(out, name);
  out += ':';
}

void append_channel(std::string& out, const ChannelData& rec) {
  out += "{\"name\":";
  append_json_string(out, rec.name);
  out += ",\"value\":";
  append_json_number(out, rec.value);
  out += ",\"display_value\":";
  append_json_string(out, rec.display_value);
  out += ",\"last_update\":";
  append_json_number(out, rec.last_update);
  out += ",\"color\":";
  append_json_string(out, rec.color);
  out += ",\"display_name\":";
  append_json_string(out, rec.display_name);
  out += '}';
}

void append_watch_entry(std::string& out, const ChannelData& rec) {
  out += "{\"value\":";
  append_json_string(out, rec.display_value);
  out += ",\"color\":";
  append_json_string(out, rec.color);
  out += ",\"display_name\":";
  append_json_string(out, rec.display_name);
  out += '}';
}

// {"connected":..,["boat_id":..,]"timestamp":..,"channels":{ -- the caller adds the members and "}}".
void open_watch_answer(std::string& out, const StoreStatus& status, bool with_boat_id, std::size_t records) {
  out.reserve(96 + records * 80);
  out += "{\"connected\":";
  out += status.connected ? "true" : "false";
  if (with_boat_id) {
    out += ",\"boat_id\":";
    if (status.boat_id) append_json_string(out, *status.boat_id);
    else out += "null";
  }
  out += ",\"timestamp\":";
  append_json_number(out, wall_clock_now());
  out += ",\"channels\":{";
}

ordered_json optional_json(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ApiAnswer json_answer(int status, const ordered_json& body) {
  ApiAnswer answer;
  answer.status = status;
  answer.body = json_text(body);
  return answer;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" a byte, and for a query component (form decoding) "+" a space; a
// broken escape stays as it is.
enum class Plus { stays, is_space };
std::string percent_decode(std::string_view s, Plus plus = Plus::stays) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus == Plus::is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) { return percent_decode(s, Plus::is_space); }

// The routes that answer JSON, which other origins may read when allowed.
bool is_json_route(std::string_view path) {
  constexpr std::string_view kChannelPrefix = "/channel/";
  if (path.starts_with(kChannelPrefix))
    return path.size() > kChannelPrefix.size() && path.find('/', kChannelPrefix.size()) == std::string_view::npos;
  return path == "/" || path == "/status" || path == "/channels" || path == "/watch" || path == "/watch/custom" ||
         path == "/history";
}

// A preflight's answer is cached by the browser this long (Chromium keeps at most 2 h).
constexpr int kPreflightMaxAgeSeconds = 600;
// The request fields a dashboard's fetch may add; none of them can change
// what the API does, which has nothing to write.
constexpr std::string_view kAllowedRequestHeaders =
    "Accept, Accept-Language, Cache-Control, Content-Language, If-Modified-Since, If-None-Match, Pragma";
// The page and its files may load only from the bridge itself: no inline
// script, no other site, so a channel name can never become a script.
constexpr std::string_view kViewHeaders =
    "Content-Security-Policy: default-src 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-cache\r\n";
// The chart library and the icon change only with an installation: a phone
// keeps them for a day instead of fetching 131 KB at every visit.
constexpr std::string_view kLibraryHeaders =
    "Content-Security-Policy: default-src 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: max-age=86400\r\n";

std::string_view view_headers(ViewSource source) {
  return source == ViewSource::page ? kViewHeaders : kLibraryHeaders;
}

std::string_view not_installed(ViewSource source) {
  switch (source) {
    case ViewSource::chart_library:
      return "The trend chart is not installed: no dygraph.min.js (Debian's libjs-dygraphs)";
    case ViewSource::icon:
      return "The program's icon is not installed";
    case ViewSource::page:
      break;
  }
  return "The watch view is not installed";
}

// The file's bytes when it is there and within the bound.
std::optional<std::string> read_bounded(const std::filesystem::path& at, std::size_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(at, ec);
  if (ec || size > max_bytes) return std::nullopt;
  auto bytes = read_file(at);
  if (!bytes || bytes->size() > max_bytes) return std::nullopt;  // it may have grown since
  return bytes;
}

// "{"BSP":{...},...}": the whole /channels answer.
void render_channels_body(std::string& out, const std::vector<ChannelData>& records) {
  out.reserve(2 + records.size() * 160);
  out += '{';
  for (const ChannelData& rec : records) {
    if (out.size() > 1) out += ',';
    append_member_name(out, rec.name);
    append_channel(out, rec);
  }
  out += '}';
}

// ""BSP":{...},...": the members of /watch's "channels", without the braces.
void render_watch_members(std::string& out, const std::vector<ChannelData>& records) {
  out.reserve(records.size() * 80);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    append_member_name(out, records[i].name);
    append_watch_entry(out, records[i]);
  }
}

// The names of a ?channels= list: trimmed, each once, in the order given.
std::vector<std::string_view> channel_names(std::string_view list) {
  std::vector<std::string_view> wanted;
  std::unordered_set<std::string_view> asked;
  for (std::string_view rest = list;;) {
    const auto comma = rest.find(',');
    if (const std::string_view name = trim(rest.substr(0, comma)); asked.insert(name).second) wanted.push_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return wanted;
}

// A sample as the shortest text that reads back as the same float32: the
// store keeps no more digits than that.
void append_sample(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// {"end":..,"step":1,"channels":{"A":[..],..},"angles":[..],"history_seconds":..}
void render_history(std::string& out, std::int64_t end, const std::vector<ChannelSeries>& series,
                    std::size_t history_seconds) {
  std::size_t samples = 0;
  for (const ChannelSeries& s : series) samples += s.samples.size();
  out.reserve(96 + samples * 5);
  out += "{\"end\":";
  out += std::to_string(end);
  out += ",\"step\":1,\"channels\":{";
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i > 0) out += ',';
    append_member_name(out, series[i].name);
    out += '[';
    for (std::size_t j = 0; j < series[i].samples.size(); ++j) {
      if (j > 0) out += ',';
      append_sample(out, series[i].samples[j]);
    }
    out += ']';
  }
  out += "},\"angles\":[";
  bool first = true;
  for (const ChannelSeries& s : series) {
    if (!s.angle) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, s.name);
  }
  // Each channel's unit, as its tile shows it; null where none is known.
  out += "],\"units\":{";
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (i > 0) out += ',';
    append_member_name(out, series[i].name);
    if (series[i].unit.empty()) out += "null";
    else append_json_string(out, series[i].unit);
  }
  out += "},\"history_seconds\":";
  out += std::to_string(history_seconds);
  out += '}';
}

// The most render_history writes for these series: each sample at its longest,
// each name escaped at its longest (up to six bytes a byte) where it appears,
// with room for a unit beside it.
std::size_t history_text_bound(const std::vector<ChannelSeries>& series) {
  constexpr std::size_t kFixedBytes = 256;  // the members around the series
  constexpr std::size_t kNameUses = 4;
  constexpr std::size_t kPerNameBytes = 64;
  std::size_t bytes = kFixedBytes;
  for (const ChannelSeries& s : series)
    bytes += kNameUses * (6 * s.name.size() + 4) + kPerNameBytes +
             s.samples.size() * ApiApp::kMaxHistorySampleTextBytes;
  return bytes;
}

// A record's members besides its texts: names, quotes, its value and time.
constexpr std::size_t kRecordNumbersBytes = 128;

// A poll refused while renderings past their bound are being sent: asked again in a second.
ApiAnswer busy_answer(const std::string& error) {
  ApiAnswer busy = json_answer(503, ordered_json{{"error", error}});
  busy.extra_headers = "Retry-After: 1\r\n";
  return busy;
}

// A poll whose records' rendering would pass ApiApp::kMaxRecordsRenderingBytes.
ApiAnswer records_busy() {
  return busy_answer("Too many records are being sent: their answers take more than " +
                     std::to_string(ApiApp::kMaxRecordsRenderingBytes >> 20) + " MB at once. Try again in a second");
}

// What a bad query said, short enough for an error text.
std::string quoted_input(std::string_view text) {
  constexpr std::size_t kShown = 24;
  std::string out = "'";
  out += text.substr(0, kShown);
  if (text.size() > kShown) out += "...";
  out += "'";
  return out;
}

}  // namespace

std::filesystem::path ViewFiles::installed_chart_library_dir() { return std::filesystem::path(KV3_DYGRAPHS_DIR); }

ViewFiles::ViewFiles(std::filesystem::path chart_library_dir) : _chart_library_dir(std::move(chart_library_dir)) {}

const ViewFile* ViewFiles::find(std::string_view path) const {
  std::size_t index = kFiles.size();
  for (std::size_t i = 0; i < kFiles.size(); ++i)
    if (kFiles[i].path == path) index = i;
  if (index == kFiles.size()) return nullptr;
  std::call_once(_once, [this] {
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
      const Entry& entry = kFiles[i];
      ViewFile& file = _files[i];
      file.content_type = entry.content_type;
      file.source = entry.source;
      const std::string name(entry.file);
      std::vector<std::filesystem::path> places;
      if (entry.source == ViewSource::icon) {
        places.push_back(get_resource_path("assets/" + name));
      } else {
        places.push_back(get_resource_path("view/" + name));
        if (entry.source == ViewSource::chart_library && !_chart_library_dir.empty())
          places.push_back(_chart_library_dir / name);
      }
      for (const auto& at : places) {
        if (auto bytes = read_bounded(at, entry.max_bytes)) {
          auto content = std::make_shared<Rendering>();
          content->text = std::move(*bytes);
          file.content = std::move(content);
          file.found = true;
          break;
        }
      }
    }
  });
  return &_files[index];
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == key)
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

ordered_json status_json(const StoreStatus& s) {
  return ordered_json{{"boat_id", s.boat_id ? ordered_json(*s.boat_id) : ordered_json(nullptr)},
                      {"channel_count", s.channel_count},
                      {"last_packet_time", optional_json(s.last_packet_time)},
                      {"seconds_since_update", optional_json(s.seconds_since_update)},
                      {"connected", s.connected}};
}

std::string json_text(const ordered_json& value) {
  // nlohmann writes NaN and infinities as null already.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ApiApp::ApiApp(std::shared_ptr<ExpeditionDataStore> data_store, std::optional<ApiGui> gui, OnRequest on_request,
               std::filesystem::path chart_library_dir)
    : _data_store(std::move(data_store)),
      _gui(std::move(gui)),
      _on_request(std::move(on_request)),
      _view(std::move(chart_library_dir)) {}

std::shared_ptr<ApiApp> create_api_app(std::shared_ptr<ExpeditionDataStore> data_store, std::optional<ApiGui> gui,
                                       OnRequest on_request, std::filesystem::path chart_library_dir) {
  return std::make_shared<ApiApp>(std::move(data_store), std::move(gui), std::move(on_request),
                                  std::move(chart_library_dir));
}

const DeflatedPart& Rendering::deflated() const {
  std::lock_guard lock(_deflate_lock);
  if (!_deflate_done) {
    if (suffix.empty()) {
      _deflated = deflate_part(text);  // no copy of a history's MBs
    } else {
      std::string whole;
      whole.reserve(text.size() + suffix.size());
      whole.append(text).append(suffix);
      _deflated = deflate_part(whole);
    }
    _deflate_done = true;
  }
  return _deflated;
}

std::shared_ptr<const Rendering> ApiApp::_rendered(Rendered& cache, Records which, Render render,
                                                   std::string_view suffix, std::size_t& records) const {
  std::lock_guard lock(_render_lock);
  std::vector<ChannelData>& copy = cache.copy;
  const auto stamp = cache.stamp;
  const auto generation = cache.generation;
  const bool changed = which == Records::live ? _data_store->get_live_channels_if_changed(cache.stamp, copy)
                                              : _data_store->get_all_channels_if_changed(cache.generation, copy);
  // Refused: the cache stays as before the look, so the next poll renders again.
  const auto refused = [&] {
    cache.stamp = stamp;
    cache.generation = generation;
    return nullptr;
  };
  if (changed) {
    const std::size_t last_size = cache.rendering ? cache.rendering->text.size() : 0;
    // The records changed: the old rendering no longer says what is live. Its
    // charge goes back now, or once the last client reading it has it.
    cache.rendering.reset();
    // The most the text can take, each byte of a text escaped as \u00XX:
    // refused before any of it is made.
    std::size_t most = suffix.size();
    for (const ChannelData& rec : copy)
      most += kRecordNumbersBytes + 6 * (rec.name.size() + rec.display_name.size() + rec.display_value.size() +
                                         rec.color.size());
    if (_records_bytes->load() + 2 * most > kMaxRecordsRenderingBytes) return refused();
    auto rendering = std::make_unique<Rendering>();
    rendering->text.reserve(last_size);
    render(rendering->text, copy);  // outside the store's lock: it holds only for the copy
    rendering->suffix = suffix;
    // The text, and its compressed form once a poll asks for it.
    const std::size_t charge = 2 * (rendering->text.capacity() + suffix.size());
    if (_records_bytes->load() + charge > kMaxRecordsRenderingBytes) return refused();  // grew past the estimate
    *_records_bytes += charge;
    cache.rendering = std::shared_ptr<const Rendering>(rendering.release(),
                                                       [bytes = _records_bytes, charge](const Rendering* r) {
                                                         delete r;
                                                         *bytes -= charge;
                                                       });
    cache.records = copy.size();
  }
  records = cache.records;
  return cache.rendering;
}

ApiAnswer ApiApp::_history(const std::optional<std::string>& channels_param,
                           const std::optional<std::string>& seconds_param) const {
  const ExpeditionDataStore& store = *_data_store;
  const auto history_seconds = static_cast<std::size_t>(store.history_minutes()) * 60;
  if (history_seconds == 0) return json_answer(404, ordered_json{{"error", "History is off: history_minutes is 0"}});
  if (!channels_param || channels_param->empty())
    return json_answer(400, ordered_json{{"error", "No channels specified. Use ?channels=BSP,TWS&seconds=600"}});
  const std::vector<std::string_view> wanted = channel_names(*channels_param);
  // No channel's name holds a NUL, and with one two lists could read alike.
  for (const std::string_view name : wanted)
    if (name.find('\0') != std::string_view::npos)
      return json_answer(400, ordered_json{{"error", "A channel name cannot contain NUL (%00), as " +
                                                         quoted_input(name) + " does"}});
  if (wanted.size() > kMaxHistoryNames)
    return json_answer(400, ordered_json{{"error", "Too many channels: " + std::to_string(wanted.size()) +
                                                       " asked for, at most " + std::to_string(kMaxHistoryNames)}});
  std::size_t seconds = std::min(kDefaultHistorySeconds, history_seconds);
  if (seconds_param) {
    const std::string_view text = *seconds_param;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > history_seconds)
      return json_answer(400, ordered_json{{"error", "seconds must be a whole number from 1 to " +
                                                         std::to_string(history_seconds) + ", not " +
                                                         quoted_input(text)}});
    seconds = n;
  }

  std::shared_ptr<HistoryRendered> entry;
  {
    std::lock_guard lock(_history_lock);
    auto it = std::find_if(_history_renderings.begin(), _history_renderings.end(), [&](const auto& r) {
      return r->seconds == seconds && std::ranges::equal(r->names, wanted);
    });
    if (it == _history_renderings.end()) {
      if (_history_renderings.size() < kMaxHistoryRenderings) {
        it = _history_renderings.emplace(_history_renderings.end());
      } else {
        it = std::min_element(_history_renderings.begin(), _history_renderings.end(),
                              [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
      }
      // A new entry: one still rendering for its own pollers keeps itself alive.
      *it = std::make_shared<HistoryRendered>();
      (*it)->names.assign(wanted.begin(), wanted.end());
      (*it)->seconds = seconds;
    }
    (*it)->last_use = ++_history_uses;
    entry = *it;
  }
  std::lock_guard lock(entry->lock);
  // The last slot is the last whole second: the one under way may still change.
  // Read once the entry is ours, so a poll that waited takes the second it is
  // answered in; any other second than the rendering's, later or after the
  // clock stepped back, is rendered anew.
  const auto end = static_cast<std::int64_t>(std::floor(store.now()));
  if (!entry->rendering || entry->end != end) {
    entry->rendering.reset();  // its charge goes back once no answer holds it
    const std::vector<ChannelSeries> series = store.get_history(wanted, end, seconds);
    const std::size_t bound = history_text_bound(series);
    // The text and, once a poll asks for it compressed, its deflated form.
    if (!_charge_history(2 * bound, *entry)) {
      return busy_answer("Too much history is being sent: at most " + std::to_string(kMaxHistoryRenderingBytes >> 20) +
                         " MB at once. Try again in a second, or ask for fewer channels or seconds");
    }
    // Given back here unless a rendering takes it over.
    struct Charged {
      std::atomic<std::size_t>& bytes;
      std::size_t charge;
      ~Charged() { bytes -= charge; }
    } charged{*_history_bytes, 2 * bound};
    auto rendering = std::make_unique<Rendering>();
    std::string& text = rendering->text;
    text.reserve(bound);  // never grown: the charge holds
    render_history(text, end, series, history_seconds);
    // Most samples are a few digits: the charge follows the text's real size.
    if (text.capacity() > text.size() + text.size() / 4) text.shrink_to_fit();
    const std::size_t charge = 2 * text.capacity();
    if (charge <= charged.charge) {
      charged.charge -= charge;
    } else {  // never expected: the bound was short
      *_history_bytes += charge - charged.charge;
      charged.charge = 0;
    }
    // Taken over by the rendering, given back when the last answer holding it is gone.
    entry->rendering = std::shared_ptr<const Rendering>(rendering.release(),
                                                        [bytes = _history_bytes, charge](const Rendering* r) {
                                                          delete r;
                                                          *bytes -= charge;
                                                        });
    entry->end = end;
  }
  ApiAnswer answer;
  answer.shared = entry->rendering;
  return answer;
}

bool ApiApp::_charge_history(std::size_t bytes, const HistoryRendered& keep) const {
  std::lock_guard lock(_history_lock);
  if (_history_bytes->load() + bytes > kMaxHistoryRenderingBytes) {
    std::vector<HistoryRendered*> kept;
    for (const auto& r : _history_renderings)
      if (r.get() != &keep) kept.push_back(r.get());
    std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->last_use < b->last_use; });
    for (HistoryRendered* r : kept) {
      if (_history_bytes->load() + bytes <= kMaxHistoryRenderingBytes) break;
      // One being rendered or handed out is left alone: its lock is held.
      std::unique_lock other(r->lock, std::try_to_lock);
      if (other) r->rendering.reset();
    }
    if (_history_bytes->load() + bytes > kMaxHistoryRenderingBytes) return false;
  }
  *_history_bytes += bytes;
  return true;
}

ApiAnswer ApiApp::route(std::string_view path, const std::optional<std::string>& channels_param,
                        const std::optional<std::string>& seconds_param) const {
  const ExpeditionDataStore& store = *_data_store;
  if (path == "/history") return _history(channels_param, seconds_param);
  if (path == "/") {
    return json_answer(200, ordered_json{{"name", "Kestrova3 Bridge"},
                                         {"version", "1.0.0"},
                                         {"endpoints",
                                          {{"/", "This information"},
                                           {"/status", "Connection status"},
                                           {"/channels", "All channel data"},
                                           {"/channel/<name>", "Specific channel data"},
                                           {"/watch", "Optimized data for Apple Watch"}}}});
  }
  if (path == "/status") return json_answer(200, status_json(store.get_status()));
  if (const ViewFile* file = _view.find(path)) {
    if (!file->found) return json_answer(500, ordered_json{{"error", not_installed(file->source)}});
    ApiAnswer answer;
    answer.content_type = file->content_type;
    answer.extra_headers = view_headers(file->source);
    answer.shared = file->content;
    return answer;
  }
  if (path == "/channels") {
    std::size_t records = 0;
    ApiAnswer answer;
    answer.shared = _rendered(_channels_body, Records::all, render_channels_body, "", records);
    if (!answer.shared) return records_busy();
    return answer;
  }
  constexpr std::string_view kChannelPrefix = "/channel/";
  if (path.starts_with(kChannelPrefix) && path.size() > kChannelPrefix.size() &&
      path.find('/', kChannelPrefix.size()) == std::string_view::npos) {
    const std::string_view name = path.substr(kChannelPrefix.size());
    if (const auto rec = store.get_channel(name)) {
      ApiAnswer answer;
      append_channel(answer.body, *rec);
      return answer;
    }
    return json_answer(404, ordered_json{{"error", "Channel '" + std::string(name) + "' not found"}});
  }
  if (path == "/watch") {
    std::size_t records = 0;
    constexpr std::string_view kClose = "}}";
    const std::shared_ptr<const Rendering> members =
        _rendered(_watch_members, Records::live, render_watch_members, kClose, records);
    if (!members) return records_busy();
    const StoreStatus status = store.get_status();
    ApiAnswer answer;
    open_watch_answer(answer.body, status, true, 0);
    answer.shared = members;
    answer.tail = kClose;
    answer.channels_sent = records;
    return answer;
  }
  if (path == "/watch/custom") {
    if (!channels_param || channels_param->empty())
      return json_answer(400, ordered_json{{"error", "No channels specified. Use ?channels=BSP,TWS,TWA"}});
    // Looked up by name, so the cost follows the request, not the store.
    const std::vector<std::string_view> wanted = channel_names(*channels_param);
    const auto records = store.get_live_channels(wanted);
    const StoreStatus status = store.get_status();
    ApiAnswer answer;
    open_watch_answer(answer.body, status, false, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) answer.body += ',';
      append_member_name(answer.body, records[i].name);
      append_watch_entry(answer.body, records[i]);
    }
    answer.body += "}}";
    answer.channels_sent = records.size();
    return answer;
  }
  return json_answer(404, ordered_json{{"error", "Not found"}});
}

std::string ApiAnswer::text() const {
  const auto parts = pieces();
  std::string out;
  out.reserve(parts[0].size() + parts[1].size() + parts[2].size());
  for (const std::string_view part : parts) out += part;
  return out;
}

void ApiApp::after_request(std::string_view client_ip, std::string_view method, std::string_view path, int status,
                           std::string_view content_type, const std::array<std::string_view, 3>& body,
                           std::optional<std::size_t> channels_sent, std::size_t wire_bytes, bool compressed) const {
  const bool head = method == "HEAD";
  std::optional<std::string> event;
  if (_gui && _gui->stats) {
    const double now = _data_store->now();
    std::lock_guard lock(_gui->stats->lock);
    event = _gui->stats->clients.record(client_ip, method, path, now, wire_bytes, compressed, channels_sent);
  }
  if (_on_request) {
    std::string line;
    line.reserve(client_ip.size() + method.size() + path.size() + 12);
    line.append(client_ip).append(" ").append(method).append(" ");
    // The path arrives percent-decoded: a %0A in it must not break the request's one line in two.
    append_escaped(line, path, LineFeeds::escape);
    line.append(" -> ");
    line += std::to_string(status);
    _on_request(line);
    if (!head && status == 200 && path == "/history") {
      // Thousands of samples a second per phone would bury every other line.
      std::size_t bytes = 0;
      for (const std::string_view part : body) bytes += part.size();
      _on_request("  (" + std::to_string(bytes) + " bytes of history samples, not shown)");
    } else if (!head && content_type.find("application/json") != std::string_view::npos) {
      std::string text;
      text.reserve(2 + body[0].size() + body[1].size() + body[2].size());
      text = "  ";
      for (const std::string_view part : body) text += part;
      _on_request(text);
    }
    if (event) _on_request(*event);
  }
  if (_gui && _gui->_update_stats) _gui->_update_stats();
}

std::optional<double> ApiApp::sweep_clients() const {
  if (!_gui || !_gui->stats) return std::nullopt;
  const double now = _data_store->now();
  std::vector<std::string> lines;
  std::optional<double> next;
  {
    std::lock_guard lock(_gui->stats->lock);
    lines = _gui->stats->clients.sweep(now);
    next = _gui->stats->clients.next_sweep();
  }
  if (_on_request)
    for (const std::string& line : lines) _on_request(line);
  if (!next) return std::nullopt;
  return std::max(0.0, *next - now);
}

void ApiApp::set_allow_origin(std::string origin) {
  std::lock_guard lock(_origin_lock);
  _allow_origin = std::move(origin);
}

std::string ApiApp::allow_origin() const {
  std::lock_guard lock(_origin_lock);
  return _allow_origin;
}

void ApiApp::_cross_origin(std::string_view request_origin, bool preflight, ApiAnswer& answer) const {
  const std::string allowed = allow_origin();
  if (allowed.empty()) return;
  const bool any = allowed == "*";
  if (!any && request_origin != allowed) return;
  answer.extra_headers += "Access-Control-Allow-Origin: " + allowed + "\r\n";
  if (preflight) {
    answer.extra_headers += "Access-Control-Allow-Methods: GET, HEAD\r\n";
    answer.extra_headers += "Access-Control-Allow-Headers: " + std::string(kAllowedRequestHeaders) + "\r\n";
    answer.extra_headers += "Access-Control-Max-Age: " + std::to_string(kPreflightMaxAgeSeconds) + "\r\n";
  }
}

ApiAnswer ApiApp::_preflight(const std::string& path, std::string_view request_origin, bool json_route) const {
  // Only the JSON routes are for other origins; the page is not.
  if (!json_route && !_view.find(path)) return json_answer(404, ordered_json{{"error", "Not found"}});
  ApiAnswer answer;
  answer.status = 204;
  answer.extra_headers = "Allow: GET, HEAD, OPTIONS\r\n";
  if (json_route) _cross_origin(request_origin, true, answer);
  return answer;
}

void ApiApp::answer(const http::Request& request, std::string_view client_ip, http::Response& response) const {
  const std::string_view target = request.target;
  const std::string path = percent_decode(target.substr(0, target.find('?')));
  const bool json_route = is_json_route(path);
  const std::string allowed = allow_origin();
  // One origin allowed: the answer differs with the request's Origin, so caches must know.
  response.vary_origin = json_route && !allowed.empty() && allowed != "*";
  const bool preflight = request.method == "OPTIONS";
  auto answer = std::make_shared<ApiAnswer>(preflight ? _preflight(path, request.origin, json_route)
                                                      : route(path, query_value(target, "channels"),
                                                              query_value(target, "seconds")));
  if (!preflight && json_route) _cross_origin(request.origin, false, *answer);
  response.status = answer->status;
  response.content_type = answer->content_type;
  response.extra_headers = answer->extra_headers;
  response.body = answer->pieces();
  // A preflight's answer has no content to compress.
  response.vary_accept_encoding = !preflight;
  if (const ContentCoding coding =
          preflight ? ContentCoding::identity : choose_content_coding(request.accept_encoding, answer->size());
      coding != ContentCoding::identity) {
    if (answer->shared && answer->tail == answer->shared->suffix) {
      // Only the per-request head is framed here; the records go out as compressed once.
      const DeflatedPart& part = answer->shared->deflated();
      frame_part(coding, answer->body, part, answer->wire_prefix, answer->wire_suffix);
      response.body = {answer->wire_prefix, part.deflate, answer->wire_suffix};
    } else {
      answer->wire_prefix = compress(coding, answer->text());
      response.body = {answer->wire_prefix, {}, {}};
    }
    response.content_encoding = content_encoding_token(coding);
  }
  after_request(client_ip, request.method, path, answer->status, response.content_type, answer->pieces(),
                answer->channels_sent, response.body_size(), !response.content_encoding.empty());
  response.owner = std::move(answer);
}

void ApiApp::report_refused(std::string_view client_ip, std::string_view method, std::string_view target,
                            int status, std::string_view reason) const {
  if (!_on_request) return;
  std::string line(client_ip);
  if (!method.empty()) {
    line.append(" ").append(method).append(" ");
    append_escaped(line, target.substr(0, target.find('?')), LineFeeds::escape);
  }
  if (status != 0) line.append(" -> ").append(std::to_string(status));
  if (!line.empty()) line += status != 0 ? " (" : ": ";
  line += reason;
  if (status != 0) line += ")";
  _on_request(line);
}

struct HttpService::Impl {
  std::unique_ptr<http::Server> server;
  std::string host;
};

HttpService::HttpService(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
HttpService::~HttpService() { stop(); }
const std::string& HttpService::host() const { return _impl->host; }
int HttpService::port() const { return _impl->server->port(); }
void HttpService::stop() { _impl->server->stop(); }
void HttpService::retire() { _impl->server->retire(); }
bool HttpService::retired() const { return _impl->server->retired(); }
std::size_t HttpService::open_connections() const { return _impl->server->open_connections(); }
std::size_t HttpService::idle_connections() const { return _impl->server->idle_connections(); }
std::size_t HttpService::closing_connections() const { return _impl->server->closing_connections(); }

std::shared_ptr<HttpService> ApiApp::serve(const std::string& host, int port, std::string& error,
                                           const http::Limits& limits) const {
  http::ListenError failure;
  auto service = serve(host, port, failure, limits);
  if (!service) error = std::move(failure.reason);
  return service;
}

std::shared_ptr<HttpService> ApiApp::serve(const std::string& host, int port, http::ListenError& error,
                                           const http::Limits& limits) const {
  const auto handler = [this](const http::Request& request, std::string_view client_ip, http::Response& response) {
    answer(request, client_ip, response);
  };
  const auto refused = [this](std::string_view client_ip, std::string_view method, std::string_view target,
                              int status, std::string_view reason) {
    report_refused(client_ip, method, target, status, reason);
  };
  auto impl = std::make_unique<HttpService::Impl>();
  impl->host = host;
  impl->server = http::Server::start(host, port, handler, refused, limits, error);
  if (!impl->server) return nullptr;
  return std::make_shared<HttpService>(std::move(impl));
}

}  // namespace kv3
