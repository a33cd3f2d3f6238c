/*
 * Keeps channel names and display traits in memory, read from an XML file, and turns values and
 * editor rows into text. reload_channels does the loading: _read_tables parses the file into fresh
 * tables without the lock, then the names reported for User channels are laid on top and the
 * result replaces _tables under _lock. The look-ups read _tables under the same lock, so they know
 * nothing from the file until a first reload. Saving and resetting change only the file, and a
 * reload must follow before the look-ups show it. The free functions for time text, units and the
 * written XML hold no state.
 */
#include "kv3_bridge/store/expedition_channels.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/xml_file.hpp"

namespace kv3 {
namespace {

// Both ends are included: 203 - 172 + 1 = 32.
constexpr std::size_t kUserChannelCount = USER_CHANNEL_END - USER_CHANNEL_START + 1;
// set_channel_name subtracts the one from the other in unsigned arithmetic, where a smaller
// maximum would wrap round to a huge limit.
static_assert(MAX_LEARNED_CHANNEL_NAMES > kUserChannelCount);

// _COLOR_MAP: the file's one-letter codes; "W" and anything else give no entry.
std::string_view color_for_code(std::string_view code) {
  if (iequals(code, "R")) return COLOR_RED;
  if (iequals(code, "G")) return COLOR_GREEN;
  if (iequals(code, "Y")) return COLOR_YELLOW;
  return {};
}

bool file_exists(const std::filesystem::path& p) {
  // With an error code the check does not throw; a path that cannot be examined counts as missing.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::filesystem::path default_catalogue_file() { return get_resource_path("kv3_bridge/channels.xml"); }

// The folder a catalogue file goes in, made when missing; false when it cannot be.
bool make_parent_dir(const std::filesystem::path& file) {
  if (!file.has_parent_path()) return true;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The error code decides, since create_directories also returns false when the folder was
  // already there.
  return !ec;
}

}  // namespace

ChannelCatalogue::ChannelCatalogue() : ChannelCatalogue(get_channels_path()) {}

ChannelCatalogue::ChannelCatalogue(std::filesystem::path file) : _file(std::move(file)) {}

ChannelCatalogue::Tables ChannelCatalogue::_read_tables(const std::filesystem::path& user_file) {
  const auto default_file = default_catalogue_file();
  // Seeding is tried only when the user's file is missing, so an existing one is not overwritten
  // here.
  if (!file_exists(user_file) && make_parent_dir(user_file) && file_exists(default_file))
    copy_file_atomically(default_file, user_file);
  // Checked again because the seeding may have failed; the installed default is then read
  // directly.
  const auto& chosen = file_exists(user_file) ? user_file : default_file;

  Tables t;
  pugi::xml_document doc;
  std::string error;
  if (!load_xml_file(chosen, doc, error)) return t;  // a broken file leaves the catalogue empty
  // Just the direct ch children of the root count, whatever the root is called. When an id comes
  // twice the later name wins, but a time, metres or bearing mark from either element stays.
  for (const pugi::xml_node ch : doc.document_element().children("ch")) {
    const pugi::xml_attribute id_attr = ch.attribute("id");
    if (!id_attr) continue;
    const auto id = parse_int(id_attr.value());
    if (!id) continue;

    const pugi::xml_attribute name_attr = ch.attribute("name");
    std::string name = name_attr ? std::string(name_attr.value()) : "Channel " + std::to_string(*id);
    const pugi::xml_attribute colour_attr = ch.attribute("colour");
    if (const auto color = color_for_code(colour_attr ? colour_attr.value() : "W"); !color.empty())
      t.CHANNEL_COLORS[*id] = color;
    if (iequals(ch.attribute("time").value(), "T")) t.TIME_CHANNELS.insert(*id);
    // The suffix becomes part of the stored name, so this must come before the name is moved into
    // the table. Without a name attribute, id 5 ends up as "Channel 5 m".
    if (iequals(ch.attribute("nm_m").value(), "m")) {
      t.METRES_CHANNELS.insert(*id);
      name += " m";
    }
    if (iequals(ch.attribute("bearing").value(), "B")) t.BEARING_CHANNELS.insert(*id);
    t.EXPEDITION_CHANNELS[*id] = std::move(name);
    const std::string_view precision = ch.attribute("precision").value();
    // The comparison leaves just one-character strings, so subtracting '0' gives 0, 1 or 2. Other
    // text, such as "3" or "01", leaves the channel without a default precision.
    if (precision == "0" || precision == "1" || precision == "2") t.DEFAULT_PRECISION[*id] = precision[0] - '0';
  }
  return t;
}

std::vector<ChannelRename> ChannelCatalogue::reload_channels() {
  // Read outside the lock: a slow disk must not hold up the feed's name look-ups.
  Tables fresh = _read_tables(_file);
  std::lock_guard lock(_lock);
  // Laid on before the comparison, so a reported name is not taken for a change. If the file says
  // "User0" for 172 and "Foo" was reported, both old and new tables hold "Foo" and no rename is
  // returned.
  for (const auto& [num, name] : REPORTED_NAMES) fresh.EXPEDITION_CHANNELS[num] = name;
  std::vector<ChannelRename> renamed;
  // A reference into the live tables, so both loops must finish before _tables is replaced below.
  const auto& before = _tables.EXPEDITION_CHANNELS;
  const auto& after = fresh.EXPEDITION_CHANNELS;
  for (const auto& [num, name] : before) {
    const auto it = after.find(num);
    if (it == after.end()) renamed.push_back({num, name, std::to_string(num)});
    else if (it->second != name) renamed.push_back({num, name, it->second});
  }
  // The first loop covered every channel named before; this one adds those that are new. No
  // channel is listed twice, so sorting by number alone settles the order.
  for (const auto& [num, name] : after)
    if (!before.contains(num)) renamed.push_back({num, std::to_string(num), name});
  // Hash order is no order: sorted, the result is the same on every platform.
  std::sort(renamed.begin(), renamed.end(),
            [](const ChannelRename& a, const ChannelRename& b) { return a.channel_num < b.channel_num; });
  _tables = std::move(fresh);
  // The learned names went with the old tables, so their places under the limit are free again.
  // REPORTED_NAMES is kept for the next reload.
  LEARNED_NAMES.clear();
  return renamed;
}

// The names already in _tables stay visible; the next reload brings back the file's names and
// returns those that differ as renames.
void ChannelCatalogue::forget_reported_channel_names() {
  std::lock_guard lock(_lock);
  REPORTED_NAMES.clear();
}

// Unlike the seeding in _read_tables, this replaces a file that exists. The tables are left alone
// until reload_channels is called.
SaveResult ChannelCatalogue::reset_channels_to_defaults() {
  const auto default_file = default_catalogue_file();
  if (!file_exists(default_file)) return {false, "the installed default channels.xml is missing"};
  if (!make_parent_dir(_file)) return {false, "its folder cannot be made"};
  return copy_file_atomically(default_file, _file);
}

// Text that is not a number, or a number without a name, comes back exactly as it was given.
std::string ChannelCatalogue::get_channel_name(std::string_view channel_id) const {
  const auto num = parse_int(channel_id);
  if (!num) return std::string(channel_id);
  std::lock_guard lock(_lock);
  const auto it = _tables.EXPEDITION_CHANNELS.find(*num);
  return it != _tables.EXPEDITION_CHANNELS.end() ? it->second : std::string(channel_id);
}

bool ChannelCatalogue::set_channel_name(std::int64_t channel_num, std::string name) {
  if (name.size() > MAX_CHANNEL_NAME_BYTES) return false;
  std::lock_guard lock(_lock);
  if (is_user_channel(channel_num)) {
    // A copy, because the name itself is moved into _tables at the end.
    REPORTED_NAMES[channel_num] = name;
  } else if (!LEARNED_NAMES.contains(channel_num)) {
    // The User channels' share is set aside: 10000 - 32 = 9968 other channels can be learned. One
    // already in the set skips this check, so it can still be renamed when the set is full.
    if (LEARNED_NAMES.size() >= MAX_LEARNED_CHANNEL_NAMES - kUserChannelCount) return false;
    LEARNED_NAMES.insert(channel_num);
  }
  _tables.EXPEDITION_CHANNELS[channel_num] = std::move(name);
  return true;
}

bool ChannelCatalogue::is_time_channel(std::int64_t n) const {
  std::lock_guard lock(_lock);
  return _tables.TIME_CHANNELS.contains(n);
}

bool ChannelCatalogue::is_metres_channel(std::int64_t n) const {
  std::lock_guard lock(_lock);
  return _tables.METRES_CHANNELS.contains(n);
}

bool ChannelCatalogue::is_bearing_channel(std::int64_t n) const {
  std::lock_guard lock(_lock);
  return _tables.BEARING_CHANNELS.contains(n);
}

std::optional<int> ChannelCatalogue::get_default_precision(std::int64_t n) const {
  std::lock_guard lock(_lock);
  const auto it = _tables.DEFAULT_PRECISION.find(n);
  if (it == _tables.DEFAULT_PRECISION.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ChannelCatalogue::catalogue_name(std::int64_t n) const {
  std::lock_guard lock(_lock);
  const auto it = _tables.EXPEDITION_CHANNELS.find(n);
  if (it == _tables.EXPEDITION_CHANNELS.end()) return std::nullopt;
  return it->second;
}

// When the channel has no name, out keeps its old content.
bool ChannelCatalogue::catalogue_name_into(std::int64_t n, std::string& out) const {
  std::lock_guard lock(_lock);
  const auto it = _tables.EXPEDITION_CHANNELS.find(n);
  if (it == _tables.EXPEDITION_CHANNELS.end()) return false;
  out.assign(it->second);
  return true;
}

// Compares whole names, case included, as they are stored: a metres channel matches only with its
// " m" suffix.
bool ChannelCatalogue::names_a_channel(std::string_view name) const {
  std::lock_guard lock(_lock);
  return std::ranges::any_of(_tables.EXPEDITION_CHANNELS, [name](const auto& entry) { return entry.second == name; });
}

// The view outlives the lock and any reload, because the table holds views of the COLOR_
// constants, not text from the file.
std::string_view ChannelCatalogue::channel_color(std::int64_t n) const {
  std::lock_guard lock(_lock);
  const auto it = _tables.CHANNEL_COLORS.find(n);
  return it != _tables.CHANNEL_COLORS.end() ? it->second : std::string_view{};
}

// The caller must hold _lock. The public look-ups cannot be used in here, since they lock the same
// mutex and std::mutex is not recursive.
ChannelTraits ChannelCatalogue::_traits_unlocked(std::int64_t n) const {
  ChannelTraits t;
  t.time = _tables.TIME_CHANNELS.contains(n);
  t.metres = _tables.METRES_CHANNELS.contains(n);
  t.bearing = _tables.BEARING_CHANNELS.contains(n);
  if (const auto it = _tables.DEFAULT_PRECISION.find(n); it != _tables.DEFAULT_PRECISION.end())
    t.precision = it->second;
  if (const auto it = _tables.CHANNEL_COLORS.find(n); it != _tables.CHANNEL_COLORS.end()) t.color = it->second;
  return t;
}

ChannelTraits ChannelCatalogue::channel_traits(std::int64_t n) const {
  std::lock_guard lock(_lock);
  return _traits_unlocked(n);
}

// Name and traits come from the same tables; with two separate calls a reload could fall in
// between.
ChannelTraits ChannelCatalogue::channel_traits_and_name(std::int64_t n, std::string& name_out,
                                                        std::string_view fallback) const {
  std::lock_guard lock(_lock);
  const auto it = _tables.EXPEDITION_CHANNELS.find(n);
  name_out.assign(it != _tables.EXPEDITION_CHANNELS.end() ? std::string_view(it->second) : fallback);
  return _traits_unlocked(n);
}

namespace {

// A double, since std::min in append_time needs both arguments to be of one type.
constexpr double kSecondsPerDay = 24 * 60 * 60;

}  // namespace

// Writes the two largest units and cuts off the rest: 1.5 days gives "1d12", 0.0625 days is 5400
// seconds and gives "1h30", and 0.001 days is 86.4 seconds and gives "1m26".
bool append_time(std::string& out, double decimal_days) {
  const double magnitude = std::fabs(decimal_days);
  // A time is a count of seconds: one whose seconds overflow a double is as
  // meaningless as inf or NaN, and skipped like them.
  if (!std::isfinite(magnitude * kSecondsPerDay)) return false;
  const bool negative = decimal_days < 0;
  // Whole days straight from the value, all their digits, however many: from
  // its seconds they would be rounded twice, and from 2^53 seconds on not be
  // the number received. The fraction is exact.
  const double days = std::floor(magnitude);
  // Its seconds by the same three products as ever, so every time keeps its
  // text. They can round up to a whole day, which the value is still below.
  const double seconds = std::min(std::floor((magnitude - days) * 24 * 60 * 60), kSecondsPerDay - 1);
  const double hours = std::floor(seconds / 3600);
  const double minutes = std::floor(std::fmod(seconds, 3600) / 60);
  const double secs = std::fmod(seconds, 60);
  // Pads the second unit only, so that 5 minutes after 1 hour reads "1h05".
  auto two_digits = [&out](double v) {
    if (v < 10) out += '0';
    append_fixed(out, v, 0);
  };
  // The sign comes from the value received, not from the rounded parts, so a negative time under
  // one second is written "-0m00".
  if (negative) out += '-';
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

// With a 10 m boat, 0.1 nm is 185.2 m and gives 18.52. A length that is zero, negative or NaN
// fails the test and the result is plain metres, so the caller must label it accordingly.
double nm_to_boatlengths(double nm, double boatlength_m) {
  return boatlength_m > 0 ? nm * 1852 / boatlength_m : nm * 1852;
}

// Keeps the sign and the fraction of a second, unlike the written form.
double days_to_seconds(double decimal_days) { return decimal_days * 24 * 60 * 60; }

std::string_view expedition_unit(std::int64_t channel_num) {
  // Expedition's own units by channel number; sensor channels (loads, lengths,
  // rake) and codes have none it defines.
  static constexpr std::string_view kKnots = "kn", kDegrees = UNIT_DEGREES, kPercent = "%", kNm = "nm";
  switch (channel_num) {
    case 1: case 3: case 5: case 8: case 12: case 31: case 51: case 54: case 55: case 57: case 87: case 92:
    case 95: case 100: case 101: case 110: case 238: case 259: case 279:
      return kKnots;
    case 2: case 4: case 6: case 7: case 9: case 10: case 11: case 13: case 18: case 19: case 20: case 24:
    case 35: case 38: case 48: case 49: case 50: case 53: case 56: case 59: case 83: case 93: case 94: case 98:
    case 102: case 103: case 104: case 106: case 108: case 109: case 112: case 113: case 128: case 130:
    case 131: case 147: case 148: case 152: case 154: case 237: case 258: case 262: case 263: case 272:
    case 411: case 412:
      return kDegrees;
    case 58: case 66: case 99: case 261:
      return kPercent;
    case 33: case 36: case 91: case 96: case 105: case 111:
      return kNm;
    case 14: case 15:
      // The literal is split because a hex escape takes in every hex digit that follows, and C is
      // one.
      return "\xC2\xB0" "C";
    case 16:
      return "mbar";
    case 17: case 351:
      return UNIT_METRES;
    case 30:
      return "V";
    default:
      return {};
  }
}

// ---- The written form of channels.xml ----

std::string _read_header_comment(std::string_view current_text) {
  constexpr std::string_view kDefaultHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Looks for this exact tag; one with attributes or inner spaces is not found and the default
  // header is used.
  const auto pos = current_text.find("<channels>");
  const std::string_view header = pos == std::string_view::npos ? kDefaultHeader : current_text.substr(0, pos);
  return std::string(trim_end(header));
}

namespace {

// Codes carried over from a file may hold any text; escaping them as well as
// the name keeps the written file well-formed (ordinary codes are unchanged).
void append_escaped(std::string& out, std::string_view s) {
  // Working byte by byte leaves UTF-8 intact, as the bytes of a multi-byte character are never
  // equal to these ASCII ones.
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
      // Steps over the LF of a pair, which would otherwise give a second line end.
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

// Only the header comes from current_text; everything from the channels tag on is built anew, in
// the order of rows.
std::string render_channels_xml(std::string_view current_text, const std::vector<ChannelRow>& rows) {
  constexpr std::string_view kEol = "\r\n";
  std::string out;
  out.reserve(current_text.size() + rows.size() * 64);
  append_crlf_lines(out, _read_header_comment(current_text));
  out += kEol;
  out += "<channels>";
  out += kEol;
  for (const ChannelRow& row : rows) {
    // Tied to the row with id 117, so the note is left out when there is no such row.
    if (row.id == ALT_CHANNEL_START) {
      out += "  <!-- Alt channels (117-126) are mapping channels - value = channel ID they map to -->";
      out += kEol;
    }
    out += "  <ch id=\"";
    out += std::to_string(row.id);
    out += "\" name=\"";
    // For a metres row the name must come without the " m" that _read_tables adds, or the next
    // reload would add it again.
    append_escaped(out, trim(row.name));
    out += '"';
    // A dash means no attribute at all, which the reader takes as no colour; the same goes for
    // precision below.
    if (row.colour != "-") {
      out += " colour=\"";
      append_escaped(out, row.colour);
      out += '"';
    }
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

// Takes no lock, as it uses only _file, which is const, and not the tables.
SaveResult ChannelCatalogue::write_channels_xml(const std::vector<ChannelRow>& rows) const {
  // The file's comments and unknown parts are kept, so it is read first.
  const auto current = read_file(_file);
  if (!current) return {false, "the file cannot be read"};
  if (!is_valid_utf8(*current)) return {false, "the file is not UTF-8 text"};
  return save_file_atomically(_file, render_channels_xml(*current, rows));
}

}  // namespace kv3
