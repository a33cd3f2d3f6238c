/*
 * Turns one received sentence into store records and builds the command lines that go back.
 * parse_expedition_packet picks a branch by the sentence's prefix: a channel-name reply renames a
 * channel, while a "#" or "E," sentence is walked as channel,value pairs, after which the Alt
 * records are refreshed. The session holds what must last between sentences: the names already
 * asked for, the bounds already reported and the reused text buffers. Input refused for a bound is
 * reported through on_error once per bound, until reset_channel_name_requests clears the marks.
 */
#include "kv3_bridge/feed/expedition_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {

ExpeditionSession::ExpeditionSession(std::shared_ptr<ChannelCatalogue> catalogue)
    : _catalogue(std::move(catalogue)) {}

void ExpeditionSession::reset_channel_name_requests() {
  _requested_channel_names.clear();
  _reported_bounds = {};
  // Asked for again, so the next reload may forget what was reported.
  _catalogue->forget_reported_channel_names();
}

// Asking also records: the first call for channel 180 gives true, later ones false until the
// reset.
bool ExpeditionSession::first_request(std::int64_t channel_num) {
  return _requested_channel_names.insert(channel_num).second;
}

// Asking marks the bound as reported, so call it only when the report will then be made.
bool ExpeditionSession::first_past(FeedBound bound) {
  // Past a bound, every sentence would repeat the report.
  return !std::exchange(_reported_bounds[static_cast<std::size_t>(bound)], true);
}

namespace {

// Any refusal but table_full comes out as name_length, Refusal::none too, so callers rule out none
// first.
FeedBound bound_of(Refusal refused) {
  return refused == Refusal::table_full ? FeedBound::records : FeedBound::name_length;
}

// True the first time past this bound in the session, when there is someone to tell.
bool first_past(ExpeditionSession& session, FeedBound bound, const LogLine& on_error) {
  // on_error is tested first: without a callback the bound stays unmarked, and a later call that
  // has one still reports it.
  return on_error && session.first_past(bound);
}

// "{bound}: {what}{channel} skipped (reported once per Start)".
void report_bound(FeedBound bound, std::string_view what, std::string_view channel, const LogLine& on_error) {
  std::string text;
  switch (bound) {
    case FeedBound::records:
      text = "Channel table full (" + std::to_string(ExpeditionDataStore::kMaxRecords) + " records)";
      break;
    case FeedBound::learned_names:
      text = "Channel name table full (" + std::to_string(MAX_LEARNED_CHANNEL_NAMES) + " names)";
      break;
    case FeedBound::name_length:
      text = "Channel name longer than " + std::to_string(MAX_CHANNEL_NAME_BYTES) + " bytes";
      break;
    case FeedBound::history:
      // The record is stored and served; only its trend is not kept.
      on_error("History full (" + std::to_string(ChannelHistory::kMaxChannels) + " channels): " +
               std::string(what) + std::string(channel) +
               " and any further channel keep no trend (reported once per Start)");
      return;
  }
  // With "name of channel " and "180" the line goes on ": name of channel 180 skipped (reported
  // once per Start)".
  text += ": ";
  text += what;
  text += channel;
  text += " skipped (reported once per Start)";
  on_error(text);
}

void report_refusal(ExpeditionSession& session, Refusal refused, std::string_view what, std::int64_t channel_num,
                    const LogLine& on_error) {
  // none must be tested before first_past, or a successful update would use up the single
  // name_length report.
  if (refused == Refusal::none || !first_past(session, bound_of(refused), on_error)) return;
  report_bound(bound_of(refused), what, std::to_string(channel_num), on_error);
}

void report_refusal(ExpeditionSession& session, const StoreResult& result, std::int64_t channel_num,
                    const LogLine& on_error) {
  // Stored, yet refused: a boat-length or feet record made beside it.
  report_refusal(session, result.refused, result.stored ? "derived record of channel " : "channel ", channel_num,
                 on_error);
  // Apart from the refusal above, as it has its own bound: one result can give both lines.
  if (result.history_full && first_past(session, FeedBound::history, on_error))
    report_bound(FeedBound::history, "channel ", std::to_string(channel_num), on_error);
}

// Splits at commas without copying.
class Fields {
 public:
  explicit Fields(std::string_view text) : _rest(text) {}
  // Empty fields count: "A,,3" gives "A", "" and "3", and an empty text gives one empty field. The
  // views point into the text passed in, which must outlive them.
  bool next(std::string_view& field) {
    if (_done) return false;
    const auto comma = _rest.find(',');
    field = _rest.substr(0, comma);
    // The last field stays in _rest, so without this flag it would be handed out again and again.
    if (comma == std::string_view::npos) _done = true;
    else _rest.remove_prefix(comma + 1);
    return true;
  }

