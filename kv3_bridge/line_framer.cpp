/*
 * Cuts incoming blocks into trimmed, non-blank lines: append buffers a block, then next_line is
 * called until it returns false.
 */
#include "kv3_bridge/line_framer.hpp"

#include "kv3_bridge/text.hpp"

namespace kv3 {

bool LineFramer::append(std::string_view block) {
  // Lines already read are erased here in one go, not shifted out one by one in next_line.
  if (_start > 0) {
    _buffer.erase(0, _start);
    _start = 0;
  }
  std::string decoded;
  append_valid_utf8(decoded, block);
  std::string_view text = decoded;
  if (_discarding) {
    const auto lf = text.find('\n');
    // Still inside the overlong line: the block is dropped, and false keeps it reported once.
    if (lf == std::string_view::npos) return false;
    _discarding = false;
    text.remove_prefix(lf + 1);
  }
  _buffer.append(text);
  const auto last_lf = _buffer.rfind('\n');
  // Bytes after the last line feed: "ab\ncde" gives 6 - 2 - 1 = 3. Complete lines before them
  // survive the cut.
  const std::size_t tail = last_lf == std::string::npos ? _buffer.size() : _buffer.size() - last_lf - 1;
  if (tail <= kMaxLineBytes) return false;
  _buffer.resize(_buffer.size() - tail);  // drop the overlong line so far
  _discarding = true;
  return true;
}

bool LineFramer::next_line(std::string& line) {
  for (;;) {
    const auto lf = _buffer.find('\n', _start);
    if (lf == std::string::npos) return false;
    const std::string_view raw = std::string_view(_buffer).substr(_start, lf - _start);
    _start = lf + 1;
    const std::string_view trimmed = trim(raw);
    if (trimmed.empty()) continue;
    line.assign(trimmed);
    return true;
  }
}

}  // namespace kv3
