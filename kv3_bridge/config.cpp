/*
 * Turns the program's config.json into typed settings and back, and finds the folders its files
 * live in. Reading runs from load_config_file, which lays the file's keys over default_config, to
 * settings_from_config, which checks the values and collects a sentence in `problems` for those it
 * reports. Saving runs from config_from_settings through settings_text to save_config. The parse_
 * functions hold the rules for single values given as text, and the setting readers call them so
 * that a rule lives in one place. The one piece of shared state is the resource folder, kept under
 * a mutex.
 */
#include "kv3_bridge/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

std::mutex g_resource_mutex;
// Guarded by g_resource_mutex. Empty until resource_dir first needs it or set_resource_dir fills
// it; from then on the search on disk is not run again.
std::optional<std::filesystem::path> g_resource_dir;

// Next to the program (Windows, or a folder copied whole), then the installed
// data folder (share/kv3-bridge beside bin/ on Linux), then the source tree of
// a development build.
std::filesystem::path find_resource_dir() {
  // One known file marks a folder as the right one. The error_code form of exists answers false
  // for a folder that cannot be looked into, so the search moves on instead of throwing.
  const auto holds_resources = [](const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / "kv3_bridge" / "channels.xml", ec);
  };
  if (auto exe = platform::executable_dir()) {
    if (holds_resources(*exe)) return *exe;
    // lexically_normal folds any ".." by text alone, without touching the disk, so the path stays
    // short in messages.
    const std::filesystem::path installed = (*exe / KV3_DATA_FROM_BIN).lexically_normal();
    if (holds_resources(installed)) return installed;
  }
  // The last resort is returned unchecked: if the file is not there either, the caller finds out
  // when it opens it.
  return std::filesystem::path(KV3_SOURCE_DIR);
}

// Where the bytes stop being plain UTF-8 JSON text, with what is there: a
// leading byte-order mark or a NUL byte, which the parser would let through
// (skipped, or taken for the end of the input) although a JSON text never
// holds them, or a byte that is not UTF-8.
std::optional<std::pair<std::size_t, std::string>> not_plain_utf8(std::string_view bytes) {
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (bytes.starts_with(kUtf8Bom))
    return std::pair{std::size_t{0}, std::string("a byte-order mark, which JSON text does not begin with")};
  // A NUL is itself valid UTF-8, so the valid prefix may run past one. Comparing the two offsets
  // reports whichever fault comes first; with no NUL, `nul` is npos and the comparison is false.
  const std::size_t valid = valid_utf8_prefix(bytes);
  const std::size_t nul = bytes.find('\0');
  if (nul < valid) return std::pair{nul, std::string("a NUL byte")};
  if (valid == bytes.size()) return std::nullopt;
  constexpr char kHex[] = "0123456789ABCDEF";
  // `valid` is below the size here, so the byte exists. It is made unsigned before the shift: a
  // negative char would give a negative index into kHex.
  const auto b = static_cast<unsigned char>(bytes[valid]);
  return std::pair{valid, std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF] + " is not UTF-8 text"};
}

// Where arrays and objects first nest deeper than kMaxConfigNesting. Run on the
// raw bytes before parsing, so an absurd file never becomes a tree that would
// overflow the stack when copied or written. Only exact for valid JSON, which
// is all that matters: anything else fails to parse anyway.
std::optional<std::size_t> nests_too_deep(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      // Brackets inside strings are not counted: "[[[" as a value adds no depth.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxConfigNesting levels pass. The offset returned is that of the first bracket
      // beyond them, which text_position turns into a line and column.
      if (++depth > kMaxConfigNesting) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for depth above zero keeps stray closing brackets from driving the count
      // negative and so hiding real nesting that follows.
      --depth;
    }
  }
  return std::nullopt;
}

// Line and column from 1 of the byte at `offset` (the end of the text
// counts), the column in characters as an editor shows them.
std::pair<std::size_t, std::size_t> text_position(std::string_view bytes, std::size_t offset) {
  const std::string_view before = bytes.substr(0, std::min(offset, bytes.size()));
  const std::size_t last_break = before.rfind('\n');
  const std::string_view line = last_break == std::string_view::npos ? before : before.substr(last_break + 1);
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Counting the others counts characters,
  // provided the text before the offset is valid UTF-8, which not_plain_utf8 has established by
  // the time a later check reports.
  const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  const auto characters =
      static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [&](char c) { return !continuation(c); }));
  return {lines + 1, characters + 1};
}

// The parser's words without its own "[json.exception...] parse error at
// line 1, column 21: " head: the place is told in characters, not bytes.
std::string parse_error_text(std::string_view what) {
  // Searches for " column " first because a plain search for ": " could stop at an earlier colon.
  // If the expected head is not there, the whole text is returned, so no message is lost.
  if (const auto column = what.find(" column "); column != std::string_view::npos) {
    if (const auto colon = what.find(": ", column); colon != std::string_view::npos)
      return std::string(what.substr(colon + 2));
  }
  return std::string(what);
}

// A float's text as Python's str() writes it, the form these settings have
// always had: the shortest digits that read back, an exponent below 1e-4 and
// from 1e16 (at least two digits), and ".0" after an integral value.
std::string python_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. The
  // scientific form always has one digit before the point, so the code below only has to move the
  // point: 15.0 arrives as "1.5e+01".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exponent_text = sci.substr(e_pos + 1);
  // from_chars takes a minus sign but not a plus, so "+01" would otherwise leave the exponent at
  // 0.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The digits without their point; the first one stands for the power of ten in `exponent`. For
  // 15.0 that is "15" with exponent 1.
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }

  // 1e16 gives digits "1" and becomes "1e+16"; 0.00001 becomes "1e-05", with a zero put in to make
  // two exponent digits. 0.0001 has exponent -4 and is still written out in full.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point: "0.00012".
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else {
    // The number of digits before the point. 15.0 has two and both digits fit, giving "15.0";
    // 100.0 has digits "1" and gets two zeros, "100.0"; 123.456 has three, and the rest goes after
    // the point.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out.append(digits).append(int_len - digits.size(), '0').append(".0");
    } else {
      out.append(digits, 0, int_len).append(".").append(digits, int_len);
    }
  }
  return out;
}

