/*
 * Turns incoming channel values into records with display text, colour and a reading in the shown
 * unit, plus the boat-length and feet records the settings ask for. An update converts and formats
 * the value, then _store finds or makes the record, raises _generation and feeds the history. Alt
 * records are refreshed by a separate call that copies from records already held. The records sit
 * in a list indexed by views of their own names, so making, renaming and erasing must touch the
 * two in a fixed order. Staleness is worked out from the clock when records are read, not stored.
 */
#include "kv3_bridge/store/data_store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

constexpr std::string_view kTrueSuffix = " \xC2\xB0T";  // " °T"
// Stands in for a boat length setting that is not above zero.
constexpr double kDefaultBoatLength = 15.0;

// Floored modulo 360, as the conversion to true needs it: results lie in
// [0, 360], a sum a hair below zero giving exactly 360.0.
double floor_mod_360(double x) {
  // fmod keeps the sign of x: 365 gives 5, while -10 gives -10 and becomes 350 below.
  const double r = std::fmod(x, 360.0);
  if (r < 0) return r + 360.0;
  // A negative multiple of 360 leaves -0.0, which also compares equal to 0; a plain zero is
  // returned for it.
  if (r == 0) return 0.0;
  return r;
}

// Name fragments of the generic rules, matched in any letter case.
class LowerName {
 public:
  // Folds ASCII capitals into a buffer inside the object, which _lower then views. A copy of the
  // object would still view the first one's buffer, so use it in place, and only while the
  // caller's name lives.
  explicit LowerName(std::string_view name) : _original(name) {
    if (name.size() > sizeof _buffer) return;  // rare: fall back to icontains
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      _buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    _lower = std::string_view(_buffer, name.size());
    _folded = true;
  }
  // The fragments must be given in lower case, since the folded name is searched as it stands. A
  // fragment matches anywhere in the name, so "hdg" is found in "Target HDG".
  bool has_any(std::initializer_list<std::string_view> fragments) const {
    for (std::string_view f : fragments)
      if (_folded ? _lower.find(f) != std::string_view::npos : icontains(_original, f)) return true;
    return false;
  }

 private:
  std::string_view _original;
  std::string_view _lower;
  bool _folded = false;
  char _buffer[128];
};

// Angles by their name, as the display rules know them: a chart draws them across 0/360.
bool is_angle_name(std::string_view name) {
  // A broad substring test: it is used for records the catalogue does not mark as bearings, once,
  // when a record gets its history slot.
  return LowerName(name).has_any({"awa", "twa", "twd", "brg", "bearing", "hdg", "heading", "cog"});
}

// The derived records' names: "Line m" gives "Line BL", "Depth (m)" gives "Depth (ft)".
void boatlengths_name(std::string& out, std::string_view metres_name) {
  // Cuts the last two bytes without looking at them, so callers first check that the name ends in
  // " m".
  out.assign(metres_name.substr(0, metres_name.size() - 2));
  out += " BL";
}

// Replaces each "(m)" in the name, not just the first, and leaves a name without one as it was.
// The output is cleared first, so it must not be the string that metres_name views.
void feet_name(std::string& out, std::string_view metres_name) {
  out.clear();
  for (std::string_view rest = metres_name;;) {
    const auto pos = rest.find("(m)");
    // With no further "(m)", pos is npos and this appends all that is left before the loop ends.
    out.append(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    out += "(ft)";
    rest.remove_prefix(pos + 3);
  }
}

void assign_fixed(std::string& out, double value, int decimals) {
  char buffer[kFixedBufferSize];
  out.assign(buffer, write_fixed(buffer, value, decimals));
}

}  // namespace

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

ExpeditionDataStore::ExpeditionDataStore(std::shared_ptr<ChannelCatalogue> catalogue, Clock clock)
    : _catalogue(std::move(catalogue)), _clock(std::move(clock)) {
  // Sizes the history from the default setting, 60 minutes or 3600 seconds, so records keep
  // samples even if set_history_minutes is never called.
  _history.set_seconds(static_cast<std::size_t>(_history_minutes) * 60);
}

