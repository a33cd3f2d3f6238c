#include "kv3_bridge/expedition_channels.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/xml_file.hpp"

namespace kv3 {
namespace {

// The six catalogue tables, all guarded by g_lock.
std::mutex g_lock;
std::unordered_map<std::int64_t, std::string> EXPEDITION_CHANNELS;
std::unordered_map<std::int64_t, std::string_view> CHANNEL_COLORS;
std::unordered_set<std::int64_t> TIME_CHANNELS;
std::unordered_set<std::int64_t> METRES_CHANNELS;
std::unordered_set<std::int64_t> BEARING_CHANNELS;
std::unordered_map<std::int64_t, int> DEFAULT_PRECISION;
// User channel names that Expedition reported, laid over every reload: a
// reload while running must not turn a named record back into "User0" for
// good, since each name is asked for only once per Start. At most one entry
// per User channel.
std::unordered_map<std::int64_t, std::string> REPORTED_NAMES;
// Other channels whose name Expedition reported since the last reload (which
// forgets those names). With REPORTED_NAMES, at most MAX_LEARNED_CHANNEL_NAMES.
std::unordered_set<std::int64_t> LEARNED_NAMES;
// Both ends count: 203 - 172 + 1 = 32 User channels.
constexpr std::size_t kUserChannelCount = USER_CHANNEL_END - USER_CHANNEL_START + 1;
// set_channel_name subtracts one from the other in unsigned arithmetic; this keeps the result
// above zero instead of wrapping round.
static_assert(MAX_LEARNED_CHANNEL_NAMES > kUserChannelCount);

// _COLOR_MAP: the file's one-letter codes; "W" and anything else give no entry.
std::string_view color_for_code(std::string_view code) {
  if (iequals(code, "R")) return COLOR_RED;
  if (iequals(code, "G")) return COLOR_GREEN;
  if (iequals(code, "Y")) return COLOR_YELLOW;
  return {};
}

void clear_tables() {
  EXPEDITION_CHANNELS.clear();
  CHANNEL_COLORS.clear();
  TIME_CHANNELS.clear();
  METRES_CHANNELS.clear();
  BEARING_CHANNELS.clear();
  DEFAULT_PRECISION.clear();
}

void load_entries(const pugi::xml_document& doc) {
  for (const pugi::xml_node ch : doc.document_element().children("ch")) {
    const pugi::xml_attribute id_attr = ch.attribute("id");
    if (!id_attr) continue;
    const auto id = parse_int(id_attr.value());
    if (!id) continue;

    const pugi::xml_attribute name_attr = ch.attribute("name");
    std::string name = name_attr ? std::string(name_attr.value()) : "Channel " + std::to_string(*id);
    const pugi::xml_attribute colour_attr = ch.attribute("colour");
    if (const auto color = color_for_code(colour_attr ? colour_attr.value() : "W"); !color.empty())
      CHANNEL_COLORS[*id] = color;
    if (iequals(ch.attribute("time").value(), "T")) TIME_CHANNELS.insert(*id);
    if (iequals(ch.attribute("nm_m").value(), "m")) {
      METRES_CHANNELS.insert(*id);
      name += " m";
    }
    if (iequals(ch.attribute("bearing").value(), "B")) BEARING_CHANNELS.insert(*id);
    EXPEDITION_CHANNELS[*id] = std::move(name);
    const std::string_view precision = ch.attribute("precision").value();
    if (precision == "0" || precision == "1" || precision == "2") DEFAULT_PRECISION[*id] = precision[0] - '0';
  }
}

// The error_code form does not throw for a path that cannot be examined; such a path counts as
// missing.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::mutex& catalogue_lock() { return g_lock; }

void reload_channels() {
  std::lock_guard lock(g_lock);
  clear_tables();

  const auto user_file = get_channels_path();
  const auto default_file = get_resource_path("kv3_bridge/channels.xml");
  if (!file_exists(user_file)) {
    std::error_code ec;
    std::filesystem::create_directories(get_config_dir(), ec);
    if (!ec && file_exists(default_file)) copy_file_atomically(default_file, user_file);
  }
  const auto& chosen = file_exists(user_file) ? user_file : default_file;

  pugi::xml_document doc;
  std::string error;
  if (load_xml_file(chosen, doc, error)) load_entries(doc);  // a broken file leaves the catalogue empty
  LEARNED_NAMES.clear();
  for (const auto& [num, name] : REPORTED_NAMES) EXPEDITION_CHANNELS[num] = name;
}

void forget_reported_channel_names() {
  std::lock_guard lock(g_lock);
  REPORTED_NAMES.clear();
}

bool reset_channels_to_defaults() {
  std::error_code ec;
  std::filesystem::create_directories(get_config_dir(), ec);
  if (ec) return false;
  const auto default_file = get_resource_path("kv3_bridge/channels.xml");
  if (!file_exists(default_file)) return false;
  return copy_file_atomically(default_file, get_channels_path());
}

std::string get_channel_name(std::string_view channel_id) {
  const auto num = parse_int(channel_id);
  if (!num) return std::string(channel_id);
  std::lock_guard lock(g_lock);
  const auto it = EXPEDITION_CHANNELS.find(*num);
  return it != EXPEDITION_CHANNELS.end() ? it->second : std::string(channel_id);
}

bool set_channel_name(std::int64_t channel_num, std::string name) {
  if (name.size() > MAX_CHANNEL_NAME_BYTES) return false;
  std::lock_guard lock(g_lock);
  if (is_user_channel(channel_num)) {
    REPORTED_NAMES[channel_num] = name;
  } else if (!LEARNED_NAMES.contains(channel_num)) {
    if (LEARNED_NAMES.size() >= MAX_LEARNED_CHANNEL_NAMES - kUserChannelCount) return false;
    LEARNED_NAMES.insert(channel_num);
  }
  EXPEDITION_CHANNELS[channel_num] = std::move(name);
  return true;
}

bool is_time_channel(std::int64_t n) {
  std::lock_guard lock(g_lock);
  return TIME_CHANNELS.contains(n);
}

bool is_metres_channel(std::int64_t n) {
  std::lock_guard lock(g_lock);
  return METRES_CHANNELS.contains(n);
}

bool is_bearing_channel(std::int64_t n) {
  std::lock_guard lock(g_lock);
  return BEARING_CHANNELS.contains(n);
}

std::optional<int> get_default_precision(std::int64_t n) {
  std::lock_guard lock(g_lock);
  const auto it = DEFAULT_PRECISION.find(n);
  if (it == DEFAULT_PRECISION.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> catalogue_name(std::int64_t n) {
  std::lock_guard lock(g_lock);
  const auto it = EXPEDITION_CHANNELS.find(n);
  if (it == EXPEDITION_CHANNELS.end()) return std::nullopt;
  return it->second;
}

bool catalogue_name_into(std::int64_t n, std::string& out) {
  std::lock_guard lock(g_lock);
  const auto it = EXPEDITION_CHANNELS.find(n);
  if (it == EXPEDITION_CHANNELS.end()) return false;
  out.assign(it->second);
  return true;
}

std::string_view channel_color(std::int64_t n) {
  std::lock_guard lock(g_lock);
  const auto it = CHANNEL_COLORS.find(n);
  return it != CHANNEL_COLORS.end() ? it->second : std::string_view{};
}

namespace {

ChannelTraits traits_unlocked(std::int64_t n) {
  ChannelTraits t;
  t.time = TIME_CHANNELS.contains(n);
  t.metres = METRES_CHANNELS.contains(n);
  t.bearing = BEARING_CHANNELS.contains(n);
  if (const auto it = DEFAULT_PRECISION.find(n); it != DEFAULT_PRECISION.end()) t.precision = it->second;
  if (const auto it = CHANNEL_COLORS.find(n); it != CHANNEL_COLORS.end()) t.color = it->second;
  return t;
}

}  // namespace

ChannelTraits channel_traits(std::int64_t n) {
  std::lock_guard lock(g_lock);
  return traits_unlocked(n);
}

ChannelTraits channel_traits_and_name(std::int64_t n, std::string& name_out, std::string_view fallback) {
  std::lock_guard lock(g_lock);
  const auto it = EXPEDITION_CHANNELS.find(n);
  name_out.assign(it != EXPEDITION_CHANNELS.end() ? std::string_view(it->second) : fallback);
  return traits_unlocked(n);
}

namespace {

constexpr double kSecondsPerDay = 24 * 60 * 60;

}  // namespace

bool append_time(std::string& out, double decimal_days) {
  const double magnitude = std::fabs(decimal_days);
  // A time is a count of seconds: one whose seconds overflow a double is as
  // meaningless as inf or NaN, and skipped like them.
  if (!std::isfinite(magnitude * kSecondsPerDay)) return false;
  // The sign is taken from the input and the rest works on the magnitude, so floor cuts towards
  // zero. A negative zero is not below zero and gets no minus.
  const bool negative = decimal_days < 0;
  // Whole days straight from the value, all their digits, however many: from
  // its seconds they would be rounded twice, and from 2^53 seconds on not be
  // the number received. The fraction is exact.
  const double days = std::floor(magnitude);
  // Its seconds by the same three products as ever, so every time keeps its
  // text. They can round up to a whole day, which the value is still below.
  const double seconds = std::min(std::floor((magnitude - days) * 24 * 60 * 60), kSecondsPerDay - 1);
  // Seconds are whole and at most 86399, so hours stop at 23 and minutes and seconds at 59.
  const double hours = std::floor(seconds / 3600);
  const double minutes = std::floor(std::fmod(seconds, 3600) / 60);
  const double secs = std::fmod(seconds, 60);
  auto two_digits = [&out](double v) {
    if (v < 10) out += '0';
    // The values are already whole, so printing without decimals rounds nothing up to 60.
    append_fixed(out, v, 0);
  };
  if (negative) out += '-';
  // Only the two largest units are written, and the rest is cut off: 1.5 gives "1d12", -0.0625
  // (5400 s) gives "-1h30" and 0.03125 (2700 s) gives "45m00".
  if (days > 0) {
    append_fixed(out, days, 0);
    out += 'd';
    two_digits(hours);
  } else if (hours > 0) {
    append_fixed(out, hours, 0);
    out += 'h';
    two_digits(minutes);
  } else {
    append_fixed(out, minutes, 0);
    out += 'm';
    two_digits(secs);
  }
  return true;
}

std::optional<std::string> format_time(double decimal_days) {
  std::string out;
  if (!append_time(out, decimal_days)) return std::nullopt;
  return out;
}

double nm_to_metres(double nm) { return nm * 1852; }

double nm_to_boatlengths(double nm, double boatlength_m) {
  // A length of zero, below zero or NaN fails the test, and the distance comes back in metres.
  // With a 10 m boat, 0.1 miles is 18.52 lengths.
  return boatlength_m > 0 ? nm * 1852 / boatlength_m : nm * 1852;
}

// ---- The written form of channels.xml ----

std::string _read_header_comment(std::string_view current_text) {
  constexpr std::string_view kDefaultHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The match is exact, and text without the tag, empty text included, gets the default
  // declaration.
  const auto pos = current_text.find("<channels>");
  const std::string_view header = pos == std::string_view::npos ? kDefaultHeader : current_text.substr(0, pos);
  return std::string(trim_end(header));
}

namespace {

// Codes carried over from a file may hold any text; escaping them as well as
// the name keeps the written file well-formed (ordinary codes are unchanged).
void append_escaped(std::string& out, std::string_view s) {
  // Works byte by byte: the bytes of a multi-byte UTF-8 character are never equal to these ASCII
  // ones, so they pass through whole. Single quotes need no escape, as attributes are written in
  // double quotes.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// Any CR LF, lone CR or lone LF becomes CR LF.
void append_crlf_lines(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      // Skips the LF of a pair so that it gives one line end: "a\r\nb\rc" becomes "a\r\nb\r\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
}

}  // namespace

// Only what stands before "<channels>" comes from current_text; the rest is built from rows alone,
// in the order given.
std::string render_channels_xml(std::string_view current_text, const std::vector<ChannelRow>& rows) {
  constexpr std::string_view kEol = "\r\n";
  std::string out;
  // 64 bytes a row is an estimate that saves regrowth; longer rows still fit.
  out.reserve(current_text.size() + rows.size() * 64);
  append_crlf_lines(out, _read_header_comment(current_text));
  out += kEol;
  out += "<channels>";
  out += kEol;
  for (const ChannelRow& row : rows) {
    // Written just before the row with this id, and left out when no row has it. The numbers in
    // the text are fixed and must follow ALT_CHANNEL_START and ALT_CHANNEL_END.
    if (row.id == ALT_CHANNEL_START) {
      out += "  <!-- Alt channels (117-126) are mapping channels - value = channel ID they map to -->";
      out += kEol;
    }
    out += "  <ch id=\"";
    out += std::to_string(row.id);
    out += "\" name=\"";
    // With nm_m set, _read_tables adds " m" on loading, so a name that already ends in it would
    // get a second one.
    append_escaped(out, trim(row.name));
    out += '"';
    if (row.colour != "-") {
      out += " colour=\"";
      append_escaped(out, row.colour);
      out += '"';
    }
    // The values "m", "T" and "B" are the ones _read_tables looks for; a mark left out reads back
    // as false.
    if (row.nm_m) out += " nm_m=\"m\"";
    if (row.time) out += " time=\"T\"";
    if (row.precision != "-") {
      out += " precision=\"";
      append_escaped(out, row.precision);
      out += '"';
    }
    if (row.bearing) out += " bearing=\"B\"";
    out += "/>";
    out += kEol;
  }
  out += "</channels>";
  out += kEol;
  return out;
}

bool write_channels_xml(const std::vector<ChannelRow>& rows) {
  const auto path = get_channels_path();
  const auto current = read_file(path);
  if (!current || !is_valid_utf8(*current)) return false;
  return platform::write_file_atomically(path, render_channels_xml(*current, rows));
}

}  // namespace kv3