// A text setting read the forgiving way. Numbers become their decimal text,
// null the empty text. Booleans, arrays and objects have no sensible text of
// their own: they become their compact JSON text, so the user at least sees
// what the file held and can correct it.
std::string text_setting(const Settings& config, const char* key, std::string fallback) {
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  const Settings& value = *it;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // Unsigned has to be asked first: is_number_integer is also true for unsigned values, and one
  // above the int64 range would come out negative if read as signed.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return python_float_text(value.get<double>());
  // Broken UTF-8 inside the value is replaced rather than thrown on, so one bad text cannot stop
  // the settings from loading.
  return value.dump(-1, ' ', false, Settings::error_handler_t::replace);
}

// Only the JSON value true counts. A missing key, 1 or "true" gives false, and nothing is
// reported.
bool flag_setting(const Settings& config, const char* key) {
  const auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

// A JSON integer that fits an int; anything else (true, 1.0, "1", huge) is absent.
std::optional<int> int_value(const Settings& value) {
  // Same order as in text_setting: the parser stores integers without a minus sign as unsigned,
  // and those also answer yes to is_number_integer. Comparing in the unsigned type avoids a wrap
  // before the range is known.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
  }
  return std::nullopt;
}

// Reads the object that maps channel numbers to decimal places. An entry whose key is not a number
// or whose value does not fit an int is dropped without a report, and the others still count. A
// missing key or a value that is not an object gives an empty list.
ChannelPrecisions precision_setting(const Settings& config) {
  ChannelPrecisions out;
  const auto it = config.find("channel_precision");
  if (it == config.end() || !it->is_object()) return out;
  // "93" and "+93" name the same channel: the later value counts, in the first one's place.
  std::unordered_map<std::int64_t, std::size_t> position;
  for (const auto& [key, value] : it->items()) {
    const auto num = parse_int(key);
    const auto places = int_value(value);
    if (!num || !places) continue;
    // `position` remembers where a channel stands in `out`. With "93": 1, "5": 2, "+93": 3 the
    // third entry finds index 0 and overwrites it, so the result is 93 with 3, then 5 with 2.
    if (const auto [pos, added] = position.try_emplace(*num, out.size()); !added) {
      out[pos->second].second = *places;
    } else {
      out.emplace_back(*num, *places);
    }
  }
  return out;
}

// The data store's own limit, used for the range check on numbers, for parse_stale_after and for
// the message, so the three cannot drift apart.
constexpr double kMaxStale = ExpeditionDataStore::kMaxStaleAfterSeconds;

// A number or a number's text in range; anything else keeps the default and is reported.
void stale_after_setting(const Settings& config, AppSettings& s) {
  const auto it = config.find("stale_after_seconds");
  if (it == config.end()) return;
  std::optional<double> seconds;
  // A boolean is not a number to the JSON library, so true ends up as a problem instead of as one
  // second.
  if (it->is_number()) {
    const double v = it->get<double>();
    if (v >= 0 && v <= kMaxStale) seconds = v;
  } else if (it->is_string()) {
    seconds = parse_stale_after(it->get<std::string>());
  }
  if (seconds) {
    s.stale_after_seconds = *seconds;
    return;
  }
  // The field has not been touched on this path, so the message can name it as the value in use.
  s.problems.push_back("stale_after_seconds is " + shown_value(*it) +
                       ", not a number of seconds from 0 to " +
                       seconds_text(kMaxStale) + ": " + seconds_text(s.stale_after_seconds) +
                       " is used");
}

// The data store's limit again, shared by the file reader and parse_history_minutes.
constexpr int kMaxHistory = ExpeditionDataStore::kMaxHistoryMinutes;

// 60.0 is as whole as 60: a file or an entry may write either.
std::optional<int> whole_in(double v, int low, int high) {
  // Written as a negated "in range" so that NaN, for which both comparisons are false, is refused.
  // The range check comes before the cast because converting a double that does not fit an int is
  // undefined. 60.5 fails the floor test.
  if (!(v >= low && v <= high) || v != std::floor(v)) return std::nullopt;  // NaN fails
  return static_cast<int>(v);
}

// A whole number or its text from low to high, "of" units; anything else
// keeps the default and is reported.
void whole_setting(const Settings& config, const char* key, int low, int high, const char* unit, int& value,
                   std::vector<std::string>& problems) {
  const auto it = config.find(key);
  if (it == config.end()) return;
  std::optional<int> read;
  if (it->is_number()) {
    // Integers pass through double too. A huge one may lose digits on the way but still lies far
    // outside the range, so the answer stays the same.
    read = whole_in(it->get<double>(), low, high);
  } else if (it->is_string()) {
    const auto v = parse_double(it->get<std::string>());
    read = v ? whole_in(*v, low, high) : std::nullopt;
  }
  if (read) {
    value = *read;
    return;
  }
  // `value` still holds what the caller put in it, normally the default, and that is what the
  // message says is used.
  problems.push_back(std::string(key) + " is " + shown_value(*it) + ", not a whole number of " + unit + " from " +
                     std::to_string(low) + " to " + std::to_string(high) + ": " + std::to_string(value) + " is used");
}

