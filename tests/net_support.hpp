// Loopback helpers for the link and API tests: a stand-in Expedition server
// driven step by step from the test, and a recorder of the listener's reports.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv3_bridge/bridge.hpp"

namespace kv3::test {

using namespace std::chrono_literals;

// An Expedition stand-in on 127.0.0.1 and an ephemeral port. Every call runs
// its own operation with a deadline on the test's thread.
class FakeExpedition {
 public:
  FakeExpedition();
  std::uint16_t port() const { return _port; }
  bool accept(std::chrono::milliseconds timeout = 5000ms);  // the next client
  void send(std::string_view bytes);
  // Everything the client sent up to and including the next "\n", or absent.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5000ms);
  void close_client();
  void reset_client();  // an abortive close: the client sees a reset
  void close_listener();

 private:
  bool run_until(const bool& done, std::chrono::milliseconds timeout);
  boost::asio::io_context _ctx;
  boost::asio::ip::tcp::acceptor _acceptor;
  std::optional<boost::asio::ip::tcp::socket> _client;
  std::string _received;
  std::uint16_t _port = 0;
};

// The watch API's address as the test makes it: not of this machine yet,
// then up (the real attempt is made), or up with its port taken. What
// listen() gives the bridge shares the state, so a bridge that outlives the
// test's object still finds it.
class ComingAddress {
 public:
  enum class State { absent, up, taken };
  void set(State state) { _shared->state = state; }
  int attempts() const { return _shared->attempts; }
  // Whether anything but this object still holds what listen() gave.
  bool held() const { return _shared.use_count() > 1; }
  Bridge::ApiListen listen(Bridge::ApiListen real) const;
  // Until the bridge has tried `n` times in all; false when it does not within the time.
  bool wait_for_attempts(int n, std::chrono::milliseconds timeout = 5000ms) const;

 private:
  struct Shared {
    std::atomic<State> state{State::absent};
    std::atomic<int> attempts{0};
  };
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

// Whether anything accepts a connection at host:port.
bool listening(const std::string& host, std::uint16_t port);

// A port on which nothing listens (bound, then released).
std::uint16_t unused_port();
// A port on which nothing listens on 127.0.0.1 nor, where the machine has it, on ::1.
std::uint16_t unused_loopback_port();
// Whether this machine has IPv6's loopback address, ::1.
bool has_ipv6_loopback();
// The addresses "localhost" resolves to, each once, in the order the system
// gives them to a client that asks for any family, as libmosquitto does: no
// family is left out for want of a configured address (AI_ADDRCONFIG).
std::vector<std::string> localhost_addresses();
// A port free on every address and below the range the system hands out for
// port 0 and for outgoing connections (from 32768 on Linux, 49152 on Windows),
// so no other process is given it while a test moves a service from one
// loopback address to another on it.
std::uint16_t unused_port_below_ephemeral();

// A port that refuses connections for as long as this lives: bound without
// listening, so no other test's socket can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  std::uint16_t port() const { return _port; }

 private:
  boost::asio::io_context _ctx;
  boost::asio::ip::tcp::acceptor _socket{_ctx};
  std::uint16_t _port = 0;
};

// Collects (source, text) reports from any thread. The callback shares the
// collection: a link's detached thread may report after stop() and after the
// test that made it has ended.
class Reports {
 public:
  void add(std::string_view source, std::string_view text);
  std::function<void(std::string_view, std::string_view)> callback();
  // Waits until a report equal to (source, text) arrived after `from`; its index or absent.
  std::optional<std::size_t> wait_for(std::string_view source, std::string_view text,
                                      std::chrono::milliseconds timeout = 5000ms, std::size_t from = 0);
  std::optional<std::size_t> wait_for_source(std::string_view source, std::chrono::milliseconds timeout,
                                             std::size_t from = 0);
  std::vector<std::pair<std::string, std::string>> all();
  std::size_t size();

 private:
  // The first report from `from` on of that source (and text, when given).
  std::optional<std::size_t> wait(std::string_view source, std::optional<std::string_view> text,
                                  std::chrono::milliseconds timeout, std::size_t from);
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> reports;
    void add(std::string_view source, std::string_view text);
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace kv3::test