Refusal ExpeditionDataStore::_refusal(std::string_view name) const {
  if (name.size() > MAX_CHANNEL_NAME_BYTES) return Refusal::name_too_long;  // never held, so never looked up
  // A full table refuses new names only; a name already in the index passes and goes on being
  // updated.
  if (_channels.size() >= kMaxRecords && !_index.contains(name)) return Refusal::table_full;
  return Refusal::none;
}

// A returned pointer stays good while other records come and go, because list nodes do not move.
// The refusal is written only when the name has no record yet.
ExpeditionDataStore::Record* ExpeditionDataStore::_record(std::string_view name, Refusal& refused) {
  if (const auto it = _index.find(name); it != _index.end()) return &*it->second;
  refused = _refusal(name);
  if (refused != Refusal::none) return nullptr;
  Record& rec = _channels.emplace_back();
  // The name is set before the index entry is made, because the key is a view of this very string
  // and not of the caller's.
  rec.name.assign(name);
  try {
    _index.emplace(rec.name, std::prev(_channels.end()));
  } catch (...) {
    _channels.pop_back();  // no record without its index entry
    throw;
  }
  return &rec;
}

// The one place where values and texts are written into a record, so that each such write also
// raises the change count the pollers compare. Nothing is touched when the record is refused.
Refusal ExpeditionDataStore::_store(std::string_view name, double value, std::string_view display_value,
                                    double last_update, std::string_view color, std::string_view display_name,
                                    Sample sample, bool angle, const Reading* shown) {
  Refusal refused = Refusal::none;
  Record* rec = _record(name, refused);
  if (!rec) return refused;
  rec->value = value;
  rec->display_value.assign(display_value);
  rec->last_update = last_update;
  rec->color.assign(color);
  rec->display_name.assign(display_name);
  // Without a reading the number is shown as it is, with no unit.
  rec->shown = shown ? *shown : Reading{value, {}, 0.0};
  ++_generation;
  // A full history does not fail the store: the record is already updated, and the flag lets
  // _update_channel report it.
  if (sample != Sample::none && !_sample(*rec, last_update, sample, angle)) _history_refused = true;
  return Refusal::none;
}

// Gives a record its history slot at its first sample and keeps it from then on. The sample is the
// shown number, not the raw value, so a chart agrees with the tile.
bool ExpeditionDataStore::_sample(Record& rec, double time, Sample sample, bool angle) {
  if (rec.history == ChannelHistory::kNoSlot) {
    // History switched off is not a refusal, so nothing is reported as full.
    if (_history.seconds() == 0) return true;
    if (_history.full()) return false;
    rec.history = _history.acquire();
    // Decided once, with the slot: later samples do not change it while the slot is held.
    rec.angle = angle || is_angle_name(rec.name);
  } else if (rec.history_unit != rec.shown.unit || rec.history_basis != rec.shown.basis) {
    _history.clear(rec.history);  // a unit setting changed: no chart mixes the two
  }
  rec.history_unit = rec.shown.unit;
  rec.history_basis = rec.shown.basis;
  _history.record(rec.history, time, rec.shown.value,
                  sample == Sample::handed_on ? ChannelHistory::Late::ignore : ChannelHistory::Late::clock);
  return true;
}

// Pairs the number with the unit the display text uses. The order of the tests matters: a
// converted bearing also has the bearing trait, so it must be caught first to be labelled as true
// degrees.
ExpeditionDataStore::Reading ExpeditionDataStore::_channel_reading(double value,
                                                                   const std::optional<Channel>& channel,
                                                                   bool converted_true) const {
  if (!channel) return {value, {}, 0.0};
  // A time arrives in days: 0.5 is shown as 43200 seconds.
  if (channel->traits.time) return {days_to_seconds(value), UNIT_SECONDS, 0.0};
  if (channel->traits.metres) return {nm_to_metres(value), UNIT_METRES, 0.0};
  if (converted_true) return {value, UNIT_TRUE_DEGREES, 0.0};
  if (channel->traits.bearing) return {value, UNIT_DEGREES, 0.0};
  return {value, expedition_unit(channel->num), 0.0};
}

