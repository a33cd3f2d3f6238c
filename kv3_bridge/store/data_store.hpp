// The channel store: the latest record of every channel under its name, with
// display text and colour, the derived records the unit settings ask for, the
// Alt channel mappings and the link status. One mutex guards everything; the
// store formats under it and reads its catalogue inside (store lock first).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/store/history.hpp"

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

// The records a watch would get now, and those left out as stale.
struct ChannelCounts {
  std::size_t live = 0;
  std::size_t stale = 0;
  bool operator==(const ChannelCounts&) const = default;
};

// What a copy of the live records stands for: the changes it saw, and until
// when no record of it goes stale (infinity when none can).
struct LiveStamp {
  std::uint64_t generation = 0;
  double valid_until = 0.0;
};

struct StoreStatus {
  std::optional<std::string> boat_id;
  std::size_t channel_count = 0;
  std::optional<double> last_packet_time;
  std::optional<double> seconds_since_update;
  bool connected = false;
};


// Why the store did not make a record.
enum class Refusal {
  none,
  table_full,     // it holds kMaxRecords already
  name_too_long,  // longer than MAX_CHANNEL_NAME_BYTES
};

// What an update did: true when the record under the name given was stored.
// `refused` tells why a record it would have made, that one or a derived one,
// was not; the records that exist are still updated.
struct StoreResult {
  bool stored = false;
  Refusal refused = Refusal::none;
  // A record it stored got no history: ChannelHistory::kMaxChannels have one.
  bool history_full = false;
  explicit operator bool() const { return stored; }
};

// The first Alt channel whose record a refresh could not make, and why.
struct AltRefusal {
  std::int64_t alt_channel_num = 0;
  Refusal refused = Refusal::none;
};

// A record's number as its tile shows it: metres for a "... m" record, boat
// lengths for a "... BL" one, seconds for a time, feet for a feet record, true
// degrees where the name says "°T"; and that unit (static text, empty when
// none is known). The record's `value` stays in the feed's units, as the
// watch reads it.
struct ShownValue {
  double value = 0.0;
  std::string_view unit;
  bool operator==(const ShownValue&) const = default;
};

// A record's samples over a span of seconds (NaN where none), in the unit of
// its tile, and whether the record is an angle (a catalogue bearing or an
// angle by its name), which a chart draws across 0/360.
struct ChannelSeries {
  std::string name;
  bool angle = false;
  std::string_view unit;  // as ShownValue's
  std::vector<float> samples;
};

// Wall-clock seconds since the Unix epoch.
double wall_clock_now();

class ExpeditionDataStore {
 public:
  using Clock = std::function<double()>;

  // How recently a value must have been stored for the link to count as
  // connected (a link that is up but silent).
  static constexpr double kConnectedWindowSeconds = 5.0;
  // Every distinct channel number of the feed makes a record; a boat has a few
  // hundred. This keeps a hostile feed to a few MB. Records are never dropped,
  // so past it only the records held are updated.
  static constexpr std::size_t kMaxRecords = 10000;
  // A value older than this is no longer shown to the watch: a frozen boat
  // speed must not pass for a live one. Instruments send every second or so.
  static constexpr double kDefaultStaleAfterSeconds = 10.0;
  // The longest bound a user may set: an hour is already a value long dead.
  static constexpr double kMaxStaleAfterSeconds = 3600.0;
  // A race's last leg, and what a tactician looks back over.
  static constexpr int kDefaultHistoryMinutes = 60;
  // Four hours of 512 channels still fit in 32 MB.
  static constexpr int kMaxHistoryMinutes = 240;

  // Names and formats channels through catalogue, which must not be null.
  explicit ExpeditionDataStore(std::shared_ptr<ChannelCatalogue> catalogue, Clock clock = wall_clock_now);
  ExpeditionDataStore(const ExpeditionDataStore&) = delete;
  ExpeditionDataStore& operator=(const ExpeditionDataStore&) = delete;

  // The catalogue the store names channels through; the link and the bridge use the same one.
  const std::shared_ptr<ChannelCatalogue>& catalogue() const { return _catalogue; }
  // The store's clock: what the link, the watch API and the window measure ages with.
  double now() const { return _clock(); }

