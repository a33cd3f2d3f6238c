#include "kv3_bridge/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

std::mutex g_resource_mutex;
std::optional<std::filesystem::path> g_resource_dir;

// Next to the program (Windows, or a folder copied whole), then the installed
// data folder (share/kv3-bridge beside bin/ on Linux), then the source tree of
// a development build.
std::filesystem::path find_resource_dir() {
  const auto holds_resources = [](const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / "kv3_bridge" / "channels.xml", ec);
  };
  if (auto exe = platform::executable_dir()) {
    if (holds_resources(*exe)) return *exe;
    const std::filesystem::path installed = (*exe / KV3_DATA_FROM_BIN).lexically_normal();
    if (holds_resources(installed)) return installed;
  }
  return std::filesystem::path(KV3_SOURCE_DIR);
}

// What the parser lets through although a JSON text never holds it: a leading
// byte-order mark (skipped) and a NUL byte (taken for the end of the input,
// whatever follows it).
bool plain_utf8_text(std::string_view bytes) {
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  return !bytes.starts_with(kUtf8Bom) && bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes);
}

// True when arrays and objects nest deeper than kMaxConfigNesting. Run on the raw
// bytes before parsing, so an absurd file never becomes a tree that would
// overflow the stack when copied or written. Only exact for valid JSON, which
// is all that matters: anything else fails to parse anyway.
bool nests_too_deep(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxConfigNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// A float's text as Python's str() writes it, the form these settings have
// always had: the shortest digits that read back, an exponent below 1e-4 and
// from 1e16 (at least two digits), and ".0" after an integral value.
std::string python_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-d.ddde+XX"
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exponent_text = sci.substr(e_pos + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else {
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
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return python_float_text(value.get<double>());
  return value.dump(-1, ' ', false, Settings::error_handler_t::replace);
}

bool flag_setting(const Settings& config, const char* key) {
  const auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

// A JSON integer that fits an int; anything else (true, 1.0, "1", huge) is absent.
std::optional<int> int_value(const Settings& value) {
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
    if (const auto [pos, added] = position.try_emplace(*num, out.size()); !added) {
      out[pos->second].second = *places;
    } else {
      out.emplace_back(*num, *places);
    }
  }
  return out;
}

constexpr double kMaxStale = ExpeditionDataStore::kMaxStaleAfterSeconds;

// A value as config.json holds it, for a problem's sentence. The log line stays
// a line: past this many bytes the text is cut (at a character's start).
constexpr std::size_t kMaxShownValueBytes = 600;
std::string shown_value(const Settings& value) {
  std::string shown = value.dump(-1, ' ', false, Settings::error_handler_t::replace);
  if (shown.size() <= kMaxShownValueBytes) return shown;
  std::size_t cut = kMaxShownValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  return shown.substr(0, cut) + "...";
}

// A number or a number's text in range; anything else keeps the default and is reported.
void stale_after_setting(const Settings& config, AppSettings& s) {
  const auto it = config.find("stale_after_seconds");
  if (it == config.end()) return;
  std::optional<double> seconds;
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
  s.problems.push_back("stale_after_seconds is " + shown_value(*it) +
                       ", not a number of seconds from 0 to " +
                       seconds_text(kMaxStale) + ": " + seconds_text(s.stale_after_seconds) +
                       " is used");
}

// A string that parse_allow_origin takes; anything else allows no other origin and is reported.
void allow_origin_setting(const Settings& config, AppSettings& s) {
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

// Whole seconds as an integer, as a person would write them.
Settings seconds_json(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return static_cast<std::int64_t>(seconds);
  return seconds;
}

}  // namespace

std::optional<double> parse_stale_after(std::string_view text) {
  const auto v = parse_double(text);
  if (!v || !(*v >= 0 && *v <= kMaxStale)) return std::nullopt;  // NaN fails both
  return *v;
}

std::optional<std::string> parse_allow_origin(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t == "*") return std::string(t);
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
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto port = parse_int(rest);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  // A browser leaves the scheme's own port out of the Origin it sends.
  const bool default_port = (scheme == "http://" && *port == 80) || (scheme == "https://" && *port == 443);
  if (!default_port) out += ":" + std::to_string(*port);
  return out;
}

std::string seconds_text(double seconds) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, res.ptr);
}