// A string that parse_allow_origin takes; anything else allows no other origin and is reported.
void allow_origin_setting(const Settings& config, AppSettings& s) {
  // An absent key is no problem. Null, numbers and texts that parse_allow_origin refuses fall
  // through to the report, with api_allow_origin left as it was.
  const auto it = config.find("api_allow_origin");
  if (it == config.end()) return;
  if (it->is_string()) {
    if (auto origin = parse_allow_origin(it->get<std::string>())) {
      s.api_allow_origin = std::move(*origin);
      return;
    }
  }
  s.problems.push_back("api_allow_origin is " + shown_value(*it) +
                       R"(, not "", "*" or one origin like "http://192.168.1.50:8080": no other origin may read the API)");
}

// The key and its value as a problem's sentence begins: `mqtt_broker "x:99999"`.
std::string key_and_value(const char* key, std::string_view text) {
  // Wrapping the text as a JSON string gives it quotes and escapes and lets shown_value cut it, so
  // a line feed or a very long value cannot break up the message.
  return std::string(key) + " " + shown_value(Settings(std::string(text)));
}

// A text key read strictly: a string that `parse` takes, or null for "";
// anything else keeps what the field holds and is reported, with what is
// allowed and what is used instead (only then asked for).
template <class Parse, class Used>
void mqtt_text_setting(const Settings& config, const char* key, std::string& field, Parse parse,
                       const std::string& allowed, Used used, std::vector<std::string>& problems) {
  // Null and a missing key both leave the field alone without a report.
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return;
  std::string error;
  if (it->is_string()) {
    // On refusal `parse` must have filled `error` with the key, the value and the reason, because
    // the message below is built on it. A value that is not a string never reaches the parser, so
    // its error is composed here in the same shape.
    if (std::optional<std::string> value = parse(it->get<std::string>(), error)) {
      field = std::move(*value);
      return;
    }
  } else {
    error = std::string(key) + " " + shown_value(*it) + ": not a text";
  }
  // `used` is a callable because its answer may cost something: for the topic prefix it asks the
  // platform for the host name.
  problems.push_back(error + " (" + allowed + "): " + std::string(used()));
}

// The broker's text as written, trimmed; a bad one turns publishing off.
void mqtt_broker_setting(const Settings& config, AppSettings& s) {
  const auto parse = [](std::string_view text, std::string& error) -> std::optional<std::string> {
    // parse_mqtt_broker returns nothing both for an empty text and for a bad one, and only the bad
    // one sets `error`. Testing both lets "" through as the valid setting for off.
    if (!parse_mqtt_broker(text, error) && !error.empty()) return std::nullopt;
    return std::string(trim(text));
  };
  mqtt_text_setting(config, "mqtt_broker", s.mqtt_broker, parse,
                    "allowed: \"\" for off, host, host:port, mqtts://host:port or [IPv6 address]:port",
                    [] { return "publishing is off"; }, s.problems);
}

// Same scheme as stale_after_setting, but with a lower bound of its own. A number is compared
// directly and a text goes through parse_mqtt_interval; a refused value leaves the default in
// place and is reported.
void mqtt_interval_setting(const Settings& config, AppSettings& s) {
  const auto it = config.find("mqtt_interval_seconds");
  if (it == config.end()) return;
  std::optional<double> seconds;
  if (it->is_number()) {
    const double v = it->get<double>();
    if (v >= kMinMqttIntervalSeconds && v <= kMaxMqttIntervalSeconds) seconds = v;
  } else if (it->is_string()) {
    seconds = parse_mqtt_interval(it->get<std::string>());
  }
  if (seconds) {
    s.mqtt_interval_seconds = *seconds;
    return;
  }
  s.problems.push_back("mqtt_interval_seconds is " + shown_value(*it) + ", not a number of seconds from " +
                       seconds_text(kMinMqttIntervalSeconds) + " to " + seconds_text(kMaxMqttIntervalSeconds) +
                       ": " + seconds_text(s.mqtt_interval_seconds) + " is used");
}

// Plain ranges instead of std::isalnum, whose answer depends on the locale and which is undefined
// for negative char values.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// u8string gives UTF-8 on every platform, whereas string() on Windows would use the narrow code
// page. The char8_t units are copied one by one into a std::string because the two types do not
// convert.
std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Whole seconds as an integer, as a person would write them.
Settings seconds_json(double seconds) {
  // 15.0 is stored as 15 and 2.5 stays 2.5. The bound of 1e15 keeps the cast well inside int64 and
  // in the range where a double holds every integer exactly; infinity and NaN stay doubles.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return static_cast<std::int64_t>(seconds);
  return seconds;
}

}  // namespace

// Gives a value as compact JSON for messages. Line feeds inside strings come out escaped, and
// broken UTF-8 is replaced rather than thrown on.
std::string shown_value(const Settings& value) {
  // The log line stays a line: past this many bytes the text is cut (at a character's start).
  constexpr std::size_t kMaxShownValueBytes = 600;
  std::string shown = value.dump(-1, ' ', false, Settings::error_handler_t::replace);
  if (shown.size() <= kMaxShownValueBytes) return shown;
  // If the byte at the cut continues a character, the cut moves back to that character's first
  // byte and drops it whole: a three-byte character at 599 to 601 is cut off at 599. With the dots
  // the result has at most 603 bytes.
  std::size_t cut = kMaxShownValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  return shown.substr(0, cut) + "...";
}