std::optional<double> ExpeditionDataStore::_get_effective_magvar() const {
  // The manual value wins even when the feed has sent one. Without it the result is empty until
  // the feed sends the variation, and bearings stay unconverted until then.
  if (_use_manual_magvar) return _manual_magvar;
  return _received_magvar;
}

std::optional<ExpeditionDataStore::Channel> ExpeditionDataStore::_lookup(
    std::optional<std::int64_t> channel_num) const {
  if (!channel_num) return std::nullopt;
  return Channel{*channel_num, _catalogue->channel_traits(*channel_num)};
}

// Picks the first rule that applies: time, distance in metres, the user's precision for the
// channel, the catalogue's precision, fragments of the name, and last the size of the value. The
// name is used only when no number-based rule fits, so channels without a number rely on it.
bool ExpeditionDataStore::_format_value(std::string& out, std::string_view name, double value,
                                        const std::optional<Channel>& channel,
                                        std::optional<bool> use_boatlengths) const {
  out.clear();
  int decimals = 2;
  if (channel && channel->traits.time) return append_time(out, value);
  if (channel && channel->traits.metres) {
    // An absent argument follows the boat-length setting; the updates pass true or false, since
    // the metres record and its boat-length twin each need a fixed unit.
    if (use_boatlengths.value_or(_use_boatlengths))
      append_fixed(out, nm_to_boatlengths(value, _boatlength_m), 1);
    else
      append_fixed(out, nm_to_metres(value), 0);
    return true;
  }
  // Without a channel the search result is end() as well, so one comparison covers both no channel
  // and no precision set.
  if (const auto it = channel ? _channel_precision.find(channel->num) : _channel_precision.end();
      it != _channel_precision.end()) {
    decimals = it->second;
  } else if (channel && channel->traits.precision) {
    // Angles are tested first, so a name that holds both "twa" and "bsp" gets no decimals.
    decimals = *channel->traits.precision;
  } else if (const LowerName lower(name);
             lower.has_any({"awa", "twa", "twd", "brg", "bearing", "hdg", "heading", "cog", "%", "heel"})) {
    decimals = 0;
  } else if (lower.has_any({"bsp", "aws", "tws", "sog", "trim"})) {
    // No name rule fits from here on, so the size decides: 0 gives "0", 1.234 keeps two decimals,
    // 12.34 one and 123.4 none. The sign plays no part.
    decimals = 1;
  } else if (value == 0) {
    out += '0';
    return true;
  } else if (std::fabs(value) >= 100) {
    decimals = 0;
  } else if (std::fabs(value) >= 10) {
    decimals = 1;
  }
  append_fixed(out, value, decimals);
  return true;
}

std::string_view ExpeditionDataStore::_get_color(std::string_view name, double value,
                                                 const std::optional<Channel>& channel) const {
  // The whole name must match, and this rule goes before the catalogue's colour. Zero and NaN both
  // fail the two tests and come out white.
  if (iequals(name, "burn")) {
    if (value > 0) return COLOR_RED;
    if (value < 0) return COLOR_GREEN;
    return COLOR_WHITE;
  }
  // The view may lead into the channel's traits, so treat it as good no longer than the channel
  // passed in.
  if (channel && !channel->traits.color.empty()) return channel->traits.color;
  return COLOR_WHITE;
}

StoreResult ExpeditionDataStore::update_channel(std::string_view name, double value,
                                                std::optional<std::int64_t> channel_num) {
  std::lock_guard lock(_lock);
  return _update_channel(name, value, _lookup(channel_num));
}

StoreResult ExpeditionDataStore::update_channel(std::string_view name, double value, std::int64_t channel_num,
                                                const ChannelTraits& traits) {
  std::lock_guard lock(_lock);
  return _update_channel(name, value, Channel{channel_num, traits});
}

