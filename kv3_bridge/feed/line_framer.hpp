// Cuts a received byte stream into lines. Each block is decoded as UTF-8 on
// its own (invalid bytes dropped); lines end at line feeds and are trimmed;
// blank lines are skipped. The text after the last line feed waits for the
// next block of the same connection: when a connection ends it is dropped,
// since joined to the next connection's first text it would shift every
// pair of that sentence. A line that grows past the bound without a line
// feed is discarded whole rather than cut, so no number is ever handed over
// truncated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv3 {

class LineFramer {
 public:
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Appends a block; true when this block pushed the pending line over the
  // bound (report it once: the line is then dropped up to its line feed).
  bool append(std::string_view block);
  // The next complete, trimmed, non-blank line; false when there is none yet.
  bool next_line(std::string& line);
  std::string_view pending() const { return std::string_view(_buffer).substr(_start); }
  // Forgets the unfinished line (the connection it came from has ended) and
  // says how many bytes of it there were; complete lines are kept.
  std::size_t drop_unfinished();

 private:
  // Forgets the text after the last line feed; how many bytes it was.
  std::size_t drop_tail();

  std::string _buffer;
  std::size_t _start = 0;      // consumed prefix of _buffer
  std::size_t _scanned = 0;    // _buffer holds no line feed before this, from _start on
  std::size_t _tail = 0;       // bytes after the last line feed
  bool _discarding = false;    // inside an overlong line, until its line feed
};

}  // namespace kv3
