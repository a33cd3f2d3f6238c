// Expedition's sentence format, both ways: received sentences become store
// records; channel-name requests go back as checksummed command lines.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kv3_bridge/store/data_store.hpp"

namespace kv3 {

// What the parser needs of the TCP client: send one command (without "*",
// checksum or line end); true when it was written to the connection.
using SendCommand = std::function<bool(std::string_view command)>;
// Receives the parser's log lines (information or errors).
using LogLine = std::function<void(std::string_view text)>;

inline constexpr std::int64_t IGNORED_NUMERIC_CHANNELS[] = {269, 270, 271};

// The store name of a sail channel letter ("A", "M", "N"), empty for anything else.
std::string_view sail_channel_name(std::string_view channel_text);

// What the feed is kept within; each bound is reported once per Start.
enum class FeedBound { records, learned_names, name_length, history };
inline constexpr std::size_t kFeedBoundCount = 4;

// What the protocol remembers for one link to Expedition: the channel names it
// asked for and the feed bounds it reported, with the catalogue it names
// channels through (the store's). A new link starts with a fresh session. One
// thread at a time.
class ExpeditionSession {
 public:
  explicit ExpeditionSession(std::shared_ptr<ChannelCatalogue> catalogue);
  ExpeditionSession(const ExpeditionSession&) = delete;
  ExpeditionSession& operator=(const ExpeditionSession&) = delete;

  ChannelCatalogue& catalogue() const { return *_catalogue; }

  // As at a Start: names are asked for again and the bounds reported again,
  // and the catalogue's next reload forgets the names reported.
  void reset_channel_name_requests();

  // True the first time for this channel since the last reset.
  bool first_request(std::int64_t channel_num);
  // True the first time past this bound since the last reset.
  bool first_past(FeedBound bound);

  // The parser's reused text, so steady-state parsing allocates nothing.
  std::string scratch_name;
  std::string scratch_line;

 private:
  std::shared_ptr<ChannelCatalogue> _catalogue;
  // The parser asks only for User channels: at most their 32 numbers.
  std::unordered_set<std::int64_t> _requested_channel_names;
  std::array<bool, kFeedBoundCount> _reported_bounds{};
};

// Interprets one sentence and answers it without surrounding white space
// (a view into `sentence`). An empty send_command means no TCP client: no
// name requests are sent. on_log receives the information lines; on_error
// the error lines, one per bound of the feed (records, learned names, name
// length, channels with history) and session the first time something is skipped for it. An empty
// callback means no such lines are made (and nothing counts as reported).
std::string_view parse_expedition_packet(std::string_view sentence, ExpeditionDataStore& data_store,
                                         ExpeditionSession& session, const SendCommand& send_command = {},
                                         const LogLine& on_log = {}, const LogLine& on_error = {});

void _request_channel_name(ExpeditionSession& session, std::int64_t channel_num, const SendCommand& send_command);

// XOR of every character of the command, as two upper-case hex digits.
std::string calculate_command_checksum(std::string_view command);
// "{command}*{checksum}\r\n"
std::string build_command_line(std::string_view command);

}  // namespace kv3