// Returns nothing for text that is no number or is out of range, without a reason; the caller
// words the message. Zero and the maximum are both allowed.
std::optional<double> parse_stale_after(std::string_view text) {
  const auto v = parse_double(text);
  if (!v || !(*v >= 0 && *v <= kMaxStale)) return std::nullopt;  // NaN fails both
  return *v;
}

// Accepts "60" and "60.0" alike, since the text is read as a double and then tested by whole_in.
std::optional<int> parse_history_minutes(std::string_view text) {
  const auto v = parse_double(text);
  return v ? whole_in(*v, 0, kMaxHistory) : std::nullopt;
}

std::optional<std::string> parse_allow_origin(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t == "*") return std::string(t);
  // Bounds the length before the text is copied and scanned.
  if (t.size() > kMaxOriginLength) return std::nullopt;
  std::string lower;
  for (const char c : t) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view rest = lower;
  std::string_view scheme;
  for (const std::string_view s : {std::string_view("http://"), std::string_view("https://")})
    if (rest.starts_with(s)) scheme = s;
  if (scheme.empty()) return std::nullopt;
  rest.remove_prefix(scheme.size());
  // The host: a bracketed IPv6 address, or a name or IPv4 address.
  std::string_view host;
  if (rest.starts_with('[')) {
    // An empty pair of brackets has its close at 1 and is refused. Only the characters are
    // checked, not whether they form a real address. The brackets stay part of `host`, since a URL
    // needs them.
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (const char c : rest.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return std::nullopt;
    host = rest.substr(0, close + 1);
  } else {
    const auto end = rest.find(':');
    host = rest.substr(0, end);
    if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
    for (const char c : host)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return std::nullopt;
  }
  rest.remove_prefix(host.size());
  std::string out = std::string(scheme) + std::string(host);
  if (rest.empty()) return out;
  if (rest.front() != ':') return std::nullopt;  // a path, a query, a user name...
  rest.remove_prefix(1);
  // Digits are checked before parse_int so that a sign or a space cannot slip in, and five of them
  // are enough for 65535.
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // Writing the number back out also removes leading zeros, so ":08080" becomes ":8080".
  const auto port = parse_int(rest);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  // A browser leaves the scheme's own port out of the Origin it sends.
  const bool default_port = (scheme == "http://" && *port == 80) || (scheme == "https://" && *port == 443);
  if (!default_port) out += ":" + std::to_string(*port);
  return out;
}

// Has three outcomes: a broker; nothing with `error` empty, which means publishing is off; or
// nothing with `error` set, which means the text is bad. Callers must look at `error` to tell the
// last two apart.
std::optional<MqttBroker> parse_mqtt_broker(std::string_view text, std::string& error) {
  error.clear();
  // Quotes the text as the caller passed it, before trimming, so the user recognises what was
  // written.
  const auto fail = [&](std::string_view why) -> std::optional<MqttBroker> {
    error = key_and_value("mqtt_broker", text) + ": " + std::string(why);
    return std::nullopt;
  };
  std::string_view rest = trim(text);
  if (rest.empty()) return std::nullopt;
  MqttBroker broker;
  // The scheme is optional and compared without regard to case; without one the connection is
  // plain. An empty scheme, as in "://host", is neither name and fails.
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (iequals(name, "mqtts")) broker.tls = true;
    else if (!iequals(name, "mqtt")) return fail("the scheme must be mqtt:// or mqtts://");
    rest.remove_prefix(scheme + 3);
  }
  // Has to follow the scheme, which decides between the two default ports. A port in the text
  // replaces it further down.
  broker.port = broker.tls ? kMqttTlsPort : kMqttPort;
  // Checked only after the scheme has been removed, since "://" itself holds slashes.
  if (rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return fail("host must not contain slashes (no path)");
  if (rest.find('@') != std::string_view::npos) return fail("no user name here: mqtt_username holds it");
  std::string_view port_text;
  // Kept apart from port_text so that "host:" is refused as an empty port instead of quietly
  // getting the default one.
  bool has_port = false;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address needs its closing ']'");
    // The host is stored without its brackets, unlike in parse_allow_origin, where they belong to
    // the URL.
    broker.host = std::string(rest.substr(1, close - 1));
    if (broker.host.empty()) return fail("host must not be empty");
    for (const char c : broker.host)
      if (!(is_ascii_alnum(c) || c == ':' || c == '.' || c == '%'))
        return fail("an address in brackets is an IPv6 address, as [::1]:1883");
    // Requires a colon, so "[localhost]" or a bracketed IPv4 address is refused although its
    // characters are allowed. The '%' allowed above introduces an IPv6 zone, as in fe80::1%eth0.
    if (broker.host.find(':') == std::string::npos)
      return fail("an address in brackets is an IPv6 address, as [::1]:1883");
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("after the ']' comes ':' and the port");
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // One colon separates host and port. With a second one, as in "::1", it is unclear where the
    // address ends, so the user is asked for brackets.
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
      return fail("an IPv6 address goes in brackets, as [::1]:1883");
    broker.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      has_port = true;
    }
    if (broker.host.empty()) return fail("host must not be empty");
    for (const char c : broker.host) {
      // Tested before the general rule to give a clearer message for spaces and control
      // characters. The cast keeps bytes from 0x80 up from counting as negative and landing here.
      if (static_cast<unsigned char>(c) <= ' ') return fail("host must not contain spaces");
      if (!(is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'))
        return fail("host may hold only letters, digits, '.', '-' and '_'");
    }
  }
  if (broker.host.size() > kMaxMqttHostBytes)
    return fail("host is longer than " + std::to_string(kMaxMqttHostBytes) + " characters");
  if (has_port) {
    // Limiting the text to five digits keeps signs, spaces and long numbers away from parse_int;
    // the range test then refuses 0 and anything from 65536.
    const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                        port_text.find_first_not_of("0123456789") == std::string_view::npos;
    const auto port = digits ? parse_int(port_text) : std::nullopt;
    if (!port || *port < 1 || *port > 65535) return fail("port must be 1 to 65535");
    broker.port = static_cast<int>(*port);
  }
  return broker;
}