// Stores one received value with the records derived from it. The checks that can reject the value
// come before the first _store, so a rejected one leaves no half-made set of records.
StoreResult ExpeditionDataStore::_update_channel(std::string_view name, double value,
                                                 const std::optional<Channel>& channel) {
  // Read once, so that the record and those derived from it carry the same time and go stale
  // together.
  const double now = _clock();
  // Taken before the refusal check: the variation is known for converting bearings even when the
  // table has no room for its own record.
  if (channel && channel->num == MAGVAR_CHANNEL) _received_magvar = value;
  // Before any copy of the name: one from the feed may be a megabyte long.
  if (const Refusal refused = _refusal(name); refused != Refusal::none) return {false, refused};

  _scratch_display_name.assign(name);
  bool converted_true = false;
  if (channel && _convert_bearings_true && channel->traits.bearing) {
    // With no variation known the bearing is stored as received and its name gets no suffix, so
    // the text does not claim true degrees. With one, 355 plus 10 makes 365 and is stored as 5.
    if (const auto magvar = _get_effective_magvar()) {
      value = floor_mod_360(value + *magvar);
      _scratch_display_name += kTrueSuffix;
      converted_true = true;
    }
  }
  const std::string_view color = _get_color(_scratch_display_name, value, channel);
  // An unformattable value returns here with nothing stored and no refusal, which is how a caller
  // tells it from a full table or a long name.
  if (!_format_value(_scratch_value, _scratch_display_name, value, channel, false)) return {};
  // Cleared once per update, since each _store below may set it and the result covers them all.
  _history_refused = false;
  const Reading reading = _channel_reading(value, channel, converted_true);
  // Has room: checked above.
  _store(name, value, _scratch_value, now, color, _scratch_display_name, Sample::now,
         channel && channel->traits.bearing, &reading);
  // The main record is in, so stored stays true whatever happens to the derived ones; the first
  // refusal among those is the one reported.
  StoreResult result{true, Refusal::none};
  const auto derived = [&result](Refusal refused) {
    if (result.refused == Refusal::none) result.refused = refused;
  };

  // The value stays in nautical miles while text and reading are in boat lengths: 0.01 nm is 18.52
  // m, or 1.2 lengths of a 15 m boat. The boat length goes along as the basis, so changing it
  // restarts this record's history.
  if (channel && channel->traits.metres && _use_boatlengths && name.ends_with(" m")) {
    boatlengths_name(_scratch_name, name);
    _format_value(_scratch_value, name, value, channel, true);
    const Reading shown{nm_to_boatlengths(value, _boatlength_m), UNIT_BOATLENGTHS, _boatlength_m};
    derived(_store(_scratch_name, value, _scratch_value, now, color, _scratch_name, Sample::now, false, &shown));
  }

  // Unlike the boat-length record, this one holds the converted number as its value too: 10 m is
  // stored as about 32.8 and not as 10.
  if (channel && is_depth_channel(channel->num) && _convert_depth_feet) {
    const double ft_value = value * METRES_TO_FEET;
    feet_name(_scratch_name, name);
    assign_fixed(_scratch_value, ft_value, 1);
    const Reading feet{ft_value, UNIT_FEET, 0.0};
    derived(_store(_scratch_name, ft_value, _scratch_value, now, color, _scratch_name, Sample::now, false,
                   &feet));
  }

  // Reached only after a record was stored, so refused or unformattable values do not make the
  // link count as connected.
  _value_received(now);
  result.history_full = _history_refused;
  return result;
}

StoreResult ExpeditionDataStore::update_channel_string(std::string_view name, std::string_view display_value,
                                                       std::string_view color) {
  std::lock_guard lock(_lock);
  // A text is stored with the number 0 and the default Sample::none, so it never adds that 0 to a
  // chart.
  if (const Refusal refused = _store(name, 0.0, display_value, _clock(), color, name); refused != Refusal::none)
    return {false, refused};
  _value_received(_clock());
  return {true, Refusal::none};
}

void ExpeditionDataStore::set_boat_id(std::string_view boat_id) {
  std::lock_guard lock(_lock);
  if (_boat_id) _boat_id->assign(boat_id);
  else _boat_id.emplace(boat_id);
}

void ExpeditionDataStore::set_boatlength_settings(bool use_boatlengths, double boatlength_m) {
  std::lock_guard lock(_lock);
  _use_boatlengths = use_boatlengths;
  // Zero, negative and NaN all fail the comparison and give the default, so the conversion never
  // divides by zero. Records held keep their old text until they are next updated.
  _boatlength_m = boatlength_m > 0 ? boatlength_m : kDefaultBoatLength;
}

