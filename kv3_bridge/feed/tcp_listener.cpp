// Every blocking step (lookup, connect, receive, pause) is an asynchronous
// Asio operation run on the listener's own io_context, so stop() can end it
// at once by posting a close to that context from any thread. The thread
// holds the shared state, so the owner may be destroyed right after stop().
// A peer gone without a close (power or Wi-Fi lost) is found by TCP
// keep-alive, whose failure ends the receive as any other error does.
#include "kv3_bridge/feed/tcp_listener.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/feed/line_framer.hpp"
#include "kv3_bridge/feed/net_error.hpp"
#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using net::ip::tcp;

namespace {

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Why the link is down, in the words of the window's status line.
std::string failure_reason(const error_code& ec, bool timed_out) {
  if (timed_out) return "Connection timed out";
  if (ec == net::error::connection_refused) return "Connection refused";
  if (ec == net::error::eof || !ec) return "Connection closed by Expedition";
  return net_error_text(ec);
}

}  // namespace

struct TCPListener::Impl : std::enable_shared_from_this<TCPListener::Impl> {
  Impl(std::shared_ptr<ExpeditionDataStore> store, OnPacket on_packet)
      : data_store(std::move(store)), session(data_store->catalogue()), on_packet(std::move(on_packet)) {}

  std::shared_ptr<ExpeditionDataStore> data_store;
  ExpeditionSession session;  // the listener's thread only
  OnPacket on_packet;
  net::io_context ctx;
  std::atomic<bool> running{false};
  bool started = false;  // a listener runs once
  std::string host;
  std::uint16_t port = 0;
  std::string endpoint_text;  // "{host}:{port}"

  // Only touched on the listener's thread (stop() posts its close there).
  std::optional<tcp::socket> socket;
  std::optional<tcp::resolver> resolver;
  std::optional<net::steady_timer> pause_timer;
  mutable std::mutex state_mutex;  // guards state for readers on other threads
  LinkState state;
  std::thread::id thread_id;

  std::mutex finished_mutex;
  std::condition_variable finished_cv;
  bool finished = true;

  SendCommand send_command_fn;
  OnSentence sentence_tap;
  LogLine log_fn;
  LogLine error_fn;

  void report(std::string_view source, std::string_view text) {
    if (on_packet) on_packet(source, text);
  }

  // Stopped is final: the loop winding down after stop() must not undo it.
  void set_state(LinkState next) {
    std::lock_guard lock(state_mutex);
    if (state.phase != LinkPhase::stopped) state = std::move(next);
  }
  bool is_connected() {
    std::lock_guard lock(state_mutex);
    return state.phase == LinkPhase::connected;
  }

  // Closes whatever the loop is blocked on. Runs on the listener's thread.
  void close_current() {
    error_code ignored;
    if (socket) {
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
    if (resolver) resolver->cancel();
    if (pause_timer) pause_timer->cancel();
  }

  // Runs the io_context until `done` or until the deadline; false on time-out.
  bool run_until(const bool& done, Clock::time_point deadline) {
    ctx.restart();
    while (!done) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      ctx.run_one_for(deadline - now);
    }
    return true;
  }
  void run_until_done(const bool& done) {
    ctx.restart();
    while (!done) ctx.run_one();
  }

  // Lookup and connection; the error of the attempt, with timed_out set when
  // it took longer than the time-out.
  error_code connect(bool& timed_out) {
    timed_out = false;
    error_code result;
    bool done = false;
    tcp::resolver::results_type endpoints;
    resolver.emplace(ctx);
    resolver->async_resolve(tcp::v4(), host, std::to_string(port),
                            [&](const error_code& ec, tcp::resolver::results_type r) {
                              result = ec;
                              endpoints = std::move(r);
                              done = true;
                            });
    const auto deadline = Clock::now() + seconds(kConnectTimeoutSeconds);
    if (!run_until(done, deadline)) {
      timed_out = true;
      resolver->cancel();
      run_until_done(done);
    }
    resolver.reset();
    if (timed_out || result) return result;
    if (!running) return net::error::operation_aborted;

    done = false;
    net::async_connect(*socket, endpoints, [&](const error_code& ec, const tcp::endpoint&) {
      result = ec;
      done = true;
    });
    if (!run_until(done, deadline)) {
      timed_out = true;
      error_code ignored;
      socket->close(ignored);
      run_until_done(done);
    }
    return result;
  }

  // Receives and hands over lines until the connection ends; its error
  // (eof when the server closed it).
  error_code receive(LineFramer& framer) {
    std::array<char, kReceiveBytes> block{};
    std::string line;
    while (running) {
      error_code result;
      std::size_t received = 0;
      bool done = false;
      socket->async_read_some(net::buffer(block), [&](const error_code& ec, std::size_t n) {
        result = ec;
        received = n;
        done = true;
      });
      // A quiet connection stays open: the time-out only makes us look at running again.
      while (!run_until(done, Clock::now() + seconds(kConnectTimeoutSeconds))) {
        if (!running) close_current();
      }
      if (result) return result;
      if (framer.append(std::string_view(block.data(), received)))
        report("ERROR", "Line longer than " + std::to_string(LineFramer::kMaxLineBytes) +
                            " bytes without a line end: discarded");
      while (framer.next_line(line)) {
        if (sentence_tap) sentence_tap(line);
        const std::string_view answer =
            parse_expedition_packet(line, *data_store, session, send_command_fn, log_fn, error_fn);
        report(host, answer);
      }
    }
    return net::error::operation_aborted;
  }

