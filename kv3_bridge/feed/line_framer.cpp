#include "kv3_bridge/feed/line_framer.hpp"

#include <algorithm>

#include "kv3_bridge/text.hpp"

namespace kv3 {

// Each block is looked at once: a peer that never sends a line feed costs
// time in proportion to what it sends, not to what is pending.
bool LineFramer::append(std::string_view block) {
  if (_start > 0) {
    _buffer.erase(0, _start);
    _scanned -= std::min(_scanned, _start);
    _start = 0;
  }
  std::string decoded;
  append_valid_utf8(decoded, block);
  std::string_view text = decoded;
  if (_discarding) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    _discarding = false;
    text.remove_prefix(lf + 1);
  }
  _buffer.append(text);
  const auto last_lf = text.rfind('\n');
  _tail = last_lf == std::string_view::npos ? _tail + text.size() : text.size() - last_lf - 1;
  if (_tail <= kMaxLineBytes) return false;
  drop_tail();  // the overlong line so far
  _discarding = true;
  return true;
}

std::size_t LineFramer::drop_tail() {
  const std::size_t dropped = _tail;
  _buffer.resize(_buffer.size() - _tail);
  _scanned = std::min(_scanned, _buffer.size());
  _tail = 0;
  return dropped;
}

std::size_t LineFramer::drop_unfinished() {
  _discarding = false;
  return drop_tail();
}

bool LineFramer::next_line(std::string& line) {
  for (;;) {
    const auto lf = _buffer.find('\n', std::max(_start, _scanned));
    if (lf == std::string::npos) {
      _scanned = _buffer.size();
      return false;
    }
    const std::string_view raw = std::string_view(_buffer).substr(_start, lf - _start);
    _start = lf + 1;
    const std::string_view trimmed = trim(raw);
    if (trimmed.empty()) continue;
    line.assign(trimmed);
    return true;
  }
}

}  // namespace kv3
