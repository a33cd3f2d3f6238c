// The channel catalogue: which Expedition channel numbers we know and how each
// is named, coloured and shown. An object with its own tables and lock, loaded
// from a channels.xml of its own (the user's by default, seeded from the
// installed default), so that bridges in one process never share one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kv3_bridge/file_io.hpp"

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

constexpr bool is_user_channel(std::int64_t n) { return n >= USER_CHANNEL_START && n <= USER_CHANNEL_END; }
constexpr bool is_alt_channel(std::int64_t n) { return n >= ALT_CHANNEL_START && n <= ALT_CHANNEL_END; }
constexpr bool is_depth_channel(std::int64_t n) { return n == DEPTH_CHANNELS[0] || n == DEPTH_CHANNELS[1]; }

// Everything the store's formatting needs about one channel, read in one
// access under the catalogue lock.
struct ChannelTraits {
  bool time = false;
  bool metres = false;
  bool bearing = false;
  std::optional<int> precision;
  std::string_view color;  // empty: no catalogue colour
};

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

// A channel whose name a reload changed. A channel the catalogue does not
// name is named by its number, as the feed gives it.
struct ChannelRename {
  std::int64_t channel_num = 0;
  std::string old_name;
  std::string new_name;
  bool operator==(const ChannelRename&) const = default;
};

// Empty until the first reload_channels. Every member may be called from any
// thread. Nothing is called back while its lock is held, so a store may read
// it under its own (store lock first, then the catalogue's).
class ChannelCatalogue {
 public:
  // The user's channels.xml in the data directory (get_channels_path()).
  ChannelCatalogue();
  // Another channels.xml; when missing it is seeded from the installed default.
  explicit ChannelCatalogue(std::filesystem::path file);
  ChannelCatalogue(const ChannelCatalogue&) = delete;
  ChannelCatalogue& operator=(const ChannelCatalogue&) = delete;

  const std::filesystem::path& path() const { return _file; }

  // Reads channels.xml again; User channel names given by set_channel_name
  // since the last forget_reported_channel_names stay in force over the file's.
  // Returns the channels whose name changed, so their old records can go.
  std::vector<ChannelRename> reload_channels();
  // Replaces channels.xml with the installed default, atomically.
  SaveResult reset_channels_to_defaults();

  std::string get_channel_name(std::string_view channel_id) const;
  // False, and nothing changed, when the name is longer than
  // MAX_CHANNEL_NAME_BYTES or the channel would be one learned name more than
  // MAX_LEARNED_CHANNEL_NAMES (a User channel always has room).
  bool set_channel_name(std::int64_t channel_num, std::string name);
  void forget_reported_channel_names();

  bool is_time_channel(std::int64_t channel_num) const;
  bool is_metres_channel(std::int64_t channel_num) const;
  bool is_bearing_channel(std::int64_t channel_num) const;
  std::optional<int> get_default_precision(std::int64_t channel_num) const;

  // EXPEDITION_CHANNELS read: the catalogue name, no fallback to the number.
  std::optional<std::string> catalogue_name(std::int64_t channel_num) const;
  // Same, into a caller's buffer (keeps the hot path free of allocations).
  bool catalogue_name_into(std::int64_t channel_num, std::string& out) const;
  // Whether some channel has this catalogue name (a linear search: not for the feed's path).
  bool names_a_channel(std::string_view name) const;
  // CHANNEL_COLORS read: "red", "green", "yellow", or empty for none.
  std::string_view channel_color(std::int64_t channel_num) const;

  ChannelTraits channel_traits(std::int64_t channel_num) const;
  // The traits and, into name_out, the catalogue name (or fallback when it has none), in one access.
  ChannelTraits channel_traits_and_name(std::int64_t channel_num, std::string& name_out,
                                        std::string_view fallback) const;

  // Rewrites this catalogue's channels.xml from rows, replacing it atomically
  // (the tables wait for the next reload). Fails, saying why, when the current
  // file cannot be read as UTF-8 or the new one not written.
  SaveResult write_channels_xml(const std::vector<ChannelRow>& rows) const;

 private:
  // What channels.xml says.
  struct Tables {
    std::unordered_map<std::int64_t, std::string> EXPEDITION_CHANNELS;
    std::unordered_map<std::int64_t, std::string_view> CHANNEL_COLORS;
    std::unordered_set<std::int64_t> TIME_CHANNELS;
    std::unordered_set<std::int64_t> METRES_CHANNELS;
    std::unordered_set<std::int64_t> BEARING_CHANNELS;
    std::unordered_map<std::int64_t, int> DEFAULT_PRECISION;
  };
  static Tables _read_tables(const std::filesystem::path& file);
  ChannelTraits _traits_unlocked(std::int64_t channel_num) const;

  const std::filesystem::path _file;
  mutable std::mutex _lock;  // guards everything below
  Tables _tables;
  // User channel names that Expedition reported, laid over every reload: a
  // reload while running must not turn a named record back into "User0" for
  // good, since each name is asked for only once per Start. At most one entry
  // per User channel.
  std::unordered_map<std::int64_t, std::string> REPORTED_NAMES;
  // Other channels whose name Expedition reported since the last reload (which
  // forgets those names). With REPORTED_NAMES, at most MAX_LEARNED_CHANNEL_NAMES.
  std::unordered_set<std::int64_t> LEARNED_NAMES;
};

// Conversions used by the display formatting.
std::optional<std::string> format_time(double decimal_days);
// False, appending nothing, for a value that is not finite or whose seconds
// overflow a double.
bool append_time(std::string& out, double decimal_days);
double nm_to_metres(double nm);
double nm_to_boatlengths(double nm, double boatlength_m);
// A time channel's decimal days in seconds, multiplied as format_time does,
// so the seconds read back from its text are these seconds cut down.
double days_to_seconds(double decimal_days);

// The units of the numbers we remember and publish: those of the text the
// tile shows (a "... m" record in metres, a time in seconds, a converted
// bearing in true degrees).
inline constexpr std::string_view UNIT_SECONDS = "s";
inline constexpr std::string_view UNIT_METRES = "m";
inline constexpr std::string_view UNIT_BOATLENGTHS = "BL";
inline constexpr std::string_view UNIT_FEET = "ft";
inline constexpr std::string_view UNIT_DEGREES = "\xC2\xB0";         // "°"
inline constexpr std::string_view UNIT_TRUE_DEGREES = "\xC2\xB0T";   // "°T"
// The unit Expedition sends a channel number's values in ("kn" for boat
// speed), where its SDK defines one; empty for the others. The catalogue's
// kinds (time, nm_m, bearing) say how the bridge shows them instead.
std::string_view expedition_unit(std::int64_t channel_num);

// The header carried over from the current file's text: everything before
// the first "<channels>", else the default XML declaration; trailing white
// space removed.
std::string _read_header_comment(std::string_view current_text);
// The complete written form for the given current file text and rows.
std::string render_channels_xml(std::string_view current_text, const std::vector<ChannelRow>& rows);

}  // namespace kv3