// The empty text is valid and comes back as it is: effective_topic_prefix later puts the default
// in its place. Nothing is trimmed, so spaces at the ends are kept.
std::optional<std::string> parse_mqtt_topic_prefix(std::string_view text, std::string& error) {
  error.clear();
  const auto fail = [&](std::string_view why) -> std::optional<std::string> {
    error = key_and_value("mqtt_topic_prefix", text) + ": " + std::string(why);
    return std::nullopt;
  };
  if (text.size() > kMaxMqttTopicPrefixBytes)
    return fail("is longer than " + std::to_string(kMaxMqttTopicPrefixBytes) + " bytes");
  if (!is_valid_utf8(text)) return fail("is not UTF-8 text");
  if (text.find_first_of("+#") != std::string_view::npos) return fail("must not hold '+' or '#', MQTT's wildcards");
  if (text.find('\0') != std::string_view::npos) return fail("must not hold a NUL character");
  // Slashes inside are fine as topic levels; one at either end would create an empty level in the
  // topics.
  if (text.starts_with('/') || text.ends_with('/')) return fail("must not begin or end with '/'");
  return std::string(text);
}

// The empty text is accepted and returned. On refusal `error` holds the key, the value and the
// reason, as mqtt_text_setting needs.
std::optional<std::string> parse_mqtt_username(std::string_view text, std::string& error) {
  error.clear();
  if (text.size() > kMaxMqttUsernameBytes) {
    error = key_and_value("mqtt_username", text) + ": is longer than " + std::to_string(kMaxMqttUsernameBytes) +
            " bytes";
  } else if (text.find('\0') != std::string_view::npos) {
    error = key_and_value("mqtt_username", text) + ": must not hold a NUL character";
  } else {
    return std::string(text);
  }
  return std::nullopt;
}

// Checks the text only and does not touch the disk: whether the file exists and what it holds is
// found out by read_mqtt_password. A NUL is refused because the system's file calls would take it
// as the end of the path.
std::optional<std::string> parse_mqtt_password_file(std::string_view text, std::string& error) {
  error.clear();
  if (text.size() > kMaxMqttPasswordPathBytes) {
    error = key_and_value("mqtt_password_file", text) + ": is longer than " +
            std::to_string(kMaxMqttPasswordPathBytes) + " bytes";
  } else if (text.find('\0') != std::string_view::npos) {
    error = key_and_value("mqtt_password_file", text) + ": must not hold a NUL character";
  } else {
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<double> parse_mqtt_interval(std::string_view text) {
  const auto v = parse_double(text);
  if (!v || !(*v >= kMinMqttIntervalSeconds && *v <= kMaxMqttIntervalSeconds)) return std::nullopt;  // NaN fails
  return *v;
}

// Builds a prefix from the host name, replacing the characters that parse_mqtt_topic_prefix
// refuses: "Nav PC" becomes "kv3/nav-pc". Letters are lowered for ASCII only and other bytes are
// kept as they are.
std::string default_topic_prefix(std::string_view host_name) {
  std::string prefix = "kv3/";
  if (host_name.empty()) return prefix + "bridge";
  for (const char c : host_name) {
    if (c >= 'A' && c <= 'Z') prefix += static_cast<char>(c - 'A' + 'a');
    else if (c == ' ') prefix += '-';
    else if (c == '+' || c == '#' || c == '/' || c == '\0') prefix += '_';
    else prefix += c;
  }
  // Within the bound a prefix has, at a character's start.
  if (prefix.size() > kMaxMqttTopicPrefixBytes) {
    std::size_t cut = kMaxMqttTopicPrefixBytes;
    while (cut > 0 && (static_cast<unsigned char>(prefix[cut]) & 0xC0) == 0x80) --cut;
    prefix.resize(cut);
  }
  return prefix;
}

// Worked out on each call instead of being stored in the settings, so the saved prefix stays empty
// and the default keeps following the host name.
std::string effective_topic_prefix(const AppSettings& settings) {
  if (!settings.mqtt_topic_prefix.empty()) return settings.mqtt_topic_prefix;
  return default_topic_prefix(platform::host_name());
}

// A relative name is taken from the config folder, not from the working directory, which depends
// on how the program was started. An empty setting gives an empty path, which read_mqtt_password
// refuses.
std::filesystem::path mqtt_password_path(const AppSettings& settings) {
  if (settings.mqtt_password_file.empty()) return {};
  const std::string& text = settings.mqtt_password_file;
  // Going through u8string tells the library that the bytes are UTF-8; a plain std::string would
  // be read in the narrow code page on Windows.
  const std::filesystem::path path(std::u8string(text.begin(), text.end()));
  return path.is_absolute() ? path : get_config_dir() / path;
}

std::optional<std::string> read_mqtt_password(const std::filesystem::path& path, std::string& error) {
  error.clear();
  const auto fail = [&](std::string_view why) -> std::optional<std::string> {
    error = "mqtt_password_file " + shown_value(Settings(path_utf8(path))) + ": " + std::string(why);
    return std::nullopt;
  };
  if (path.empty()) return fail("no file named");
  std::error_code ec;
  // Asked separately because on Linux opening a folder for reading can succeed and fail only at
  // the read, with a less helpful message.
  if (std::filesystem::is_directory(path, ec)) return fail("is a folder, not a file");
  // Cleared first so that a value left by some earlier call is not reported as the reason. If the
  // open sets none, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  // The stream keeps no reason of its own; the C library's open left it in errno.
  if (!in) return fail("cannot be read: " + std::generic_category().message(errno != 0 ? errno : EIO));
  // One byte past the bound tells a file that is too large without reading it whole.
  std::string bytes(kMaxMqttPasswordFileBytes + 1, '\0');
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here. Only
  // bad() means a real read error, and gcount tells how much arrived.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return fail("cannot be read: " + std::make_error_code(std::errc::io_error).message());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // What is refused is wiped before it goes: no copy of it stays in freed memory.
  const auto refuse = [&](std::string_view why) {
    std::fill(bytes.begin(), bytes.end(), '\0');
    return fail(why);
  };
  if (bytes.size() > kMaxMqttPasswordFileBytes)
    return refuse("is larger than " + std::to_string(kMaxMqttPasswordFileBytes) +
                  " bytes: a password file holds the password alone");
  // Editors end a file with a line break, so exactly one is taken off. "secret" with one line feed
  // gives six characters; with two, the remaining one makes the file fail the single-line test
  // below. Spaces are kept as part of the password.
  if (bytes.ends_with("\r\n")) bytes.resize(bytes.size() - 2);
  else if (bytes.ends_with('\n')) bytes.pop_back();
  if (bytes.empty()) return refuse("is empty");
  if (bytes.find_first_of("\r\n") != std::string::npos)
    return refuse("holds more than one line: a password file holds the password alone");
  if (bytes.find('\0') != std::string::npos) return refuse("holds a NUL byte, which no password can");
  return bytes;
}

// The shortest form that reads back: 15.0 gives "15" and 2.5 gives "2.5". A double needs at most
// 24 characters this way, so the buffer cannot run out and the result code is not checked.
std::string seconds_text(double seconds) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, res.ptr);
}