  void pause() {
    bool done = false;
    pause_timer.emplace(ctx, seconds(kReconnectDelaySeconds));
    pause_timer->async_wait([&](const error_code&) { done = true; });
    run_until_done(done);
    pause_timer.reset();
  }

  void connect_loop() {
    LineFramer framer;
    while (running) {
      socket.emplace(ctx);
      bool timed_out = false;
      error_code ec = connect(timed_out);
      if (!ec && !timed_out && running) {
        // Where the system will not probe, the link works as it did without; only a vanished peer goes unseen.
        platform::set_tcp_keepalive(static_cast<std::intptr_t>(socket->native_handle()), kKeepAliveIdleSeconds,
                                    kKeepAliveIntervalSeconds, kKeepAliveProbes);
        set_state({LinkPhase::connected, {}, data_store->now()});
        report("INFO", std::string(kConnectedPrefix) + endpoint_text);
        ec = receive(framer);
        // The link is down from here, not only once the last value has aged.
        data_store->set_link_down();
        if (ec == net::error::eof) report("INFO", "Connection closed by server");
        const std::size_t dropped = framer.drop_unfinished();
        if (dropped > 0 && running)
          report("INFO", "Dropped " + std::to_string(dropped) + (dropped == 1 ? " byte" : " bytes") +
                             " of an unfinished sentence from the lost connection");
      }
      if (timed_out) {
        report("ERROR", std::string(kTimeoutPrefix) + endpoint_text);
      } else if (ec == net::error::connection_refused) {
        report("ERROR", std::string(kRefusedPrefix) + endpoint_text);
      } else if (ec && ec != net::error::eof && running) {
        report("ERROR", net_error_text(ec));
      }
      if (running) set_state({LinkPhase::unreachable, failure_reason(ec, timed_out), {}});
      error_code ignored;
      if (socket) socket->close(ignored);
      socket.reset();
      if (!running) break;
      report("INFO", kReconnecting);
      pause();
    }
  }

  // The socket belongs to the listener's thread; a send from elsewhere is
  // carried out there.
  bool send(std::string_view data) {
    if (!running || !is_connected()) return false;
    if (std::this_thread::get_id() == thread_id) return write(data);
    auto result = std::make_shared<std::promise<bool>>();
    auto answer = result->get_future();
    net::post(ctx, [weak = weak_from_this(), text = std::string(data), result] {
      const auto impl = weak.lock();
      result->set_value(impl && impl->running && impl->socket && impl->write(text));
    });
    if (answer.wait_for(seconds(kConnectTimeoutSeconds)) != std::future_status::ready) return false;
    return answer.get();
  }

  bool write(std::string_view data) {
    if (!socket || !socket->is_open()) return false;
    error_code ec;
    net::write(*socket, net::buffer(data.data(), data.size()), ec);
    if (ec) {
      report("ERROR", "Send failed: " + net_error_text(ec));
      return false;
    }
    return true;
  }
};

TCPListener::TCPListener(std::shared_ptr<ExpeditionDataStore> data_store, OnPacket on_packet)
    : _impl(std::make_shared<Impl>(std::move(data_store), std::move(on_packet))) {
  Impl* impl = _impl.get();  // the functions live inside *impl, so a plain pointer cannot dangle
  impl->send_command_fn = [impl](std::string_view command) { return impl->send(build_command_line(command)); };
  impl->log_fn = [impl](std::string_view text) { impl->report("INFO", text); };
  impl->error_fn = [impl](std::string_view text) { impl->report("ERROR", text); };
}

TCPListener::~TCPListener() { stop(); }

void TCPListener::set_sentence_tap(OnSentence tap) { _impl->sentence_tap = std::move(tap); }

bool TCPListener::start(std::string host, std::uint16_t port) {
  if (_impl->running || _impl->started) return false;
  _impl->started = true;
  _impl->host = std::move(host);
  _impl->port = port;
  _impl->endpoint_text = _impl->host + ":" + std::to_string(port);
  _impl->running = true;
  {
    std::lock_guard lock(_impl->finished_mutex);
    _impl->finished = false;
  }
  std::thread([impl = _impl] {
    impl->thread_id = std::this_thread::get_id();
    impl->connect_loop();
    std::lock_guard lock(impl->finished_mutex);
    impl->finished = true;
    impl->finished_cv.notify_all();
  }).detach();
  return true;
}

void TCPListener::stop() {
  if (!_impl->running.exchange(false)) return;
  {
    std::lock_guard lock(_impl->state_mutex);
    _impl->state = {LinkPhase::stopped, {}, {}};
  }
  // A weak reference: a close that never runs must not keep the state alive.
  net::post(_impl->ctx, [weak = std::weak_ptr<Impl>(_impl)] {
    if (const auto impl = weak.lock()) impl->close_current();
  });
}

bool TCPListener::is_running() const { return _impl->running; }

LinkState TCPListener::link_state() const {
  std::lock_guard lock(_impl->state_mutex);
  return _impl->state;
}

bool TCPListener::wait_until_stopped(double secs) const {
  std::unique_lock lock(_impl->finished_mutex);
  return _impl->finished_cv.wait_for(lock, seconds(secs), [this] { return _impl->finished; });
}

bool TCPListener::send(std::string_view data) { return _impl->send(data); }

bool TCPListener::send_command(std::string_view command) { return _impl->send(build_command_line(command)); }

}  // namespace kv3