// Takes effect from the next update of each bearing; the records held are not converted again, and
// the change count stays as it is.
void ExpeditionDataStore::set_bearing_settings(bool convert, bool use_manual, double manual_magvar) {
  std::lock_guard lock(_lock);
  _convert_bearings_true = convert;
  _use_manual_magvar = use_manual;
  _manual_magvar = manual_magvar;
}

void ExpeditionDataStore::set_depth_settings(bool convert_feet) {
  std::lock_guard lock(_lock);
  _convert_depth_feet = convert_feet;
}

void ExpeditionDataStore::set_stale_after(double seconds) {
  std::lock_guard lock(_lock);
  // Zero is within the range and means that records never go stale, so it must not be replaced by
  // the default.
  const bool valid = std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxStaleAfterSeconds;
  _stale_after = valid ? seconds : kDefaultStaleAfterSeconds;
  ++_generation;  // what is live changes with it
}

double ExpeditionDataStore::stale_after() const {
  std::lock_guard lock(_lock);
  return _stale_after;
}

void ExpeditionDataStore::set_history_minutes(int minutes) {
  std::lock_guard lock(_lock);
  _history_minutes = minutes >= 0 && minutes <= kMaxHistoryMinutes ? minutes : kDefaultHistoryMinutes;
  _history.set_seconds(static_cast<std::size_t>(_history_minutes) * 60);
  // The slot numbers mean nothing once history is off. Forgetting them makes _sample take a new
  // slot for each record when history is switched on again.
  if (_history_minutes == 0)
    for (Record& rec : _channels) rec.history = ChannelHistory::kNoSlot;
}

int ExpeditionDataStore::history_minutes() const {
  std::lock_guard lock(_lock);
  return _history_minutes;
}

std::vector<ChannelSeries> ExpeditionDataStore::get_history(std::span<const std::string_view> names,
                                                            std::int64_t end, std::size_t seconds) const {
  std::lock_guard lock(_lock);
  std::vector<ChannelSeries> out;
  // The names set the order, and a name given twice gives two series. All are read under one lock,
  // so they show the same moment.
  for (const std::string_view name : names) {
    const auto it = _index.find(name);
    if (it == _index.end() || it->second->history == ChannelHistory::kNoSlot) continue;
    ChannelSeries& series = out.emplace_back();
    series.name = it->second->name;
    series.angle = it->second->angle;
    series.unit = it->second->history_unit;
    series.samples.resize(seconds);
    _history.read(it->second->history, end, series.samples);
  }
  return out;
}

std::size_t ExpeditionDataStore::history_channels() const {
  std::lock_guard lock(_lock);
  return _history.channels();
}

std::size_t ExpeditionDataStore::history_bytes() const {
  std::lock_guard lock(_lock);
  return _history.sample_bytes();
}

// The end is exclusive, as callers test now < until: with a bound of 10 s, a record updated at 100
// is live at 109.9 and stale at 110.
double ExpeditionDataStore::_live_until(double last_update) const {
  if (_stale_after <= 0) return std::numeric_limits<double>::infinity();
  return last_update + _stale_after;
}

std::optional<double> ExpeditionDataStore::get_received_magvar() const {
  std::lock_guard lock(_lock);
  return _received_magvar;
}

// Replaces the whole set and does not merge. Places outside 0 to 2 are skipped, which leaves those
// channels to the other rules. Text already in the records stays until their next update.
void ExpeditionDataStore::set_all_channel_precisions(const ChannelPrecisions& precisions) {
  std::lock_guard lock(_lock);
  _channel_precision.clear();
  _precision_order.clear();
  for (const auto& [num, places] : precisions) {
    if (places < 0 || places > 2) continue;
    // A number listed twice keeps its first position and takes the last places given: (7, 1) then
    // (7, 0) leaves one entry with 0. The order list thus holds exactly the map's keys, which the
    // at() in the getter relies on.
    if (_channel_precision.insert_or_assign(num, places).second) _precision_order.push_back(num);
  }
}