// The environment variable is asked for first on every platform, so setting it moves the whole
// folder; without it the platform's default root is used. The folder is not created here but in
// save_config.
std::filesystem::path get_config_dir() {
  const auto root = platform::env_path("PROGRAMDATA").value_or(platform::default_data_root());
  return root / "Orlenby" / "Kestrova3 Bridge";
}

std::filesystem::path get_config_path() { return get_config_dir() / "config.json"; }
std::filesystem::path get_channels_path() { return get_config_dir() / "channels.xml"; }

// Deletes temporary files that an interrupted save left in the config folder. It goes by name
// alone and cannot tell a leftover from the file of a save in progress, so it must not run beside
// one. Errors are ignored, and a missing folder simply ends the loop before it starts.
void remove_stale_temp_files() {
  const std::filesystem::path dir = get_config_dir();
  // platform::write_file_atomically names its temporary file "<file>.tmp-<unique part>".
  const std::u8string prefixes[] = {get_config_path().filename().u8string() + u8".tmp-",
                                    get_channels_path().filename().u8string() + u8".tmp-"};
  std::vector<std::filesystem::path> stale;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    if (std::ranges::none_of(prefixes, [&name](const std::u8string& p) { return name.starts_with(p); })) continue;
    // The entry itself, not what a link of such a name points to.
    std::error_code type_ec;
    // If the type cannot be read, symlink_status returns a type other than regular and the entry
    // is left alone, as are folders and links.
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) stale.push_back(it->path());
  }
  // Removed after the listing: a folder changed while it is read may skip or repeat names.
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

// Searches on the first call and remembers the result. It returns a copy because a reference could
// be changed by set_resource_dir once the lock is released.
std::filesystem::path resource_dir() {
  std::lock_guard lock(g_resource_mutex);
  if (!g_resource_dir) g_resource_dir = find_resource_dir();
  return *g_resource_dir;
}

// Takes the place of the search, or of its earlier result, for later calls. Paths already handed
// out do not change.
void set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_resource_mutex);
  g_resource_dir = std::move(dir);
}

std::filesystem::path get_resource_path(std::string_view filename) {
  return resource_dir() / std::filesystem::path(std::u8string(filename.begin(), filename.end()));
}

// The base that load_config_file lays the file over, so these are the values a key missing from
// the file gets. settings_from_config has fallbacks of its own in a fresh AppSettings, used when
// its argument lacks a key; a default changed here needs the same change there.
Settings default_config() {
  return Settings{
      {"expedition_ip", "127.0.0.1"},
      {"expedition_port", "5010"},
      {"api_ip", "0.0.0.0"},
      {"api_port", "5001"},
      {"auto_start", false},
      {"use_boatlengths", false},
      {"boatlength_m", "15.0"},
      {"convert_bearings", false},
      {"use_manual_magvar", false},
      {"manual_magvar", "0.0"},
      {"convert_depth_feet", false},
      {"channel_precision", Settings::object()},
      {"stale_after_seconds", seconds_json(ExpeditionDataStore::kDefaultStaleAfterSeconds)},
      {"history_minutes", ExpeditionDataStore::kDefaultHistoryMinutes},
      {"api_allow_origin", ""},
      {"mqtt_broker", ""},
      {"mqtt_username", ""},
      {"mqtt_password_file", ""},
      {"mqtt_topic_prefix", ""},
      {"mqtt_interval_seconds", seconds_json(kDefaultMqttIntervalSeconds)},
      {"record", false},
      {"record_max_mb", kDefaultRecordMaxMb},
  };
}

