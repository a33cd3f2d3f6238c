// Where the program keeps its files (the machine-wide data directory and the
// read-only resources installed with it), and the settings file config.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/file_io.hpp"

namespace kv3 {

// ---- storage locations ----

// PROGRAMDATA when set, else the platform's data root, then "Orlenby/Kestrova3 Bridge".
// Only computes the path: reading never creates the directory.
std::filesystem::path get_config_dir();
std::filesystem::path get_config_path();    // config.json in the data directory
std::filesystem::path get_channels_path();  // channels.xml in the data directory

// Removes the temporary files a crash during an atomic replace of config.json
// or channels.xml left in the data directory: the regular files named
// config.json.tmp-* and channels.xml.tmp-*, nothing else (links and folders
// of such names stay). A missing directory or a file that cannot go is no
// error. Called at start, before the catalogue is first read.
void remove_stale_temp_files();

// A file below the resource directory: next to the executable when the
// resources are installed there, otherwise the source tree of this build.
std::filesystem::path get_resource_path(std::string_view filename);
std::filesystem::path resource_dir();
// Points the resources elsewhere (tests, relocated installs).
void set_resource_dir(std::filesystem::path dir);

// ---- the settings file ----

// The settings object: member order is kept, as it is written back in order.
using Settings = nlohmann::ordered_json;

// The members with their defaults, in their documented order.
Settings default_config();
// Arrays and objects nested deeper than this (the top-level object is level 1)
// make a file unusable: copying and writing such values recurses once per level.
inline constexpr int kMaxConfigNesting = 1000;
// What became of config.json when it was read, so a log can say which file
// counted, or why none did.
enum class ConfigFileState { used, missing, unreadable, not_utf8, too_deep, not_object };
struct LoadedConfig {
  Settings config;
  ConfigFileState file = ConfigFileState::missing;
  // A file that is there but could not be used: where (line and column from
  // 1, the column in characters as an editor counts them; both 0 when the
  // file could not be read at all) and what was found there.
  std::size_t line = 0;
  std::size_t column = 0;
  std::string fault;
  // The file counted, or there was none: nothing the user wrote is set aside.
  bool usable() const { return file == ConfigFileState::used || file == ConfigFileState::missing; }
};
// The defaults with every member of config.json laid over them; the bare
// defaults when the file is missing or is not a UTF-8 JSON object (or nests
// beyond kMaxConfigNesting). Never fails.
LoadedConfig load_config_file();
Settings load_config();  // load_config_file().config
// Where and why a file that could not be used failed: "line 1, column 21:
// syntax error while parsing object key - unexpected end of input; expected
// string literal", or "could not be read: Permission denied". Empty when usable.
std::string config_fault_text(const LoadedConfig& loaded);
// One line for the log: "Settings from <path>", "No config.json at <path>: the
// defaults are used", or "<path>: " and the fault.
std::string config_file_text(const LoadedConfig& loaded, std::string_view path);
// The name a config.json that could not be used is kept under, beside it,
// from the local time: "config.json.unreadable-20250102-101500".
std::filesystem::path unreadable_config_path(std::time_t when);
// Renames config.json to `aside`, or when that name is taken to the first
// free one of aside-2, aside-3...: nothing is ever replaced. The name it got,
// empty when no config.json was there any more to keep.
struct KeptConfig {
  SaveResult result;
  std::filesystem::path path;
};
KeptConfig keep_unreadable_config(const std::filesystem::path& aside);
// Writes config.json in its written form (two-space indent, ASCII with \u
// escapes, no final line end, the platform's line ends), replacing the file
// atomically. False when the directory or the file cannot be written, with
// the OS's words for why.
SaveResult save_config(const Settings& config);
// The written form of a settings object, with the given line end.
std::string settings_text(const Settings& config, std::string_view line_end);

// Bounds of the MQTT settings.
inline constexpr int kMqttPort = 1883;
inline constexpr int kMqttTlsPort = 8883;
// A DNS name has at most 253 characters.
inline constexpr std::size_t kMaxMqttHostBytes = 253;
// A user name brokers take is short; the bound keeps the log's Settings line a line.
inline constexpr std::size_t kMaxMqttUsernameBytes = 256;
// Linux's PATH_MAX: no system opens a longer name.
inline constexpr std::size_t kMaxMqttPasswordPathBytes = 4096;
// A password is one line of at most a few hundred bytes: a bigger file is the
// wrong file, and is never read whole.
inline constexpr std::size_t kMaxMqttPasswordFileBytes = 4096;
// Leaves room for "/channels/" and a channel name of 256 bytes within the
// publisher's bound on a topic.
inline constexpr std::size_t kMaxMqttTopicPrefixBytes = 128;
// A tenth of a second is already ten times the feed's usual rate; a minute is
// as stale as a shore team takes.
inline constexpr double kMinMqttIntervalSeconds = 0.1;
inline constexpr double kMaxMqttIntervalSeconds = 60.0;
inline constexpr double kDefaultMqttIntervalSeconds = 1.0;

// The race log's bound on the logs folder: past it the oldest days go. From a
// megabyte (a test, a nearly full card) to a terabyte (beyond any disk a
// navigation laptop carries).
inline constexpr int kDefaultRecordMaxMb = 1024;
inline constexpr int kMinRecordMaxMb = 1;
inline constexpr int kMaxRecordMaxMb = 1 << 20;

// The settings as the program uses them, each value read the forgiving way:
// a flag that is not a JSON boolean is false; a text held as a number is that
// number's decimal text, one held as null is empty; channel_precision keeps
// only integer-text keys with JSON-integer values.
struct AppSettings {
  std::string expedition_ip = "127.0.0.1";
  std::string expedition_port = "5010";
  std::string api_ip = "0.0.0.0";
  std::string api_port = "5001";
  bool auto_start = false;
  bool use_boatlengths = false;
  std::string boatlength_m = "15.0";
  bool convert_bearings = false;
  bool use_manual_magvar = false;
  std::string manual_magvar = "0.0";
  bool convert_depth_feet = false;
  ChannelPrecisions channel_precision;  // in file order; values as read (the store keeps 0..2)
  // Seconds after which a value leaves the watch's answers; 0 never.
  double stale_after_seconds = ExpeditionDataStore::kDefaultStaleAfterSeconds;
  // Minutes of one-value-a-second history every channel keeps; 0 none.
  int history_minutes = ExpeditionDataStore::kDefaultHistoryMinutes;
  // Who may read the API from a page of another origin: empty nobody, "*"
  // anyone, else one origin in the form a browser sends it.
  std::string api_allow_origin;
  // MQTT publishing: the broker as written ("" off, see parse_mqtt_broker),
  // the user name, the path of the file that holds the password (never the
  // password itself), the topic prefix ("" for kv3/<host name>) and the
  // seconds between two looks at the store.
  std::string mqtt_broker;
  std::string mqtt_username;
  std::string mqtt_password_file;
  std::string mqtt_topic_prefix;
  double mqtt_interval_seconds = kDefaultMqttIntervalSeconds;
  // The race log: recording from each Start to its Stop, and the logs folder's bound.
  bool record = false;
  int record_max_mb = kDefaultRecordMaxMb;
  // What config.json held that could not be used, one sentence each, for the log.
  std::vector<std::string> problems;
};
// A number of seconds for stale_after_seconds, read from typed or stored text:
// absent unless it is a number from 0 to ExpeditionDataStore::kMaxStaleAfterSeconds.
std::optional<double> parse_stale_after(std::string_view text);
// A number of minutes for history_minutes, read the same way: absent unless it
// is a whole number from 0 to ExpeditionDataStore::kMaxHistoryMinutes.
std::optional<int> parse_history_minutes(std::string_view text);
// An api_allow_origin as typed or stored: "" (no one), "*", or one origin
// "scheme://host[:port]" with scheme http or https and no path, given back
// as a browser writes it (lower case, no default port); absent otherwise.
// An origin is never longer than kMaxOriginLength: a host name has at most
// 253 characters, and a longer text can only be a mistake.
inline constexpr std::size_t kMaxOriginLength = 300;
std::optional<std::string> parse_allow_origin(std::string_view text);

// ---- MQTT publishing ----

struct MqttBroker {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  int port = kMqttPort;
  bool tls = false;