ChannelPrecisions ExpeditionDataStore::get_all_channel_precisions() const {
  std::lock_guard lock(_lock);
  ChannelPrecisions out;
  out.reserve(_precision_order.size());
  for (const std::int64_t num : _precision_order) out.emplace_back(num, _channel_precision.at(num));
  return out;
}

std::vector<ChannelData> ExpeditionDataStore::get_all_channels() const {
  std::lock_guard lock(_lock);
  // Copies only the ChannelData part of each record; the history slot and the reading stay inside
  // the store.
  return {_channels.begin(), _channels.end()};
}

bool ExpeditionDataStore::get_all_channels_if_changed(std::optional<std::uint64_t>& generation,
                                                      std::vector<ChannelData>& out) const {
  std::lock_guard lock(_lock);
  // An empty generation equals no count, so a first call always copies.
  if (generation == _generation) return false;
  out.assign(_channels.begin(), _channels.end());
  generation = _generation;
  return true;
}

bool ExpeditionDataStore::get_live_channels_if_changed(std::optional<LiveStamp>& stamp,
                                                       std::vector<ChannelData>& out,
                                                       std::vector<ShownValue>* shown) const {
  std::lock_guard lock(_lock);
  const double now = _clock();
  // Two things end a copy's validity: a change to the records, or the clock reaching the moment
  // its first record goes stale. The second needs no change in the store, so the generation alone
  // would miss it.
  if (stamp && stamp->generation == _generation && now < stamp->valid_until) return false;
  // The one pass the copy makes anyway also finds when the next record goes stale.
  double valid_until = std::numeric_limits<double>::infinity();
  // Assigned over the records out holds already: their strings keep their
  // buffers, so a caller that keeps out copies without allocating, and the
  // lock is held the shorter.
  std::size_t n = 0;
  if (shown) shown->clear();
  for (const Record& rec : _channels) {
    const double until = _live_until(rec.last_update);
    if (now >= until) continue;
    if (n < out.size()) out[n] = rec;
    else out.push_back(rec);
    if (shown) shown->push_back({rec.shown.value, rec.shown.unit});
    ++n;
    // Keeps the earliest end: records updated at 100 and 103 with a bound of 10 s give 110. With
    // no live records, or none that can go stale, it remains infinity.
    valid_until = std::min(valid_until, until);
  }
  // Drops what the caller's vector held beyond the live records, left from a longer earlier copy.
  out.resize(n);
  stamp = LiveStamp{_generation, valid_until};
  return true;
}

ChannelCounts ExpeditionDataStore::channel_counts() const {
  std::lock_guard lock(_lock);
  const double now = _clock();
  ChannelCounts counts;
  // The conditional yields the counter itself, so the increment lands in live or stale and the two
  // add up to the number of records.
  for (const ChannelData& rec : _channels) ++(now < _live_until(rec.last_update) ? counts.live : counts.stale);
  return counts;
}

std::optional<ChannelData> ExpeditionDataStore::get_channel(std::string_view name) const {
  std::lock_guard lock(_lock);
  const auto it = _index.find(name);
  if (it == _index.end()) return std::nullopt;
  return *it->second;
}

std::vector<ChannelData> ExpeditionDataStore::get_channels(std::span<const std::string_view> names) const {
  std::lock_guard lock(_lock);
  std::vector<ChannelData> out;
  // No more is reserved than there are records, so a long list of unknown names costs no memory up
  // front.
  out.reserve(std::min(names.size(), _channels.size()));
  for (const std::string_view name : names)
    if (const auto it = _index.find(name); it != _index.end()) out.push_back(*it->second);
  return out;
}

std::vector<std::pair<ChannelData, ShownValue>> ExpeditionDataStore::get_shown_channels(
    std::span<const std::string_view> names) const {
  std::lock_guard lock(_lock);
  std::vector<std::pair<ChannelData, ShownValue>> out;
  out.reserve(std::min(names.size(), _channels.size()));
  for (const std::string_view name : names)
    if (const auto it = _index.find(name); it != _index.end())
      out.emplace_back(*it->second, ShownValue{it->second->shown.value, it->second->shown.unit});
  return out;
}