// Always returns a usable configuration: whatever goes wrong, `config` holds the full defaults,
// while `file`, `fault` and the position tell what happened. The checks on the raw bytes come
// before the parser because it would accept some of what they refuse.
LoadedConfig load_config_file() {
  LoadedConfig loaded;
  loaded.config = default_config();
  // A view into the bytes read below, declared here so that `refused` can work out positions. It
  // is valid only while those bytes live, so `refused` may be called only inside the try block.
  std::string_view text;
  const auto refused = [&](ConfigFileState state, std::size_t offset, std::string fault) {
    loaded.file = state;
    std::tie(loaded.line, loaded.column) = text_position(text, offset);
    loaded.fault = std::move(fault);
    return loaded;
  };
  try {
    const std::filesystem::path path = get_config_path();
    std::error_code read_error;
    const auto bytes = read_file(path, &read_error);
    if (!bytes) {
      std::error_code ec;
      // Tells a file that is there but cannot be read from one that is missing. The latter is no
      // fault, and `loaded` goes back with the state it started with.
      if (std::filesystem::exists(path, ec)) {
        loaded.file = ConfigFileState::unreadable;
        loaded.fault = "could not be read: " + read_error.message();
      }
      return loaded;
    }
    text = *bytes;
    if (const auto bad = not_plain_utf8(text)) return refused(ConfigFileState::not_utf8, bad->first, bad->second);
    if (const auto deep = nests_too_deep(text))
      return refused(ConfigFileState::too_deep, *deep,
                     "arrays and objects nested deeper than " + std::to_string(kMaxConfigNesting) + " levels");
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return refused(ConfigFileState::not_object, 0, "the file is empty");
    Settings file;
    try {
      file = Settings::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Settings::parse_error& e) {
      // e.byte counts from 1 and points at the byte read last (past the end at the end).
      return refused(ConfigFileState::not_object, e.byte > 0 ? e.byte - 1 : 0, parse_error_text(e.what()));
    }
    if (!file.is_object()) {
      const std::string_view type = file.type_name();
      // Of the type names that can get here only "array" needs "an"; "object" has been ruled out,
      // and null is named without an article.
      const bool vowel = type == "array";
      const std::string what = file.is_null() ? "null" : std::string(vowel ? "an " : "a ") + std::string(type);
      return refused(ConfigFileState::not_object, start, what + ", not a JSON object");
    }
    // The parser already resolved repeated keys: the later value, in the first key's place.
    for (auto& [key, value] : *file.get_ptr<Settings::object_t*>()) loaded.config[key] = std::move(value);
    // Keys the file does not mention still hold their defaults, and keys the program does not know
    // have been carried over too.
    loaded.file = ConfigFileState::used;
    return loaded;
  } catch (const std::exception& e) {
    // Starts afresh because the exception may have come while the file's values were being moved
    // in, which would leave `loaded` half filled.
    LoadedConfig failed;
    failed.config = default_config();
    failed.file = ConfigFileState::unreadable;
    failed.fault = std::string("could not be read: ") + e.what();
    return failed;
  }
}

// Drops the state and the fault, so a caller cannot tell a broken file from a missing one. Code
// that may save over the file should use load_config_file.
Settings load_config() { return load_config_file().config; }

std::string config_fault_text(const LoadedConfig& loaded) {
  if (loaded.usable()) return {};
  // text_position counts from 1, so a line of 0 means that the fault has no place in the text, as
  // when the file could not be read.
  if (loaded.line == 0) return loaded.fault;
  return "line " + std::to_string(loaded.line) + ", column " + std::to_string(loaded.column) + ": " + loaded.fault;
}

// One line about the file for the user. The states without a case of their own all stand for a
// file that was refused, and they share the fault text.
std::string config_file_text(const LoadedConfig& loaded, std::string_view path) {
  const std::string p(path);
  switch (loaded.file) {
    case ConfigFileState::used: return "Settings from " + p;
    case ConfigFileState::missing: return "No config.json at " + p + ": the defaults are used";
    default: return p + ": " + config_fault_text(loaded);
  }
}

// Builds a name next to config.json by adding to its file name. `+=` on a path appends text, where
// `/` would start a new component.
std::filesystem::path unreadable_config_path(std::time_t when) {
  std::tm local{};
  // A zeroed time still makes a usable name, "19000100-000000" at its end, so a failing clock
  // conversion does not stop the file from being kept.
  if (!platform::local_time(when, local)) local = std::tm{};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::filesystem::path aside = get_config_path();
  aside += ".unreadable-";
  aside += stamp;
  return aside;
}

// Moves the refused config.json aside so that a later save cannot destroy what the user wrote.
// Returns the outcome and the name used; the name is empty when there was nothing to move or the
// move failed.
KeptConfig keep_unreadable_config(const std::filesystem::path& aside) {
  // More files of one second than anyone keeps: past them something is wrong.
  constexpr int kMaxNames = 100;
  const std::filesystem::path path = get_config_path();
  std::error_code ec;
  // Looks at the entry itself, so a link whose target is gone still counts as present. Nothing to
  // move is a success. Other errors go on to the rename, which reports the reason.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
    return {{true, {}}, {}};
  // Tries `aside`, then `aside` with "-2", "-3" and so on up to "-100". The rename itself refuses
  // a taken name, which leaves no gap between a check and the move. Any error other than a taken
  // name ends the search, since another name would not help.
  for (int n = 1; n <= kMaxNames; ++n) {
    std::filesystem::path name = aside;
    if (n > 1) name += "-" + std::to_string(n);
    std::error_code error;
    if (platform::rename_no_replace(path, name, &error)) return {{true, {}}, name};
    if (error != std::errc::file_exists) return {{false, error.message()}, {}};
  }
  return {{false, "no free name beside it"}, {}};
}

