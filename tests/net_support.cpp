#include "net_support.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3::test {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

FakeExpedition::FakeExpedition() : _acceptor(_ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
  _port = _acceptor.local_endpoint().port();
}

// restart() clears the stopped state an io_context enters when it runs out of work; without it a
// second call would find run_one_for returning at once and spin to the deadline. `done` refers to
// the caller's flag, which the handler run by this loop sets.
bool FakeExpedition::run_until(const bool& done, std::chrono::milliseconds timeout) {
  _ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    _ctx.run_one_for(deadline - now);
  }
  return true;
}

bool FakeExpedition::accept(std::chrono::milliseconds timeout) {
  _client.emplace(_ctx);
  _received.clear();
  bool done = false;
  error_code result;
  _acceptor.async_accept(*_client, [&](const error_code& ec) {
    result = ec;
    done = true;
  });
  if (!run_until(done, timeout)) {
    // The handler refers to `done` and `result` on this stack frame, so it must have run before
    // the return: cancel() completes it with an error, and the second run_until lets that happen.
    _acceptor.cancel();
    run_until(done, 1000ms);
    return false;
  }
  return !result;
}

void FakeExpedition::send(std::string_view bytes) {
  error_code ec;
  net::write(*_client, net::buffer(bytes.data(), bytes.size()), ec);
}

std::optional<std::string> FakeExpedition::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto lf = _received.find('\n'); lf != std::string::npos) {
      // One read may bring several lines or part of one: after "a\nb" this returns "a\n" and
      // leaves "b" for the next call to complete.
      std::string line = _received.substr(0, lf + 1);
      _received.erase(0, lf + 1);
      return line;
    }
    // Each read gets only what is left of the whole call's time. The cast drops fractions, so less
    // than 1 ms left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    char buf[1024];
    bool done = false;
    std::size_t n = 0;
    error_code result;
    _client->async_read_some(net::buffer(buf), [&](const error_code& ec, std::size_t got) {
      result = ec;
      n = got;
      done = true;
    });
    if (!run_until(done, left)) {
      _client->cancel();
      run_until(done, 1000ms);
      return std::nullopt;
    }
    if (result) return std::nullopt;
    _received.append(buf, n);
  }
}

void FakeExpedition::close_client() {
  error_code ignored;
  _client->shutdown(tcp::socket::shutdown_both, ignored);
  _client->close(ignored);
}

void FakeExpedition::reset_client() {
  error_code ignored;
  // Lingering with a time of 0 makes close() drop the connection with a reset instead of the
  // orderly end close_client() gives.
  _client->set_option(net::socket_base::linger(true, 0), ignored);
  _client->close(ignored);
}

void FakeExpedition::close_listener() {
  error_code ignored;
  _acceptor.close(ignored);
}

RefusingPort::RefusingPort() {
  _socket.open(tcp::v4());
  _socket.bind({net::ip::address_v4::loopback(), 0});
  _port = _socket.local_endpoint().port();
}

bool listening(const std::string& host, std::uint16_t port) {
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({net::ip::make_address(host), port}, ec);
  return !ec;
}

std::uint16_t unused_port() {
  net::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

namespace {

// Each step runs only while the ones before it worked, so a machine without IPv6 gives false
// rather than an exception. Port 0 asks for any free port, which makes a failure mean that the
// loopback address itself is missing.
bool bindable_on_ipv6_loopback(std::uint16_t port) {
  net::io_context ctx;
  tcp::acceptor a(ctx);
  error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.set_option(net::ip::v6_only(true), ec);
  if (!ec) a.bind(tcp::endpoint(net::ip::address_v6::loopback(), port), ec);
  return !ec;
}

}  // namespace

bool has_ipv6_loopback() { return bindable_on_ipv6_loopback(0); }

std::uint16_t unused_loopback_port() {
  // Another program rarely holds the same port on ::1: a few tries are plenty.
  constexpr int kAttempts = 20;
  const bool v6 = has_ipv6_loopback();
  std::uint16_t port = unused_port();
  for (int i = 1; i < kAttempts && v6 && !bindable_on_ipv6_loopback(port); ++i) port = unused_port();
  return port;
}

std::vector<std::string> localhost_addresses() {
  net::io_context ctx;
  tcp::resolver resolver(ctx);
  error_code ec;
  // Only numeric_service is passed, so address_configured stays off. The port "0" merely fills the
  // resolver's service argument.
  const auto results = resolver.resolve("localhost", "0", tcp::resolver::numeric_service, ec);
  std::vector<std::string> out;
  if (ec) return out;
  for (const auto& entry : results) {
    const std::string address = entry.endpoint().address().to_string();
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

std::uint16_t unused_port_below_ephemeral() {
  // Where to begin differs from run to run, so parallel tests rarely try the same ports.
  constexpr unsigned kFirst = 20000;
  constexpr unsigned kCount = 12000;
  const unsigned start = std::random_device{}() % kCount;
  for (unsigned i = 0; i < kCount; ++i) {
    // The modulo wraps the search round within 20000 to 31999: from start 11999 the first port is
    // 31999 and the next 20000. Each is tried once, then a port of the system's choosing has to
    // do.
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kCount);
    net::io_context ctx;
    tcp::acceptor a(ctx);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(net::ip::address_v4::any(), port), ec);
    if (!ec) return port;
  }
  return unused_port();
}

Bridge::ApiListen ComingAddress::listen(Bridge::ApiListen real) const {
  return [shared = _shared, real = std::move(real)](const std::string& host, int port,
                                                   http::ListenError& error) -> std::shared_ptr<HttpService> {
    // Counted before the state is read, so refused attempts count too, and wait_for_attempts() may
    // return while this one is still under way.
    ++shared->attempts;
    switch (shared->state.load()) {
      case State::up:
        return real(host, port, error);
      case State::absent:
        error = {platform::socket_error_text(platform::address_not_available_error()), true};
        return nullptr;
      case State::taken:
        break;
    }
    error = {platform::socket_error_text(platform::address_in_use_error()), false};
    return nullptr;
  };
}

bool ComingAddress::wait_for_attempts(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (_shared->attempts < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void Reports::State::add(std::string_view source, std::string_view text) {
  std::lock_guard lock(mutex);
  reports.emplace_back(source, text);
  cv.notify_all();
}

void Reports::add(std::string_view source, std::string_view text) { _state->add(source, text); }

std::function<void(std::string_view, std::string_view)> Reports::callback() {
  return [state = _state](std::string_view s, std::string_view t) { state->add(s, t); };
}

std::optional<std::size_t> Reports::wait_for(std::string_view source, std::string_view text,
                                             std::chrono::milliseconds timeout, std::size_t from) {
  return wait(source, text, timeout, from);
}

std::optional<std::size_t> Reports::wait_for_source(std::string_view source, std::chrono::milliseconds timeout,
                                                    std::size_t from) {
  return wait(source, std::nullopt, timeout, from);
}

std::optional<std::size_t> Reports::wait(std::string_view source, std::optional<std::string_view> text,
                                         std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(_state->mutex);
  std::optional<std::size_t> found;
  // The predicate runs before the first wait, so a report already there is found at once. `from`
  // itself is included: to wait for a later repeat of a report found at index 3, pass 4.
  _state->cv.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < _state->reports.size(); ++i) {
      const auto& [s, t] = _state->reports[i];
      if (s == source && (!text || t == *text)) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> Reports::all() {
  std::lock_guard lock(_state->mutex);
  return _state->reports;
}

std::size_t Reports::size() {
  std::lock_guard lock(_state->mutex);
  return _state->reports.size();
}

}  // namespace kv3::test