std::vector<ChannelData> ExpeditionDataStore::get_live_channels(std::span<const std::string_view> names) const {
  std::lock_guard lock(_lock);
  const double now = _clock();
  std::vector<ChannelData> out;
  out.reserve(std::min(names.size(), _channels.size()));
  for (const std::string_view name : names)
    if (const auto it = _index.find(name); it != _index.end() && now < _live_until(it->second->last_update))
      out.push_back(*it->second);
  return out;
}

StoreStatus ExpeditionDataStore::get_status() const {
  std::lock_guard lock(_lock);
  StoreStatus status;
  status.boat_id = _boat_id;
  status.channel_count = _channels.size();
  status.last_packet_time = _last_packet_time;
  if (_last_packet_time) {
    status.seconds_since_update = _clock() - *_last_packet_time;
    // Both conditions are needed: an ended link shows at once, without waiting out the window, and
    // a link that is up but silent shows after 5 seconds.
    status.connected = !_link_down && _clock() - *_last_packet_time < kConnectedWindowSeconds;
  }
  return status;
}

void ExpeditionDataStore::_value_received(double now) {
  _last_packet_time = now;
  _link_down = false;  // a value proves the link up again
}

void ExpeditionDataStore::set_link_down() {
  std::lock_guard lock(_lock);
  _link_down = true;
}

bool ExpeditionDataStore::set_alt_mapping(std::int64_t alt_channel_num, std::int64_t mapped_channel_num) {
  std::lock_guard lock(_lock);
  const auto [it, added] = _alt_mappings.try_emplace(alt_channel_num, mapped_channel_num);
  if (added) return true;
  if (it->second == mapped_channel_num) return false;
  it->second = mapped_channel_num;
  return true;
}

// Meant to be called after updates, as these do not refresh Alt records themselves. Numbers run
// upwards, so an Alt mapped to a lower Alt sees its new value in the same pass, while one mapped
// to a higher Alt sees the value from before.
std::optional<AltRefusal> ExpeditionDataStore::update_all_alt_channels() {
  std::lock_guard lock(_lock);
  std::optional<AltRefusal> first;
  if (_alt_mappings.empty()) return first;
  // Both ends are included; a mapping held for a number outside this range is not refreshed here.
  for (std::int64_t alt = ALT_CHANNEL_START; alt <= ALT_CHANNEL_END; ++alt) {
    const Refusal refused = _update_alt_channel_unlocked(alt);
    if (refused != Refusal::none && !first) first = AltRefusal{alt, refused};
  }
  return first;
}

Refusal ExpeditionDataStore::_update_alt_channel_unlocked(std::int64_t alt_channel_num) {
  const auto mapping = _alt_mappings.find(alt_channel_num);
  // A missing mapping, name or source record is no refusal: there is just nothing to copy yet, and
  // a later pass may find it.
  if (mapping == _alt_mappings.end()) return Refusal::none;
  const std::int64_t mapped_num = mapping->second;
  std::string& mapped_name = _scratch_name;
  if (!_catalogue->catalogue_name_into(mapped_num, mapped_name)) return Refusal::none;
  const auto mapped = _index.find(std::string_view(mapped_name));
  if (mapped == _index.end()) return Refusal::none;
  std::string& alt_name = _scratch_alt_name;
  if (!_catalogue->catalogue_name_into(alt_channel_num, alt_name)) return Refusal::none;
  // The source's value already has any conversion to true degrees in it, so the variation must not
  // be added again here.
  const double value = mapped->second->value;
  // The source's own time is handed on, so the Alt record goes stale together with its source and
  // repeated refreshes do not keep a dead value alive.
  const double last_update = mapped->second->last_update;
  const auto channel = _lookup(mapped_num);
  // Formatted by the source's name and channel, not the Alt's, so that precision and colour match
  // the source. The false keeps a distance in metres, as its source record shows it.
  if (!_format_value(_scratch_value, mapped_name, value, channel, false)) return Refusal::none;
  const std::string_view color = _get_color(mapped_name, value, channel);
  const Reading shown = mapped->second->shown;  // the mapped record's unit, as its text
  // The record is keyed by the Alt's name but displays the source's. _value_received is not
  // called, as a refresh says nothing about the link.
  return _store(alt_name, value, _scratch_value, last_update, color, mapped_name, Sample::handed_on,
                channel && channel->traits.bearing, &shown);
}