std::filesystem::path get_config_dir() {
  const auto root = platform::env_path("PROGRAMDATA").value_or(platform::default_data_root());
  return root / "Orlenby" / "Kestrova3 Bridge";
}

std::filesystem::path get_config_path() { return get_config_dir() / "config.json"; }
std::filesystem::path get_channels_path() { return get_config_dir() / "channels.xml"; }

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
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) stale.push_back(it->path());
  }
  // Removed after the listing: a folder changed while it is read may skip or repeat names.
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

std::filesystem::path resource_dir() {
  std::lock_guard lock(g_resource_mutex);
  if (!g_resource_dir) g_resource_dir = find_resource_dir();
  return *g_resource_dir;
}

void set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_resource_mutex);
  g_resource_dir = std::move(dir);
}

std::filesystem::path get_resource_path(std::string_view filename) {
  return resource_dir() / std::filesystem::path(std::u8string(filename.begin(), filename.end()));
}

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
      {"api_allow_origin", ""},
  };
}

LoadedConfig load_config_file() {
  LoadedConfig loaded{default_config(), ConfigFileState::missing};
  try {
    const std::filesystem::path path = get_config_path();
    const auto bytes = read_file(path);
    if (!bytes) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) loaded.file = ConfigFileState::unreadable;
      return loaded;
    }
    if (!plain_utf8_text(*bytes)) {
      loaded.file = ConfigFileState::not_utf8;
      return loaded;
    }
    if (nests_too_deep(*bytes)) {
      loaded.file = ConfigFileState::too_deep;
      return loaded;
    }
    Settings file = Settings::parse(*bytes, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!file.is_object()) {  // also a failed parse, which is "discarded"
      loaded.file = ConfigFileState::not_object;
      return loaded;
    }
    // The parser already resolved repeated keys: the later value, in the first key's place.
    for (auto& [key, value] : *file.get_ptr<Settings::object_t*>()) loaded.config[key] = std::move(value);
    loaded.file = ConfigFileState::used;
    return loaded;
  } catch (const std::exception&) {
    return {default_config(), ConfigFileState::unreadable};
  }
}

Settings load_config() { return load_config_file().config; }

std::string config_file_text(ConfigFileState file, std::string_view path) {
  const std::string p(path);
  constexpr std::string_view kDefaults = ": the defaults are used";
  switch (file) {
    case ConfigFileState::used: return "Settings from " + p;
    case ConfigFileState::missing: return "No config.json at " + p + std::string(kDefaults);
    case ConfigFileState::unreadable: return p + " could not be read" + std::string(kDefaults);
    case ConfigFileState::not_utf8: return p + " is not UTF-8 JSON text" + std::string(kDefaults);
    case ConfigFileState::too_deep:
      return p + " nests deeper than " + std::to_string(kMaxConfigNesting) + " levels" + std::string(kDefaults);
    case ConfigFileState::not_object: return p + " is not a JSON object" + std::string(kDefaults);
  }
  return p + std::string(kDefaults);
}

std::string settings_text(const Settings& config, std::string_view line_end) {
  // Text from the program's own fields may hold broken UTF-8; write U+FFFD for it
  // rather than lose the whole file.
  std::string text = config.dump(2, ' ', /*ensure_ascii=*/true, Settings::error_handler_t::replace);
  if (line_end == "\n") return text;
  // Strings are written escaped, so every raw line feed is a line end of the layout.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += line_end;
    else out += c;
  }
  return out;
}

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

AppSettings settings_from_config(const Settings& config) {
  AppSettings s;
  if (!config.is_object()) return s;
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
  allow_origin_setting(config, s);
  return s;
}

Settings config_from_settings(const AppSettings& settings) {
  Settings precision = Settings::object();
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
      {"api_allow_origin", settings.api_allow_origin},
  };
}

}  // namespace kv3
