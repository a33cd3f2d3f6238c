#include "kv3_bridge/log_line.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {

std::string log_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto sub = micros % 1000000;
  if (sub < 0) {  // before the epoch: keep the fraction positive
    sub += 1000000;
    --secs;
  }
  std::tm tm{};
  platform::local_time(static_cast<std::time_t>(secs), tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(sub / 1000));
  return buf;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_c0_or_del(unsigned char c, LineFeeds line_feeds) {
  if (c == '\t') return false;
  if (c == '\n') return line_feeds == LineFeeds::escape;
  return c < 0x20 || c == 0x7f;
}

// U+0080-U+009F in UTF-8: 0xC2 followed by 0x80-0x9F.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Whether any of the 8 bytes might need a look: below 0x20, DEL, or 0xC2
// (the lead byte of the C1 controls). Console lines carry whole JSON answers,
// so the common case of plain text is skipped a word at a time.
bool word_may_need_escape(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  const auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((x - kOnes * 0x20) & ~x & kHighs) != 0;
  return below_space || has_zero(x ^ (kOnes * 0x7f)) || has_zero(x ^ (kOnes * 0xc2));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, LineFeeds line_feeds) {
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && !word_may_need_escape(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = is_c1_at(text, i);
    if (!c1 && !is_c0_or_del(c, line_feeds)) continue;
    out.append(text.substr(plain, i - plain));
    if (c1) {
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
      ++i;
    } else if (c == '\0') {
      out += "\\0";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, line_feeds);
  return out;
}

std::string log_line(std::string_view timestamp, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + message.size() + 3);
  line += '[';
  line += timestamp;
  line += "] ";
  append_escaped(line, message);
  return line;
}

std::string dropped_lines_message(std::uint64_t count) {
  return "... " + std::to_string(count) + (count == 1 ? " console line dropped" : " console lines dropped");
}

}  // namespace kv3
