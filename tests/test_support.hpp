// Shared fixtures: every test that touches files gets its own data directory
// (PROGRAMDATA) and, when it needs one, its own resource folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::test {

// A fresh temporary folder, removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

// Points PROGRAMDATA at a fresh folder and the resources at another, and puts
// both back afterwards. The data directory itself is not created.
class IsolatedFiles {
 public:
  IsolatedFiles();
  ~IsolatedFiles();
  std::filesystem::path data_dir() const;              // .../Orlenby/Kestrova3 Bridge
  std::filesystem::path resources() const { return _resources.path(); }
  std::filesystem::path default_catalogue() const;    // resources/kv3_bridge/channels.xml
  void install_default_catalogue(std::string_view xml) const;
  void write_user_catalogue(std::string_view xml) const;

 private:
  TempDir _root;
  TempDir _resources;
  std::optional<std::filesystem::path> _old_programdata;
};

// True for a Windows build running under Wine, whose sockets differ from Windows' in small ways.
bool running_under_wine();

// Sets an environment variable of this process, or removes it when `value` is absent.
void set_env(const char* name, const std::optional<std::filesystem::path>& value);

void write_file(const std::filesystem::path& path, std::string_view bytes);

// The error file a firewall command line names (base64 of its UTF-8 path, as
// PowerShell decodes it); empty when it names none.
std::filesystem::path firewall_error_file(const std::string& parameters);
// The text with each "\n" replaced by line_end.
std::string with_line_ends(std::string_view text, std::string_view line_end);
std::string read_file_text(const std::filesystem::path& path);

// The file written with every setting at its default, with "\n" line ends.
inline constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"expedition_ip\": \"127.0.0.1\",\n"
    "  \"expedition_port\": \"5010\",\n"
    "  \"api_ip\": \"0.0.0.0\",\n"
    "  \"api_port\": \"5001\",\n"
    "  \"auto_start\": false,\n"
    "  \"use_boatlengths\": false,\n"
    "  \"boatlength_m\": \"15.0\",\n"
    "  \"convert_bearings\": false,\n"
    "  \"use_manual_magvar\": false,\n"
    "  \"manual_magvar\": \"0.0\",\n"
    "  \"convert_depth_feet\": false,\n"
    "  \"channel_precision\": {},\n"
    "  \"stale_after_seconds\": 10,\n"
    "  \"history_minutes\": 60,\n"
    "  \"api_allow_origin\": \"\",\n"
    "  \"mqtt_broker\": \"\",\n"
    "  \"mqtt_username\": \"\",\n"
    "  \"mqtt_password_file\": \"\",\n"
    "  \"mqtt_topic_prefix\": \"\",\n"
    "  \"mqtt_interval_seconds\": 1,\n"
    "  \"record\": false,\n"
    "  \"record_max_mb\": 1024\n"
    "}";

// A catalogue of the channels the bridge shows in other units than the feed
// sends: a start-line distance in nautical miles, a time in days, a magnetic
// bearing, a depth in metres; and boat speed.
inline constexpr const char* kConvertedChannelsCatalogue = R"x(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <ch id="1" name="BSP"/>
  <ch id="6" name="TWD" bearing="B"/>
  <ch id="17" name="Depth (m)"/>
  <ch id="84" name="Dist Line" nm_m="m"/>
  <ch id="204" name="Time Gun" time="T"/>
</channels>
)x";

// Whether `number` is the number a tile's text shows: within half the last
// digit of "1124", "58.0" or "-0.4"; for a time ("4m55", "2h05", "1d06"),
// seconds within the last unit the text names, which it cuts down.
bool tile_shows(std::string_view text, double number);

// The repository's own default catalogue.
std::filesystem::path shipped_catalogue();

// The 32-bit number in the first four bytes of `b`: gzip's trailer is little-endian, zlib's big-endian.
std::uint32_t le32(std::string_view b);
std::uint32_t be32(std::string_view b);

// zlib's check values of `data`: gzip's CRC-32 and zlib's Adler-32.
std::uint32_t crc32(std::string_view data);
std::uint32_t adler32(std::string_view data);

// The body of an HTTP answer sent with Content-Encoding `coding` ("gzip" or
// "deflate"), inflated by zlib with its framing and check value verified;
// absent when anything is off.
std::optional<std::string> decode_content(std::string_view coding, std::string_view bytes);

}  // namespace kv3::test
