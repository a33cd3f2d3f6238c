// Console lines: "[HH:MM:SS.mmm] message" in local time.
//
// Messages carry text from the feed and from requests, which may hold control
// characters; written raw they would drive the terminal of kv3_bridged (an ESC
// sequence can recolour, move or clear it) or garble a console. So every line
// shows them as escapes: NUL as \0, CR as \r, LF as \n where line feeds are
// escaped, the other C0 controls and DEL as \xHH (two lower-case hex digits),
// and the C1 controls U+0080-U+009F, which some terminals also obey, as \uHHHH.
// Tab is kept: it moves nothing but the cursor along the line. Backslashes are
// kept too, so escaping twice changes nothing; the escapes are for reading,
// not for parsing back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv3 {

// Hours, minutes, seconds and milliseconds (cut, not rounded, from the
// microseconds) of the local time at `when`.
std::string log_timestamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Line feeds kept break a console line in two: right for the program's own
// multi-line messages, wrong for text that must stay on one line.
enum class LineFeeds { keep, escape };
void append_escaped(std::string& out, std::string_view text, LineFeeds line_feeds = LineFeeds::keep);
std::string escape_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::keep);

// "[ts] message" with the message's controls escaped (line feeds kept).
std::string log_line(std::string_view timestamp, std::string_view message);

// The message a console shows where it had to leave lines out: "... N console lines dropped".
std::string dropped_lines_message(std::uint64_t count);

}  // namespace kv3