// Lays the settings out as JSON indented by two spaces, with the given line end. Characters beyond
// ASCII are written as escapes, so the file is plain ASCII.
std::string settings_text(const Settings& config, std::string_view line_end) {
  // Text from the program's own fields may hold broken UTF-8; write U+FFFD for it
  // rather than lose the whole file.
  std::string text = config.dump(2, ' ', /*ensure_ascii=*/true, Settings::error_handler_t::replace);
  if (line_end == "\n") return text;
  // Strings are written escaped, so every raw line feed is a line end of the layout.
  std::string out;
  // Leaves some room for line ends longer than one byte; it is a guess to save reallocations, and
  // the text may outgrow it.
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += line_end;
    else out += c;
  }
  return out;
}

// Creates the folder if needed and writes the file atomically. Exceptions are turned into a failed
// SaveResult, so callers have one place to look for errors.
SaveResult save_config(const Settings& config) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(get_config_dir(), ec);
    if (ec) return {false, ec.message()};
    return save_file_atomically(get_config_path(), settings_text(config, platform::native_line_end()));
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Reads the known keys into typed fields and never refuses the whole: a value that will not do
// leaves the default in place, and the strictly read keys add a sentence to `problems`. Ports,
// addresses and other plain texts are taken as they stand and not checked here.
AppSettings settings_from_config(const Settings& config) {
  AppSettings s;
  if (!config.is_object()) return s;
  // The default moves into the fallback argument and comes back as the result when the key is
  // missing, so the field is never left empty by the move.
  s.expedition_ip = text_setting(config, "expedition_ip", std::move(s.expedition_ip));
  s.expedition_port = text_setting(config, "expedition_port", std::move(s.expedition_port));
  s.api_ip = text_setting(config, "api_ip", std::move(s.api_ip));
  s.api_port = text_setting(config, "api_port", std::move(s.api_port));
  s.auto_start = flag_setting(config, "auto_start");
  s.use_boatlengths = flag_setting(config, "use_boatlengths");
  s.boatlength_m = text_setting(config, "boatlength_m", std::move(s.boatlength_m));
  s.convert_bearings = flag_setting(config, "convert_bearings");
  s.use_manual_magvar = flag_setting(config, "use_manual_magvar");
  s.manual_magvar = text_setting(config, "manual_magvar", std::move(s.manual_magvar));
  s.convert_depth_feet = flag_setting(config, "convert_depth_feet");
  s.channel_precision = precision_setting(config);
  stale_after_setting(config, s);
  whole_setting(config, "history_minutes", 0, kMaxHistory, "minutes", s.history_minutes, s.problems);
  allow_origin_setting(config, s);
  mqtt_broker_setting(config, s);
  mqtt_text_setting(config, "mqtt_username", s.mqtt_username, parse_mqtt_username,
                    "allowed: up to " + std::to_string(kMaxMqttUsernameBytes) + " bytes without NUL",
                    [] { return "no user name is sent"; }, s.problems);
  mqtt_text_setting(config, "mqtt_password_file", s.mqtt_password_file, parse_mqtt_password_file,
                    "allowed: the path of the file holding the password",
                    [] { return "no password is sent"; }, s.problems);
  // On refusal the field has not been changed, so effective_topic_prefix names the prefix that
  // will really be in use.
  mqtt_text_setting(config, "mqtt_topic_prefix", s.mqtt_topic_prefix, parse_mqtt_topic_prefix,
                    "allowed: \"\" for kv3/<host name>, or up to " + std::to_string(kMaxMqttTopicPrefixBytes) +
                        " bytes without '+', '#' or a '/' at either end",
                    [&s] { return "the default " + effective_topic_prefix(s) + " is used"; }, s.problems);
  mqtt_interval_setting(config, s);
  s.record = flag_setting(config, "record");
  whole_setting(config, "record_max_mb", kMinRecordMaxMb, kMaxRecordMaxMb, "megabytes", s.record_max_mb,
                s.problems);
  return s;
}

// The way back from settings_from_config. It holds the known keys only and not `problems`, so
// saving the result as it stands drops any other keys the file had.
Settings config_from_settings(const AppSettings& settings) {
  Settings precision = Settings::object();
  // JSON keys are text, so channel numbers are written in plain decimal, which precision_setting
  // reads back. If a channel were listed twice, the later value would win, as it does on reading.
  for (const auto& [num, places] : settings.channel_precision) precision[std::to_string(num)] = places;
  return Settings{
      {"expedition_ip", settings.expedition_ip},
      {"expedition_port", settings.expedition_port},
      {"api_ip", settings.api_ip},
      {"api_port", settings.api_port},
      {"auto_start", settings.auto_start},
      {"use_boatlengths", settings.use_boatlengths},
      {"boatlength_m", settings.boatlength_m},
      {"convert_bearings", settings.convert_bearings},
      {"use_manual_magvar", settings.use_manual_magvar},
      {"manual_magvar", settings.manual_magvar},
      {"convert_depth_feet", settings.convert_depth_feet},
      {"channel_precision", std::move(precision)},
      {"stale_after_seconds", seconds_json(settings.stale_after_seconds)},
      {"history_minutes", settings.history_minutes},
      {"api_allow_origin", settings.api_allow_origin},
      {"mqtt_broker", settings.mqtt_broker},
      {"mqtt_username", settings.mqtt_username},
      {"mqtt_password_file", settings.mqtt_password_file},
      {"mqtt_topic_prefix", settings.mqtt_topic_prefix},
      {"mqtt_interval_seconds", seconds_json(settings.mqtt_interval_seconds)},
      {"record", settings.record},
      {"record_max_mb", settings.record_max_mb},
  };
}

}  // namespace kv3
