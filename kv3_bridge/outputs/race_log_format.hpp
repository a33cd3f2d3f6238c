// The race log's files, as the recorder writes them and the replay and the
// export read them: one SQLite database per local day in the data folder's
// logs/, "YYYY-MM-DD.sqlite", in WAL mode.
//
//   sentences(received REAL, text TEXT)    each sentence as received, without its line end;
//                                          received: Unix time in seconds
//   events(time REAL, kind TEXT, detail TEXT)
//                                          the link's events (kinds below)
//   meta(key TEXT PRIMARY KEY, value TEXT) program_version, catalogue_sha256 and
//                                          settings, as of the day's last Start
//
// A "settings" event at each Start holds, as a JSON object with config.json's
// keys, the settings that change values (conversions, boat length, MagVar),
// so an export reads every sentence as the bridge read it then.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "kv3_bridge/config.hpp"

namespace kv3::race_log {

inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS sentences(received REAL NOT NULL, text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sentences_received ON sentences(received);"
    "CREATE TABLE IF NOT EXISTS events(time REAL NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_time ON events(time);";

// meta keys
inline constexpr std::string_view kMetaProgramVersion = "program_version";
inline constexpr std::string_view kMetaCatalogueHash = "catalogue_sha256";  // of channels.xml's bytes, hex
inline constexpr std::string_view kMetaSettings = "settings";               // as the "settings" event's detail

// Event kinds, and what their detail holds.
inline constexpr std::string_view kStart = "start";          // "host:port" of Expedition
inline constexpr std::string_view kSettings = "settings";    // value_settings() as JSON text
inline constexpr std::string_view kConnected = "connected";  // the link's line, "Connected to host:port"
inline constexpr std::string_view kClosed = "closed";        // "Connection closed by server"
inline constexpr std::string_view kRefused = "refused";      // "Connection refused to host:port"
inline constexpr std::string_view kTimeout = "timeout";      // "Connection timeout to host:port"
inline constexpr std::string_view kName = "name";            // "User channel 203 name: Trim"
inline constexpr std::string_view kInfo = "info";            // any other line of the link
inline constexpr std::string_view kError = "error";          // any error line of the link
inline constexpr std::string_view kStop = "stop";            // ""

// The folder of the day files: logs/ in the data folder.
std::filesystem::path logs_dir();
// "2027-01-02.sqlite": the local date of t.
std::string file_name(std::time_t t);
// The settings that change the values the bridge stores, with config.json's keys.
Settings value_settings(const AppSettings& settings);

}  // namespace kv3::race_log