  // False when the value cannot be formatted (a time channel given a
  // non-finite value) or the record is refused: nothing is stored then.
  StoreResult update_channel(std::string_view name, double value, std::optional<std::int64_t> channel_num);
  // The same, with the catalogue's traits of channel_num already looked up
  // (the parser reads them together with the name).
  StoreResult update_channel(std::string_view name, double value, std::int64_t channel_num,
                             const ChannelTraits& traits);
  StoreResult update_channel_string(std::string_view name, std::string_view display_value,
                                    std::string_view color = COLOR_WHITE);
  void set_boat_id(std::string_view boat_id);

  void set_boatlength_settings(bool use_boatlengths, double boatlength_m);
  void set_bearing_settings(bool convert, bool use_manual, double manual_magvar);
  void set_depth_settings(bool convert_feet);
  // Records not updated for this many seconds are stale; 0 keeps every record live.
  // A value outside 0..kMaxStaleAfterSeconds (or not finite) sets the default.
  void set_stale_after(double seconds);
  double stale_after() const;
  // How many minutes of one-sample-per-second history every record keeps; 0
  // keeps none. Outside 0..kMaxHistoryMinutes the default.
  void set_history_minutes(int minutes);
  int history_minutes() const;
  // The records under the names given that keep history, in that order: the
  // samples of seconds end-seconds .. end-1 (Unix seconds), in one snapshot.
  // Names without a record or without history are left out.
  std::vector<ChannelSeries> get_history(std::span<const std::string_view> names, std::int64_t end,
                                         std::size_t seconds) const;
  // The records that keep history and the memory their samples take.
  std::size_t history_channels() const;
  std::size_t history_bytes() const;
  std::optional<double> get_received_magvar() const;

  void set_all_channel_precisions(const ChannelPrecisions& precisions);
  ChannelPrecisions get_all_channel_precisions() const;

  // Every record, in the order the names were first stored.
  std::vector<ChannelData> get_all_channels() const;
  // The same, only when the records changed since `generation` (a count of
  // changes, which it then holds): pollers that render the records once per
  // change copy nothing while nothing changed.
  bool get_all_channels_if_changed(std::optional<std::uint64_t>& generation, std::vector<ChannelData>& out) const;
  // The live records, in the same order: only when the records changed since
  // `stamp` or one of its records has gone stale since (the stamp then holds
  // the new state), so a rendering of them turns over exactly then.
  // `shown`, when given, gets each record's ShownValue in the same order.
  bool get_live_channels_if_changed(std::optional<LiveStamp>& stamp, std::vector<ChannelData>& out,
                                    std::vector<ShownValue>* shown = nullptr) const;
  ChannelCounts channel_counts() const;
  std::optional<ChannelData> get_channel(std::string_view name) const;
  // The records under the names given, in that order, in one snapshot; names
  // without a record are left out.
  std::vector<ChannelData> get_channels(std::span<const std::string_view> names) const;
  // Their numbers as the tiles show them, in the same order and snapshot as
  // get_channels gives the records.
  std::vector<std::pair<ChannelData, ShownValue>> get_shown_channels(std::span<const std::string_view> names) const;
  // The same, leaving out stale records too.
  std::vector<ChannelData> get_live_channels(std::span<const std::string_view> names) const;
  StoreStatus get_status() const;
  // The link has ended: not connected until the next value is stored.
  void set_link_down();

  // True when the mapping is new or differs from the one held.
  bool set_alt_mapping(std::int64_t alt_channel_num, std::int64_t mapped_channel_num);
  // The first Alt record refused, if any; the others are still refreshed.
  std::optional<AltRefusal> update_all_alt_channels();
  // A record already under new_name takes the moved values in its own place;
  // otherwise the record goes last, as a name stored for the first time. False,
  // and nothing moved, when new_name is longer than MAX_CHANNEL_NAME_BYTES.
  bool rename_channel(std::string_view old_name, std::string_view new_name);
  // Removes the records of channels the catalogue has renamed, with the
  // records derived from them: their values would otherwise stay frozen under
  // a name no channel has any more.
  void forget_renamed(std::span<const ChannelRename> renamed);

