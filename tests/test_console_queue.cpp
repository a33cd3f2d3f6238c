// The console queue between the threads that make console lines and an
// output that may stall: order, bounds, the report of a gap, and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv3_bridge/console_queue.hpp"

namespace kv3 {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken queue ever waits this long.
constexpr auto kDeadline = 30s;

// Standard output as the writer sees it: takes what it is given, or holds on
// to it while closed, as a paused terminal or a full pipe does.
class Output {
 public:
  explicit Output(bool open) : _open(open) {}

  bool write(std::string_view text) {
    std::unique_lock lock(_mutex);
    ++_writes;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
    _text.append(text);
    _changed.notify_all();
    return !_gone;
  }
  void open() {
    std::lock_guard lock(_mutex);
    _open = true;
    _changed.notify_all();
  }
  void make_gone() {
    std::lock_guard lock(_mutex);
    _gone = true;
  }
  // Waits until `done(writes, messages)` holds; false at the deadline.
  template <class Done>
  bool wait_until(Done done) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, kDeadline, [&] { return done(_writes, messages_locked()); });
  }
  int writes() {
    std::lock_guard lock(_mutex);
    return _writes;
  }
  // The lines written, without their time stamps.
  std::vector<std::string> messages() {
    std::lock_guard lock(_mutex);
    return messages_locked();
  }

 private:
  std::vector<std::string> messages_locked() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = _text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = _text.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("[") && line.find("] ") == 13) << line;
      out.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(start, _text.size()) << "a line without its line end";
    return out;
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::string _text;
  int _writes = 0;
  bool _open;
  bool _gone = false;
};

std::unique_ptr<ConsoleQueue> queue_to(const std::shared_ptr<Output>& out, ConsoleLimits limits) {
  return std::make_unique<ConsoleQueue>([out](std::string_view text) { return out->write(text); }, limits);
}

// The writer holds the first line, blocked, so what follows waits in the queue.
void block_on_first_line(ConsoleQueue& queue, Output& out) {
  ASSERT_TRUE(queue.push("first"));
  ASSERT_TRUE(out.wait_until([](int writes, const auto&) { return writes == 1; }));
}

TEST(ConsoleQueue, KeepsTheOrderOfEachThreadsLines) {
  auto out = std::make_shared<Output>(true);
  auto queue = queue_to(out, {1'000'000, 1u << 30});
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(queue->push(std::to_string(t) + " " + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queue->stop(kDeadline));
  const std::vector<std::string> lines = out->messages();
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const int t = std::stoi(line.substr(0, line.find(' ')));
    ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(next[t])) << "out of order";
    ++next[t];
  }
}

TEST(ConsoleQueue, PastItsBoundDropsNewLinesAndSaysHowManyOnceCaughtUp) {
  // A queued line is "[HH:MM:SS.mmm] " (15 bytes), the message and its line end.
  const auto bytes_of = [](std::size_t message) { return 15 + message + 1; };
  const std::string x30(30, 'x');
  struct Case {
    const char* name;
    ConsoleLimits limits;
    std::vector<std::string> messages;
    std::vector<bool> queued;
    std::vector<std::string> written;  // after "first", before "after"
  };
  const Case cases[] = {
      {"within both bounds", {3, 1u << 20}, {"a", "b", "c"}, {true, true, true}, {"a", "b", "c"}},
      {"by lines",
       {3, 1u << 20},
       {"a", "b", "c", "d", "e"},
       {true, true, true, false, false},
       {"a", "b", "c", "... 2 console lines dropped"}},
      {"by bytes, the last that fits exactly",
       {100, 3 * bytes_of(4)},
       {"aaaa", "bbbb", "cccc", "dddd"},
       {true, true, true, false},
       {"aaaa", "bbbb", "cccc", "... 1 console line dropped"}},
      {"a line longer than the whole bound", {100, 50}, {std::string(40, 'L')}, {false}, {"... 1 console line dropped"}},
      // Once dropping, a line that would fit is dropped too: the gap stays in one place.
      {"until the writer catches up",
       {100, bytes_of(30) + bytes_of(1) + 5},
       {x30, x30, "z"},
       {true, false, false},
       {x30, "... 2 console lines dropped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Output>(false);
    auto queue = queue_to(out, c.limits);
    block_on_first_line(*queue, *out);
    std::vector<bool> queued;
    for (const std::string& m : c.messages) queued.push_back(queue->push(m));
    EXPECT_EQ(queued, c.queued);
    out->open();
    // Caught up: everything written. A line from now on is queued again, after the report.
    ASSERT_TRUE(out->wait_until([&](int, const auto& lines) { return lines.size() == 1 + c.written.size(); }));
    EXPECT_TRUE(queue->push("after"));
    ASSERT_TRUE(queue->stop(kDeadline));
    std::vector<std::string> expected = {"first"};
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    expected.push_back("after");
    EXPECT_EQ(out->messages(), expected);
  }
}

TEST(ConsoleQueue, StopWritesWhatIsQueuedAndTakesNoMore) {
  auto out = std::make_shared<Output>(false);
  auto queue = queue_to(out, {ConsoleQueue::kMaxLines, ConsoleQueue::kMaxBytes});
  block_on_first_line(*queue, *out);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue->push(std::to_string(i)));
  auto stopped = std::async(std::launch::async, [&] { return queue->stop(kDeadline); });
  out->open();  // before or after the stop began: either way it waits for the writer
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(queue->push("late"));
  const std::vector<std::string> lines = out->messages();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines.back(), "99");
  queue.reset();
  EXPECT_EQ(out->messages().size(), 101u);
}

TEST(ConsoleQueue, StopGivesUpOnAWriterThatNeverReturns) {
  auto out = std::make_shared<Output>(false);
  auto queue = queue_to(out, {ConsoleQueue::kMaxLines, ConsoleQueue::kMaxBytes});
  block_on_first_line(*queue, *out);
  ASSERT_TRUE(queue->push("queued"));
  EXPECT_FALSE(queue->stop(10ms));  // the writer is blocked for good: no wait can be long enough
  EXPECT_FALSE(queue->stop(10ms));
  EXPECT_FALSE(queue->push("late"));
  queue.reset();  // gone while its writer is still blocked
  // Should the output ever take it, the writer finishes on its own state.
  out->open();
  EXPECT_TRUE(out->wait_until([](int, const auto& lines) { return lines.size() == 2; }));
  EXPECT_EQ(out->messages(), (std::vector<std::string>{"first", "queued"}));
}

TEST(ConsoleQueue, AnOutputThatIsGoneIsNotWrittenAgain) {
  auto out = std::make_shared<Output>(true);
  out->make_gone();
  auto queue = queue_to(out, {ConsoleQueue::kMaxLines, ConsoleQueue::kMaxBytes});
  ASSERT_TRUE(queue->push("into a closed pipe"));
  ASSERT_TRUE(out->wait_until([](int writes, const auto&) { return writes == 1; }));
  for (int i = 0; i < 10; ++i) queue->push("more");
  EXPECT_TRUE(queue->stop(kDeadline));
  EXPECT_EQ(out->writes(), 1);
}

}  // namespace
}  // namespace kv3