  bool operator==(const MqttBroker&) const = default;
};
// An mqtt_broker as written: "host:port", "host" (port 1883),
// "mqtt://host:port", "mqtts://host:port" for TLS (port 8883 when left out),
// an IPv6 address in brackets "[::1]:1883"; surrounding white space is
// ignored. Absent with `error` empty for "" (publishing off); absent with a
// sentence naming the key and the value for anything else, as
// `mqtt_broker "x:99999": port must be 1 to 65535`.
std::optional<MqttBroker> parse_mqtt_broker(std::string_view text, std::string& error);
// An mqtt_topic_prefix as typed or stored: "" or at most
// kMaxMqttTopicPrefixBytes of UTF-8 without '+', '#', NUL or a '/' at either
// end; absent with the sentence why otherwise.
std::optional<std::string> parse_mqtt_topic_prefix(std::string_view text, std::string& error);
// An mqtt_username or mqtt_password_file as typed or stored: at most
// kMaxMqttUsernameBytes or kMaxMqttPasswordPathBytes, without NUL; absent
// with the sentence why otherwise.
std::optional<std::string> parse_mqtt_username(std::string_view text, std::string& error);
std::optional<std::string> parse_mqtt_password_file(std::string_view text, std::string& error);
// Seconds between two publications: a number from kMinMqttIntervalSeconds to
// kMaxMqttIntervalSeconds, read as parse_stale_after reads its text.
std::optional<double> parse_mqtt_interval(std::string_view text);
// "kv3/<host name>", the name lower-cased (ASCII), spaces as '-' and any
// character a topic level cannot hold as '_'; "kv3/bridge" without a name.
std::string default_topic_prefix(std::string_view host_name);
// The prefix publishing uses: mqtt_topic_prefix, or the default for this
// machine's name when that is empty.
std::string effective_topic_prefix(const AppSettings& settings);
// The password file's path: mqtt_password_file, a relative one taken from
// the data directory (a service's working folder is "/"); empty when unset.
std::filesystem::path mqtt_password_path(const AppSettings& settings);
// The password: the file's bytes with one trailing line end ("\n" or "\r\n")
// taken off. Absent when the file cannot be read, is a folder, is larger than
// kMaxMqttPasswordFileBytes, is empty, or holds a second line or a NUL byte;
// `error` then names the file and the reason, and never holds a byte of it.
std::optional<std::string> read_mqtt_password(const std::filesystem::path& path, std::string& error);

// Its text for the Settings entry and the log: "10", "2.5".
std::string seconds_text(double seconds);
AppSettings settings_from_config(const Settings& config);
// A value as config.json holds it, for a problem's sentence: its JSON text,
// cut with "..." where it would make a line of the log too long.
std::string shown_value(const Settings& value);
// The object written at close: the members in order.
Settings config_from_settings(const AppSettings& settings);

}  // namespace kv3
