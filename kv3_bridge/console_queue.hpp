// Console lines on their way to an output that may stall: a terminal paused
// with Ctrl-S, a pipe nobody reads, a window whose event loop is busy. The
// threads that make the lines (the link, the HTTP workers) must never wait for
// it, or a stalled output would stop the feed and the watch API with it. So
// lines wait in a bounded buffer; past its bound new lines are dropped and
// counted, and the output gets one "... N console lines dropped" line where
// the gap is, once it has caught up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv3 {

struct ConsoleLimits {
  std::size_t lines;
  std::size_t bytes;
};

// The bounded buffer itself, without a lock (its owner guards it).
class ConsoleBuffer {
 public:
  explicit ConsoleBuffer(ConsoleLimits limits) : _limits(limits) {}

  // False when the line is dropped: the buffer is full in lines or bytes, or
  // it has dropped since the last take. Dropping until the output catches up
  // keeps the gap in one place, so the report of it stands where it belongs.
  bool push(std::string line);
  // Whether a line of `size` bytes would be taken now; drop() counts one that
  // is not, so a caller can skip making a line bound to be dropped.
  bool would_take(std::size_t size) const {
    return _dropped == 0 && _lines.size() < _limits.lines && size <= _limits.bytes - _bytes;
  }
  void drop() { ++_dropped; }

  struct Batch {
    std::vector<std::string> lines;  // in the order pushed
    std::uint64_t dropped = 0;       // lines dropped after them
  };
  // Everything waiting, and the count of the lines dropped since the last take.
  Batch take();
  bool idle() const { return _lines.empty() && _dropped == 0; }

 private:
  ConsoleLimits _limits;
  std::vector<std::string> _lines;
  std::size_t _bytes = 0;
  std::uint64_t _dropped = 0;
};

// How a console's output keeps pace with lines that come steadily but slowly
// (a 10 Hz feed): after a batch it rests a beat, and what comes meanwhile
// goes out together at its end, a wake-up and a write a beat instead of one
// per line. Lines that come seldom go out at once, and a flood gets no rest,
// which would only fill the buffer and drop lines.
inline constexpr std::chrono::milliseconds kConsoleBeat{250};
struct ConsolePace {
  bool steady;      // more than one line at a time, or the next within half a beat
  double per_beat;  // times the batch: what a beat would gather at the rate it came
};
// For a batch of `lines` that came `since` after the one before.
ConsolePace console_pace(std::size_t lines, std::chrono::steady_clock::duration since);

// A ConsoleBuffer drained by one writer thread of its own (kv3_bridged's
// standard output). The writer may block as long as it likes; only the lines
// of that time are lost.
class ConsoleQueue {
 public:
  // Writes whole lines, each ending in "\n"; false once the output is gone for
  // good (a closed pipe), after which nothing more is written.
  using Writer = std::function<bool(std::string_view text)>;

  // About five minutes of a busy boat (a 10 Hz feed of a few sentences each and
  // a watch polling every second) for a terminal that is paused or scrolled back.
  static constexpr std::size_t kMaxLines = 8192;
  // The lines of the feed and the JSON answers can be long (a received line up
  // to 1 MiB, /watch some tens of kB): this keeps a stalled output from adding
  // more than a few MiB to a bridge that otherwise runs in about 10 MB (what
  // waits, and at most as much again in the one write under way).
  static constexpr std::size_t kMaxBytes = 2u << 20;
  // What waits gets this long to be written at a stop: ample for a terminal or
  // a pipe that is read, short enough that a stalled one does not hold up the
  // exit of the program.
  static constexpr std::chrono::milliseconds kStopWait{1000};

  explicit ConsoleQueue(Writer writer, ConsoleLimits limits = {kMaxLines, kMaxBytes});
  ~ConsoleQueue();  // stop(kStopWait) unless stopped before
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // Any thread, never waits for the writer: "[ts] message" (controls escaped,
  // see log_line) is queued or, past the bound, counted as dropped. False when
  // it is not queued.
  bool push(std::string_view message);

  // Takes no more lines and gives the writer up to `wait` to write what was
  // queued (and the count of what was dropped). True when it did; otherwise
  // the writer is left to finish, or to stay blocked, on its own, and never
  // touches this object again. Later calls return the first one's answer.
  bool stop(std::chrono::milliseconds wait = kStopWait);

 private:
  struct State;
  std::shared_ptr<State> _state;  // shared with the writer thread, which may outlive this object
  bool _stopped = false;
  bool _flushed = false;
};

}  // namespace kv3