bool ExpeditionDataStore::rename_channel(std::string_view old_name, std::string_view new_name) {
  std::lock_guard lock(_lock);
  const auto old_it = _index.find(old_name);
  // Renaming a name without a record, or to itself, counts as done and leaves the change count
  // alone.
  if (old_it == _index.end() || old_name == new_name) return true;
  if (new_name.size() > MAX_CHANNEL_NAME_BYTES) return false;
  ++_generation;
  const auto rec = old_it->second;
  // Two records become one here: the moved values overwrite those under new_name, and the old node
  // is removed from both index and list.
  if (const auto new_it = _index.find(new_name); new_it != _index.end()) {
    ChannelData& target = *new_it->second;  // keeps its place and its name
    target.value = rec->value;
    target.display_value = std::move(rec->display_value);
    target.last_update = rec->last_update;
    target.color = std::move(rec->color);
    target.display_name.assign(new_name);
    new_it->second->shown = rec->shown;
    _history.release(rec->history);  // the target keeps its own
    // The index entry goes first, as its key views the name that the next line destroys.
    _index.erase(old_it);
    _channels.erase(rec);
    return true;
  }
  // The one step that may throw comes first, while the index still matches the names.
  std::string name(new_name);
  // Taking the entry out of the index leaves the record's name free to change; while indexed, the
  // key would view altered text and no longer match its hash.
  auto entry = _index.extract(old_it);
  // Moves the node to the end without copying it, so rec, and the iterator held in the entry,
  // still point to the record.
  _channels.splice(_channels.end(), _channels, rec);
  rec->name = std::move(name);
  // The key must view the record's new string before the entry goes back, since the old text it
  // viewed is gone.
  entry.key() = rec->name;
  _index.insert(std::move(entry));  // as many entries as before: no rehash
  rec->display_name.assign(rec->name);
  return true;
}

// Does nothing for a name without a record, so forget_renamed can try derived names without
// knowing whether they were ever made.
void ExpeditionDataStore::_erase(std::string_view name) {
  const auto it = _index.find(name);
  if (it == _index.end()) return;
  const auto rec = it->second;
  // Given back while the record still exists, so that another record can take the slot.
  _history.release(rec->history);
  _index.erase(it);  // before the record whose name its key views
  _channels.erase(rec);
  ++_generation;
}

void ExpeditionDataStore::forget_renamed(std::span<const ChannelRename> renamed) {
  std::lock_guard lock(_lock);
  std::string derived;
  for (const ChannelRename& r : renamed) {
    const std::string_view old_name = r.old_name;
    _erase(old_name);
    // The boat-lengths and feet records are named after their source, as the updates make them.
    if (old_name.ends_with(" m")) {
      // For "Line m" this also removes "Line BL", even if boat lengths have since been switched
      // off and nothing would update it again.
      boatlengths_name(derived, old_name);
      _erase(derived);
    }
    // Checked first because feet_name returns a name without "(m)" unchanged, which would only
    // repeat the removal above.
    if (old_name.find("(m)") != std::string_view::npos) {
      feet_name(derived, old_name);
      _erase(derived);
    }
  }
}

std::optional<std::string> ExpeditionDataStore::format_value(std::string_view name, double value,
                                              std::optional<std::int64_t> channel_num,
                                              std::optional<bool> use_boatlengths) const {
  std::lock_guard lock(_lock);
  std::string out;
  // Runs the same rules as the updates, so a preview given the same arguments reads like the
  // stored text. A channel without a number falls to the rules for name and size.
  if (!_format_value(out, name, value, _lookup(channel_num), use_boatlengths)) return std::nullopt;
  return out;
}

std::string ExpeditionDataStore::get_color(std::string_view name, double value,
                                           std::optional<std::int64_t> channel_num) const {
  std::lock_guard lock(_lock);
  // Copied into a string while the lock is held and the looked-up channel still exists, as the
  // view may not outlast it.
  return std::string(_get_color(name, value, _lookup(channel_num)));
}

}  // namespace kv3