  // Display formatting, exposed for the windows and tests; takes the lock.
  std::optional<std::string> format_value(std::string_view name, double value, std::optional<std::int64_t> channel_num,
                           std::optional<bool> use_boatlengths = std::nullopt) const;
  std::string get_color(std::string_view name, double value, std::optional<std::int64_t> channel_num) const;

 private:
  // A record's number in its tile's unit. `basis` tells apart readings of one
  // unit that do not compare: the boat length a "... BL" record divides by.
  struct Reading {
    double value = 0.0;
    std::string_view unit;
    double basis = 0.0;
  };
  // A record with its place in the history.
  struct Record : ChannelData {
    ChannelHistory::Slot history = ChannelHistory::kNoSlot;
    bool angle = false;
    Reading shown;
    // The unit and basis of the samples held: history starts again when they change.
    std::string_view history_unit;
    double history_basis = 0.0;
  };
  // How a stored value goes into the record's history.
  enum class Sample {
    none,       // a text, not a number
    now,        // a value received now
    handed_on,  // another record's value with its time: an Alt channel
  };

  // A channel number with what the catalogue says about it, looked up once per update.
  struct Channel {
    std::int64_t num;
    ChannelTraits traits;
  };
  std::optional<Channel> _lookup(std::optional<std::int64_t> channel_num) const;
  StoreResult _update_channel(std::string_view name, double value, const std::optional<Channel>& channel);

  // Called with _lock held.
  // A value was stored: the link status counts from now.
  void _value_received(double now);
  std::optional<double> _get_effective_magvar() const;
  // Until when a record updated at last_update is live; infinity when records never go stale.
  double _live_until(double last_update) const;
  void _erase(std::string_view name);
  Refusal _update_alt_channel_unlocked(std::int64_t alt_channel_num);
  // Writes the display text into out; false when the value cannot be formatted.
  bool _format_value(std::string& out, std::string_view name, double value, const std::optional<Channel>& channel,
                     std::optional<bool> use_boatlengths) const;
  std::string_view _get_color(std::string_view name, double value, const std::optional<Channel>& channel) const;
  // Why a record under name could not be made now (none when it exists).
  Refusal _refusal(std::string_view name) const;
  // The record under name, made (empty) when there is none yet; null when it is refused.
  Record* _record(std::string_view name, Refusal& refused);
  Refusal _store(std::string_view name, double value, std::string_view display_value, double last_update,
                 std::string_view color, std::string_view display_name, Sample sample = Sample::none,
                 bool angle = false, const Reading* shown = nullptr);
  // Adds the shown value to the record's history; false when the record has
  // none because the history is full.
  bool _sample(Record& rec, double time, Sample sample, bool angle);
  // The reading of a channel record's value as its tile shows it.
  Reading _channel_reading(double value, const std::optional<Channel>& channel, bool converted_true) const;

  const std::shared_ptr<ChannelCatalogue> _catalogue;  // read only here; the link teaches it names
  Clock _clock;
  mutable std::mutex _lock;
  // The records in the order their names were first stored (what /watch lists);
  // a list so that a rename moves one node. Each key of the index views the
  // name of its own record, which therefore never changes while indexed.
  std::list<Record> _channels;
  std::unordered_map<std::string_view, std::list<Record>::iterator> _index;
  std::uint64_t _generation = 0;  // counts every change to the records
  std::optional<std::string> _boat_id;
  std::optional<double> _last_packet_time;
  bool _link_down = false;
  bool _use_boatlengths = false;
  double _boatlength_m = 15.0;
  bool _convert_bearings_true = false;
  bool _use_manual_magvar = false;
  double _manual_magvar = 0.0;
  std::optional<double> _received_magvar;
  bool _convert_depth_feet = false;
  double _stale_after = kDefaultStaleAfterSeconds;
  int _history_minutes = kDefaultHistoryMinutes;
  ChannelHistory _history;
  bool _history_refused = false;  // by the update under way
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