 private:
  std::string_view _rest;
  bool _done = false;
};

std::size_t field_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

bool is_ignored_channel(std::int64_t num) {
  return std::find(std::begin(IGNORED_NUMERIC_CHANNELS), std::end(IGNORED_NUMERIC_CHANNELS), num) !=
         std::end(IGNORED_NUMERIC_CHANNELS);
}

// The truncated Alt value as a channel number, absent when not finite or out of range.
std::optional<std::int64_t> alt_target(double value) {
  // Both checks come before the cast, since converting a double that does not fit the integer type
  // is undefined behaviour. A value of 17.9 gives 17.
  if (!std::isfinite(value)) return std::nullopt;
  const double t = std::trunc(value);
  // 2^63 is exactly representable; everything in [-2^63, 2^63) fits.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

void handle_channel_name_reply(std::string_view body, ExpeditionDataStore& store, ExpeditionSession& session,
                               const LogLine& on_log, const LogLine& on_error) {
  // In "#S,CHANNELNAME,180,x,Heel" the number is f[2] and the name f[4]; f[3] is not used.
  Fields fields(body);
  std::string_view f[5];
  for (auto& field : f)
    if (!fields.next(field)) return;  // fewer than 5 fields
  const auto ch_id = parse_int(f[2]);
  if (!ch_id) return;
  const std::string_view shortname = f[4];
  if (shortname.empty()) return;
  if (shortname.size() > MAX_CHANNEL_NAME_BYTES) {
    report_refusal(session, Refusal::name_too_long, "name of channel ", *ch_id, on_error);
    return;
  }
  ChannelCatalogue& catalogue = session.catalogue();
  // Read before set_channel_name replaces it: the store finds its record by the old name. A
  // channel without a catalogue name goes by its number, such as "180".
  const std::string old_name = catalogue.catalogue_name(*ch_id).value_or(std::to_string(*ch_id));
  // The catalogue comes first, so that a refused name leaves the store's record under its old name
  // too.
  if (!catalogue.set_channel_name(*ch_id, std::string(shortname))) {
    if (first_past(session, FeedBound::learned_names, on_error))
      report_bound(FeedBound::learned_names, "name of channel ", std::to_string(*ch_id), on_error);
    return;
  }
  if (old_name != shortname) store.rename_channel(old_name, shortname);  // short enough: checked above
  if (on_log) {
    std::string& line = session.scratch_line;
    line.assign("User channel ");
    line += std::to_string(*ch_id);
    line += " name: ";
    line += shortname;
    on_log(line);
  }
}

// The pairs of a data sentence (after the boat id) or an external sentence.
void handle_pairs(Fields& fields, bool data_sentence, ExpeditionDataStore& store, ExpeditionSession& session,
                  const SendCommand& send_command, const LogLine& on_log, const LogLine& on_error) {
  std::string_view channel_text;
  std::string_view value_text;
  // A channel without a value ends the loop: "17,4.5,18" updates 17 and ignores 18.
  while (fields.next(channel_text) && fields.next(value_text)) {
    if (data_sentence) {
      // Sail letters are matched before parse_int, because their channel text is not a number and
      // the pair would be skipped there.
      if (const auto sail = sail_channel_name(channel_text); !sail.empty()) {
        // The sail text is a value: only the name is bounded, and the sail names are short.
        if (const StoreResult result = store.update_channel_string(sail, value_text);
            result.refused != Refusal::none && first_past(session, bound_of(result.refused), on_error))
          report_bound(bound_of(result.refused), "channel ", channel_text, on_error);
        continue;
      }
    }
    const auto channel_num = parse_int(channel_text);
    if (!channel_num) continue;
    if (data_sentence && is_ignored_channel(*channel_num)) continue;
    // Comes before the value is parsed, so the name is asked for even when this pair's value turns
    // out unreadable.
    if (is_user_channel(*channel_num)) _request_channel_name(session, *channel_num, send_command);
    std::string& name = session.scratch_name;
    const ChannelTraits traits = session.catalogue().channel_traits_and_name(*channel_num, name, channel_text);
    const auto value = parse_double(value_text);
    if (!value) continue;
    if (is_alt_channel(*channel_num)) {
      // An Alt value names a channel and is no reading: 17.0 on channel 117 maps 117 to 17. The
      // mapping is set for external sentences and without on_log too; only the log line depends on
      // them.
      const auto mapped = alt_target(*value);
      if (!mapped) continue;
      // Logged when it changes: every snapshot repeats the mappings.
      if (store.set_alt_mapping(*channel_num, *mapped) && data_sentence && on_log) {
        std::string& line = session.scratch_line;
        line.assign("Alt channel ");
        line += std::to_string(*channel_num);
        line += " -> ";
        line += std::to_string(*mapped);
        line += " (";
        // Overwrites the Alt channel's own name in the shared buffer, which this branch no longer
        // needs.
        if (!session.catalogue().catalogue_name_into(*mapped, name)) name = std::to_string(*mapped);
        line += name;
        line += ')';
        on_log(line);
      }
      continue;
    }
    // An unformattable value skips the pair.
    report_refusal(session, store.update_channel(name, *value, *channel_num, traits), *channel_num, on_error);
  }
}

// Runs after all pairs of a sentence, so the Alt records see its new mappings and values whatever
// order they came in.
void update_alt_records(ExpeditionDataStore& store, ExpeditionSession& session, const LogLine& on_error) {
  if (const auto refusal = store.update_all_alt_channels())
    report_refusal(session, refusal->refused, "channel ", refusal->alt_channel_num, on_error);
}

}  // namespace

std::string_view sail_channel_name(std::string_view channel_text) {
  if (channel_text == "A") return "Sail";
  if (channel_text == "M") return "SailMark";
  if (channel_text == "N") return "SailNext";
  return {};
}

std::string_view parse_expedition_packet(std::string_view sentence, ExpeditionDataStore& data_store,
                                         ExpeditionSession& session, const SendCommand& send_command,
                                         const LogLine& on_log, const LogLine& on_error) {
  const std::string_view trimmed = trim(sentence);
  // "#B,17,4.5*3C" is read as "#B,17,4.5"; without a "*" the whole text is kept.
  const std::string_view body = trimmed.substr(0, trimmed.find('*'));

  // Must be tested before the "#" branch, which would take this reply for the data of a boat
  // called "S".
  if (istarts_with(body, "#S,CHANNELNAME,")) {
    handle_channel_name_reply(body, data_store, session, on_log, on_error);
  } else if (body.starts_with('#')) {
    const std::string_view rest = body.substr(1);
    // A boat id and one pair make three fields; anything shorter leaves the stored boat id alone.
    if (field_count(rest) < 3) return trimmed;
    Fields fields(rest);
    std::string_view boat_id;
    fields.next(boat_id);
    data_store.set_boat_id(boat_id);
    handle_pairs(fields, true, data_store, session, send_command, on_log, on_error);
    update_alt_records(data_store, session, on_error);
  } else if (body.starts_with("E,")) {
    Fields fields(body);
    std::string_view tag;
    // Steps over the "E", so that the fields left start with a channel.
    fields.next(tag);
    handle_pairs(fields, false, data_store, session, send_command, on_log, on_error);
    update_alt_records(data_store, session, on_error);
  }
  return trimmed;
}

void _request_channel_name(ExpeditionSession& session, std::int64_t channel_num, const SendCommand& send_command) {
  // send_command is tested first: without a client the channel is not marked as asked, and can
  // still be requested once there is one.
  if (!send_command || !session.first_request(channel_num)) return;
  send_command("#S,GETCHANNELNAME," + std::to_string(channel_num));  // a failed send is not retried
}

std::string calculate_command_checksum(std::string_view command) {
  // For "AB" this is 0x41 ^ 0x42 = 0x03, written "03"; an empty command gives "00".
  unsigned char x = 0;
  for (char c : command) x ^= static_cast<unsigned char>(c);
  constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[x >> 4], kHex[x & 0x0F]};
}

// The checksum covers the command without the "*": "AB" becomes "AB*03" and the line end.
std::string build_command_line(std::string_view command) {
  std::string line(command);
  line += '*';
  line += calculate_command_checksum(command);
  line += "\r\n";
  return line;
}

}  // namespace kv3
