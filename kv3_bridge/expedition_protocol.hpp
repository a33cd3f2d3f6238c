// Expedition's sentence format, both ways: received sentences become store
// records; channel-name requests go back as checksummed command lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kv3_bridge/data_store.hpp"

namespace kv3 {

// What the parser needs of the TCP client: send one command (without "*",
// checksum or line end); true when it was written to the connection.
using SendCommand = std::function<bool(std::string_view command)>;
// Receives the parser's log lines (information or errors).
using LogLine = std::function<void(std::string_view text)>;

inline constexpr std::int64_t IGNORED_NUMERIC_CHANNELS[] = {269, 270, 271};

// The store name of a sail channel letter ("A", "M", "N"), empty for anything else.
std::string_view sail_channel_name(std::string_view channel_text);

// Interprets one sentence and answers it without surrounding white space
// (a view into `sentence`). An empty send_command means no TCP client: no
// name requests are sent. on_log receives the information lines; on_error
// the error lines, one per bound of the feed (records, learned names, name
// length) and Start the first time something is skipped for it. An empty
// callback means no such lines are made (and nothing counts as reported).
std::string_view parse_expedition_packet(std::string_view sentence, ExpeditionDataStore& data_store,
                                         const SendCommand& send_command = {}, const LogLine& on_log = {},
                                         const LogLine& on_error = {});

// At Start: names are asked for again and the bounds reported again.
void reset_channel_name_requests();
void _request_channel_name(std::int64_t channel_num, const SendCommand& send_command);

// XOR of every character of the command, as two upper-case hex digits.
std::string calculate_command_checksum(std::string_view command);
// "{command}*{checksum}\r\n"
std::string build_command_line(std::string_view command);

}  // namespace kv3
