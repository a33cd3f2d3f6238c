// The channel catalogue: which Expedition channel numbers we know and how each
// is named, coloured and shown. Process-wide tables behind one lock, loaded
// from the user's channels.xml (seeded from the installed default).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv3 {

inline constexpr std::int64_t ALT_CHANNEL_START = 117;
inline constexpr std::int64_t ALT_CHANNEL_END = 126;
inline constexpr std::int64_t USER_CHANNEL_START = 172;
inline constexpr std::int64_t USER_CHANNEL_END = 203;
inline constexpr std::int64_t MAGVAR_CHANNEL = 93;
inline constexpr std::array<std::int64_t, 2> DEPTH_CHANNELS = {17, 351};
inline constexpr double METRES_TO_FEET = 3.28084;

// Bounds on what the feed from Expedition, which we do not control, can make us
// keep. A channel name is shown on a watch face: far shorter than this, but a
// name from the feed can be as long as a line (1 MiB).
inline constexpr std::size_t MAX_CHANNEL_NAME_BYTES = 256;
// Names learned from channel-name replies, which may come for any channel
// number. A boat has a few hundred channels; this keeps a flood of replies to
// a few MB. Room for every User channel is kept within it.
inline constexpr std::size_t MAX_LEARNED_CHANNEL_NAMES = 10000;

// Colour names; the catalogue keeps only the three that are not the default.
inline constexpr std::string_view COLOR_WHITE = "white";
inline constexpr std::string_view COLOR_RED = "red";
inline constexpr std::string_view COLOR_GREEN = "green";
inline constexpr std::string_view COLOR_YELLOW = "yellow";

// Decimal places per channel number, in the order they were given (the
// overrides that config.json carries into the store).
using ChannelPrecisions = std::vector<std::pair<std::int64_t, int>>;

// Reads channels.xml again; User channel names given by set_channel_name
// since the last forget_reported_channel_names stay in force over the file's.
void reload_channels();
bool reset_channels_to_defaults();

std::string get_channel_name(std::string_view channel_id);
// False, and nothing changed, when the name is longer than
// MAX_CHANNEL_NAME_BYTES or the channel would be one learned name more than
// MAX_LEARNED_CHANNEL_NAMES (a User channel always has room).
bool set_channel_name(std::int64_t channel_num, std::string name);
void forget_reported_channel_names();

constexpr bool is_user_channel(std::int64_t n) { return n >= USER_CHANNEL_START && n <= USER_CHANNEL_END; }
constexpr bool is_alt_channel(std::int64_t n) { return n >= ALT_CHANNEL_START && n <= ALT_CHANNEL_END; }
constexpr bool is_depth_channel(std::int64_t n) { return n == DEPTH_CHANNELS[0] || n == DEPTH_CHANNELS[1]; }
bool is_time_channel(std::int64_t channel_num);
bool is_metres_channel(std::int64_t channel_num);
bool is_bearing_channel(std::int64_t channel_num);
std::optional<int> get_default_precision(std::int64_t channel_num);

// EXPEDITION_CHANNELS read: the catalogue name, no fallback to the number.
std::optional<std::string> catalogue_name(std::int64_t channel_num);
// Same, into a caller's buffer (keeps the hot path free of allocations).
bool catalogue_name_into(std::int64_t channel_num, std::string& out);
// CHANNEL_COLORS read: "red", "green", "yellow", or empty for none.
std::string_view channel_color(std::int64_t channel_num);

// Everything the store's formatting needs about one channel, read in one
// access under the catalogue lock.
struct ChannelTraits {
  bool time = false;
  bool metres = false;
  bool bearing = false;
  std::optional<int> precision;
  std::string_view color;  // empty: no catalogue colour
};
ChannelTraits channel_traits(std::int64_t channel_num);
// The traits and, into name_out, the catalogue name (or fallback when it has none), in one access.
ChannelTraits channel_traits_and_name(std::int64_t channel_num, std::string& name_out, std::string_view fallback);

// The catalogue lock, also guarding the protocol's record of requested names.
std::mutex& catalogue_lock();

// Conversions used by the display formatting.
std::optional<std::string> format_time(double decimal_days);
// False, appending nothing, for a value that is not finite or whose seconds
// overflow a double.
bool append_time(std::string& out, double decimal_days);
double nm_to_metres(double nm);
double nm_to_boatlengths(double nm, double boatlength_m);

// One `ch` element as the channel editor holds it and the writer writes it.
struct ChannelRow {
  std::int64_t id = 0;
  std::string name;
  std::string colour = "-";     // "-": none
  bool nm_m = false;
  bool time = false;
  bool bearing = false;
  std::string precision = "-";  // "-": none
};

// The header carried over from the current file's text: everything before
// the first "<channels>", else the default XML declaration; trailing white
// space removed.
std::string _read_header_comment(std::string_view current_text);
// The complete written form for the given current file text and rows.
std::string render_channels_xml(std::string_view current_text, const std::vector<ChannelRow>& rows);
// Rewrites the user's channels.xml from rows, replacing it atomically. False
// when the current file cannot be read as UTF-8 or the new one not written.
bool write_channels_xml(const std::vector<ChannelRow>& rows);

}  // namespace kv3
