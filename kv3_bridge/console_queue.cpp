#include "kv3_bridge/console_queue.hpp"

#include <algorithm>
#include <chrono>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kv3_bridge/log_line.hpp"

namespace kv3 {

bool ConsoleBuffer::push(std::string line) {
  if (!would_take(line.size())) {
    drop();
    return false;
  }
  _bytes += line.size();
  _lines.push_back(std::move(line));
  return true;
}

ConsoleBuffer::Batch ConsoleBuffer::take() {
  Batch batch;
  batch.lines.swap(_lines);
  batch.dropped = _dropped;
  _bytes = 0;
  _dropped = 0;
  return batch;
}

ConsolePace console_pace(std::size_t lines, std::chrono::steady_clock::duration since) {
  const double seconds = std::chrono::duration<double>(since).count();
  return {lines > 1 || since < kConsoleBeat / 2,
          std::chrono::duration<double>(kConsoleBeat).count() / std::max(seconds, 1e-3)};
}

struct ConsoleQueue::State {
  // The writer keeps the console's pace (console_pace); under a flood (a busy
  // watch API with its answers) it still gathers briefly. Each line keeps the
  // time stamp of its making.
  static constexpr std::chrono::milliseconds kGatherTime{10};
  // A flood: a rate that would fill an eighth of the buffer in a beat.
  static constexpr std::size_t kFloodShare = 8;

  State(Writer w, ConsoleLimits limits) : writer(std::move(w)), limits(limits), buffer(limits) {}

  Writer writer;
  ConsoleLimits limits;
  std::mutex mutex;
  std::condition_variable wake;      // for the writer: lines, drops or the stop
  std::condition_variable finished;  // for stop: everything written
  ConsoleBuffer buffer;
  bool stopping = false;
  bool done = false;
  bool resting = false;  // the writer wakes by itself at its rest's end: no one wakes it
  std::chrono::steady_clock::time_point last_write;  // writer thread only
  std::atomic<bool> output_gone{false};

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !buffer.idle(); });
      if (buffer.idle()) break;  // stopping, and all written
      while (!buffer.idle()) {
        ConsoleBuffer::Batch batch = buffer.take();
        const std::size_t count = batch.lines.size();  // write() empties the batch
        const double lines = static_cast<double>(count);
        double bytes = 0;
        for (const std::string& l : batch.lines) bytes += static_cast<double>(l.size());
        lock.unlock();
        write(batch);
        const auto now = std::chrono::steady_clock::now();
        const ConsolePace pace = console_pace(count, now - last_write);
        last_write = now;
        const bool flood = lines * pace.per_beat >= static_cast<double>(limits.lines) / kFloodShare ||
                           bytes * pace.per_beat >= static_cast<double>(limits.bytes) / kFloodShare;
        lock.lock();
        if (!pace.steady) break;
        resting = true;
        wake.wait_for(lock, flood ? kGatherTime : kConsoleBeat, [this] { return stopping; });
        resting = false;
      }
    }
    done = true;
    finished.notify_all();
  }

  // Lines go out in writes of up to kWriteChunkBytes: a terminal or a pipe
  // takes many small lines far better in one piece, and a batch of several
  // MiB is never copied whole (each line is freed once staged).
  static constexpr std::size_t kWriteChunkBytes = 64 * 1024;
  std::string staged;

  bool flush() {
    if (staged.empty()) return true;
    const bool ok = writer(staged);
    staged.clear();
    return ok;
  }

  bool put(std::string& line) {
    if (staged.size() + line.size() > kWriteChunkBytes && !flush()) return false;
    if (line.size() >= kWriteChunkBytes) {
      const bool ok = writer(line);
      std::string().swap(line);
      return ok;
    }
    staged += line;
    std::string().swap(line);
    return true;
  }

  void write(ConsoleBuffer::Batch& batch) {
    if (output_gone) return;
    bool ok = true;
    for (std::string& line : batch.lines)
      if (ok) ok = put(line);
    batch.lines = {};
    if (ok && batch.dropped > 0) {
      std::string line = log_line(log_timestamp(), dropped_lines_message(batch.dropped));
      line += '\n';
      ok = put(line);
    }
    if (ok) ok = flush();
    if (!ok) output_gone = true;
  }
};

ConsoleQueue::ConsoleQueue(Writer writer, ConsoleLimits limits)
    : _state(std::make_shared<State>(std::move(writer), limits)) {
  std::thread([state = _state] { state->run(); }).detach();
}

ConsoleQueue::~ConsoleQueue() { stop(); }

bool ConsoleQueue::push(std::string_view message) {
  if (_state->output_gone) return false;
  {
    // A line bound to be dropped is not made: under a flood of API answers
    // most are, and each is a copy and a scan of some tens of kB.
    std::lock_guard lock(_state->mutex);
    if (_state->stopping) return false;
    if (!_state->buffer.would_take(message.size())) {
      _state->buffer.drop();
      return false;
    }
  }
  std::string line = log_line(log_timestamp(), message);
  line += '\n';
  bool accepted = false;
  bool wake = false;
  {
    std::lock_guard lock(_state->mutex);
    if (_state->stopping) return false;
    // The writer waits for lines only while nothing is pending and it does not rest.
    wake = _state->buffer.idle() && !_state->resting;
    accepted = _state->buffer.push(std::move(line));
  }
  if (wake) _state->wake.notify_one();
  return accepted;
}

bool ConsoleQueue::stop(std::chrono::milliseconds wait) {
  if (_stopped) return _flushed;
  _stopped = true;
  std::unique_lock lock(_state->mutex);
  _state->stopping = true;
  _state->wake.notify_one();
  _flushed = _state->finished.wait_for(lock, wait, [this] { return _state->done; });
  return _flushed;
}

}  // namespace kv3
