// The channel store: the latest record of every channel under its name, with
// display text and colour, the derived records the unit settings ask for, the
// Alt channel mappings and the link status. One mutex guards everything; the
// store formats under it and reads the catalogue inside (store lock first).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv3_bridge/expedition_channels.hpp"

namespace kv3 {

struct ChannelData {
  std::string name;
  double value = 0.0;
  std::string display_value;
  double last_update = 0.0;
  std::string color = "white";
  std::string display_name;

  bool operator==(const ChannelData&) const = default;
};

struct StoreStatus {
  std::optional<std::string> boat_id;
  std::size_t channel_count = 0;
  std::optional<double> last_packet_time;
  std::optional<double> seconds_since_update;
  bool connected = false;
};


// Wall-clock seconds since the Unix epoch.
double wall_clock_now();

class ExpeditionDataStore {
 public:
  using Clock = std::function<double()>;

  // How recently a value must have been stored for the link to count as connected.
  static constexpr double kConnectedWindowSeconds = 5.0;

  explicit ExpeditionDataStore(Clock clock = wall_clock_now);
  ExpeditionDataStore(const ExpeditionDataStore&) = delete;
  ExpeditionDataStore& operator=(const ExpeditionDataStore&) = delete;

  // False when the value cannot be formatted (a time channel given a
  // non-finite value): nothing is stored then.
  bool update_channel(std::string_view name, double value, std::optional<std::int64_t> channel_num);
  // The same, with the catalogue's traits of channel_num already looked up
  // (the parser reads them together with the name).
  bool update_channel(std::string_view name, double value, std::int64_t channel_num, const ChannelTraits& traits);
  void update_channel_string(std::string_view name, std::string_view display_value,
                             std::string_view color = COLOR_WHITE);
  void set_boat_id(std::string_view boat_id);

  void set_boatlength_settings(bool use_boatlengths, double boatlength_m);
  void set_bearing_settings(bool convert, bool use_manual, double manual_magvar);
  void set_depth_settings(bool convert_feet);
  std::optional<double> get_received_magvar() const;

  void set_all_channel_precisions(const ChannelPrecisions& precisions);
  ChannelPrecisions get_all_channel_precisions() const;

  // Every record, in the order the names were first stored.
  std::vector<ChannelData> get_all_channels() const;
  std::optional<ChannelData> get_channel(std::string_view name) const;
  StoreStatus get_status() const;

  void set_alt_mapping(std::int64_t alt_channel_num, std::int64_t mapped_channel_num);
  void update_all_alt_channels();
  void rename_channel(std::string_view old_name, std::string_view new_name);

  // Display formatting, exposed for the windows and tests; takes the lock.
  std::optional<std::string> format_value(std::string_view name, double value, std::optional<std::int64_t> channel_num,
                           std::optional<bool> use_boatlengths = std::nullopt) const;
  std::string get_color(std::string_view name, double value, std::optional<std::int64_t> channel_num) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // A channel number with what the catalogue says about it, looked up once per update.
  struct Channel {
    std::int64_t num;
    ChannelTraits traits;
  };
  static std::optional<Channel> _lookup(std::optional<std::int64_t> channel_num);
  bool _update_channel(std::string_view name, double value, const std::optional<Channel>& channel);

  // Called with _lock held.
  std::optional<double> _get_effective_magvar() const;
  void _update_alt_channel_unlocked(std::int64_t alt_channel_num);
  // Writes the display text into out; false when the value cannot be formatted.
  bool _format_value(std::string& out, std::string_view name, double value, const std::optional<Channel>& channel,
                     std::optional<bool> use_boatlengths) const;
  std::string_view _get_color(std::string_view name, double value, const std::optional<Channel>& channel) const;
  // The record under name, made (empty) when there is none yet.
  ChannelData& _record(std::string_view name);
  void _store(std::string_view name, double value, std::string_view display_value, double last_update,
              std::string_view color, std::string_view display_name);

  Clock _clock;
  mutable std::mutex _lock;
  std::vector<ChannelData> _channels;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> _index;
  std::optional<std::string> _boat_id;
  std::optional<double> _last_packet_time;
  bool _use_boatlengths = false;
  double _boatlength_m = 15.0;
  bool _convert_bearings_true = false;
  bool _use_manual_magvar = false;
  double _manual_magvar = 0.0;
  std::optional<double> _received_magvar;
  bool _convert_depth_feet = false;
  std::unordered_map<std::int64_t, int> _channel_precision;
  std::vector<std::int64_t> _precision_order;
  std::unordered_map<std::int64_t, std::int64_t> _alt_mappings;

  // Reused text buffers, guarded by _lock, so steady-state updates allocate nothing.
  std::string _scratch_display_name;
  std::string _scratch_value;
  std::string _scratch_name;
  std::string _scratch_alt_name;
};

}  // namespace kv3
