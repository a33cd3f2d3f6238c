// A handful of threads, each running its own context, for all connections. A
// connection is in one phase at a time (idle, reading a request head,
// writing an answer), each with its own deadline on one timer; requests are
// handled strictly one after another, so pipelined requests are answered in
// order. The registry of connections counts the places they hold: one that
// has had its last answer and only waits for its client's close holds none
// (it is on a bounded list of its own), and when a limit is reached the one
// closed for a new connection is the oldest kept-alive one idle between
// requests, never one that has not had its first request read yet. With none
// idle the new connection is answered 503 at once, unread, from that same
// closing list: a flood of refusals holds no place and a bounded number of sockets.
#include "kv3_bridge/http/http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// One read takes at most this; a watch's request is a few hundred bytes.
constexpr std::size_t kReadChunkBytes = 4096;
// A connection holds at most this of unanswered input: one request head at
// its limit and what a client pipelined behind it.
constexpr std::size_t kReadBufferBytes = 2 * RequestParser::kMaxHeaderBytes;
// After a failed accept (out of file descriptors, say), wait before the next
// so the failure cannot spin a thread.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// What a 503 asks a client refused by a connection limit to wait: a burst
// (a tab reloading, phones behind one address) is answered within that, and
// the answered connections give their places up.
constexpr int kRetryAfterSeconds = 1;
// How long retire() waits for the I/O threads to take its word to each
// connection: far more than they need, and a stuck thread cannot hold up a
// Start for long.
constexpr std::chrono::seconds kRetireHandOver{2};

enum class FullLimit { per_address, in_all };

Response unavailable_response(FullLimit limit) {
  static const std::string kPerAddress = R"({"error":"Too many connections from this address; retry in )" +
                                         std::to_string(kRetryAfterSeconds) + R"( s"})";
  static const std::string kInAll =
      R"({"error":"Too many connections; retry in )" + std::to_string(kRetryAfterSeconds) + R"( s"})";
  Response r;
  r.status = 503;
  r.body[0] = limit == FullLimit::per_address ? kPerAddress : kInAll;
  return r;
}

}  // namespace

// Beast's parser, told to keep only what the routes need.
struct RequestParser::Impl : bhttp::basic_parser<true> {
  Request* request = nullptr;
  std::size_t fields = 0;
  bool too_many_fields = false;
  bool bad_method = false;
  bool has_body = false;

  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target, int version,
                       error_code& ec) override {
    request->method.assign(method_str.data(), method_str.size());
    request->target.assign(target.data(), target.size());
    request->http10 = version < 11;
    // Refused at the request line: nothing of a POST beyond it is read.
    if (method != bhttp::verb::get && method != bhttp::verb::head && method != bhttp::verb::options) {
      bad_method = true;
      ec = bhttp::error::bad_method;
    }
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value, error_code& ec) override {
    if (++fields > kMaxHeaderFields) {
      too_many_fields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::accept_encoding) {
      if (!request->accept_encoding.empty()) request->accept_encoding += ", ";
      request->accept_encoding.append(value.data(), value.size());
    } else if (name == bhttp::field::origin && request->origin.empty()) {
      request->origin.assign(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    has_body = true;
    ec = bhttp::error::bad_method;
  }
  std::size_t on_body_impl(beast::string_view, error_code& ec) override {
    ec = bhttp::error::bad_method;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, error_code& ec) override {
    ec = bhttp::error::bad_method;
    return 0;
  }
  void on_finish_impl(error_code&) override {}
};

RequestParser::RequestParser() : _impl(std::make_unique<Impl>()) {
  _impl->request = &_request;
  // Our own count below covers request line and fields together; Beast's
  // limit applies to each, so it is only a backstop.
  _impl->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  _impl->eager(false);
}

RequestParser::~RequestParser() = default;

RequestParser::Outcome RequestParser::parse(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (_refusal != 0) return Outcome::refuse;
  const auto refuse = [&](int status, std::string reason) {
    _refusal = status;
    _reason = std::move(reason);
    return Outcome::refuse;
  };
  const auto too_large = [&] {
    if (_impl->too_many_fields)
      return refuse(431, "over " + std::to_string(kMaxHeaderFields) + " request header fields");
    return refuse(431, "request headers over " + std::to_string(kMaxHeaderBytes) + " bytes");
  };
  Impl& p = *_impl;
  if (!p.is_header_done() && _fed < bytes.size()) {
    error_code ec;
    const std::string_view rest = bytes.substr(_fed);
    _fed += p.put(asio::const_buffer(rest.data(), rest.size()), ec);
    if (ec == bhttp::error::need_more) {
      if (bytes.size() >= kMaxHeaderBytes) return too_large();
      return Outcome::need_more;
    }
    if (p.bad_method) return refuse(405, "method not allowed");
    if (ec == bhttp::error::header_limit) return too_large();
    if (ec) return refuse(400, "malformed request: " + ec.message());
  }
  if (!p.is_header_done()) return bytes.size() >= kMaxHeaderBytes ? too_large() : Outcome::need_more;
  if (_fed > kMaxHeaderBytes) return too_large();
  // A GET with a body: refused before the body is read.
  if (!p.is_done() || p.has_body) return refuse(405, "request with a body");
  _request.keep_alive = p.keep_alive();
  used = _fed;
  return Outcome::request;
}

std::string response_head(const Response& r, bool keep_alive, bool http10, std::chrono::seconds keep_alive_timeout) {
  std::string head;
  head.reserve(200);
  head += "HTTP/1.1 ";
  head += std::to_string(r.status);
  head += ' ';
  const beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  // A 204 has no content, so neither its type nor its length.
  if (r.status != 204) {
    head += "Content-Type: ";
    head += r.content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(r.body_size());
    head += "\r\n";
  }
  if (!r.content_encoding.empty()) {
    head += "Content-Encoding: ";
    head += r.content_encoding;
    head += "\r\n";
  }
  if (r.vary_accept_encoding || r.vary_origin) {
    head += "Vary: ";
    if (r.vary_accept_encoding) head += "Accept-Encoding";
    if (r.vary_accept_encoding && r.vary_origin) head += ", ";
    if (r.vary_origin) head += "Origin";
    head += "\r\n";
  }
  head += r.extra_headers;
  if (r.status == 405) head += "Allow: GET, HEAD, OPTIONS\r\n";
  if (r.status == 503) {
    head += "Retry-After: ";
    head += std::to_string(kRetryAfterSeconds);
    head += "\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else {
    if (http10) head += "Connection: keep-alive\r\n";
    head += "Keep-Alive: timeout=";
    head += std::to_string(keep_alive_timeout.count());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

Response refusal_response(int status) {
  static const std::string kBadRequest = R"({"error":"Bad request"})";
  static const std::string kNotAllowed = R"({"error":"Method not allowed"})";
  static const std::string kTooLarge = R"({"error":"Request header fields too large"})";
  Response r;
  r.status = status;
  r.body[0] = status == 405 ? kNotAllowed : status == 431 ? kTooLarge : kBadRequest;
  return r;
}

unsigned Limits::default_io_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 4u);
}

class Connection;

struct Server::Impl {
  // Declared before the context: connections leave the registry as the
  // context's end destroys them.
  mutable std::mutex registry_lock;
  std::list<std::weak_ptr<Connection>> idle;     // kept alive between requests, oldest first
  std::list<std::weak_ptr<Connection>> closing;  // answered, waiting for the client's close, oldest first
  std::unordered_map<std::string, std::size_t> per_address;  // places held
  std::list<std::weak_ptr<Connection>> all;
  std::size_t open = 0;  // places held
  bool reported_limit = false;
  bool reported_closing_limit = false;
  bool reported_accept_failure = false;

  Handler handler;
  OnRefused on_refused;
  Limits limits;
  int port = 0;
  std::atomic<bool> stopping{false};

  // One context per I/O thread, each connection on one of them: no lock is
  // shared between the threads for the sockets' work, and no strand is needed.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_context = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::vector<std::thread> threads;

  void accept_next();
  void on_accept(tcp::socket socket);
  // Every connection still registered, held so they can be told to close.
  std::vector<std::shared_ptr<Connection>> connections();
  void refused(std::string_view ip, std::string_view method, std::string_view target, int status,
               std::string_view reason) {
    if (on_refused) on_refused(ip, method, target, status, reason);
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket, std::string ip)
      : _server(server),
        _socket(std::move(socket)),
        _timer(_socket.get_executor()),
        _buffer(kReadBufferBytes),
        _ip(std::move(ip)) {}

  ~Connection() {
    std::lock_guard lock(_server.registry_lock);
    unregister_locked();
  }

  const std::string& ip() const { return _ip; }
  tcp::socket::executor_type executor() { return _socket.get_executor(); }

  // Registry bookkeeping, with the server's registry lock held. A refused
  // connection is registered without a place: stop() still closes it.
  void register_locked(bool holds_place) {
    _registered = true;
    _all_pos = _server.all.insert(_server.all.end(), weak_from_this());
    if (!holds_place) return;
    _holds_place = true;
    ++_server.open;
    ++_server.per_address[_ip];
  }
  void unregister_locked() {
    if (!_registered) return;
    _registered = false;
    release_place_locked();
    if (_closing_pos) _server.closing.erase(*_closing_pos);
    _closing_pos.reset();
    _server.all.erase(_all_pos);
  }

  // With the registry lock held: gives up the place and joins the closing
  // list; those pushed off it (the oldest, past the bound) land in
  // `evicted`, to be closed by the caller once the lock is released. False
  // when this one is among them.
  bool join_closing_locked(std::vector<std::shared_ptr<Connection>>& evicted, std::string& report) {
    release_place_locked();
    _closing_pos = _server.closing.insert(_server.closing.end(), weak_from_this());
    bool stays = true;
    while (_server.closing.size() > _server.limits.max_closing_connections) {
      auto oldest = _server.closing.front().lock();
      if (!oldest) break;  // being destroyed: it leaves the list itself
      oldest->unregister_locked();
      if (oldest.get() == this) stays = false;
      evicted.push_back(std::move(oldest));
      if (!_server.reported_closing_limit) {
        _server.reported_closing_limit = true;
        report = "limit of " + std::to_string(_server.limits.max_closing_connections) +
                 " closing connections reached: the oldest closes at once for each new one (reported once)";
      }
    }
    return stays;
  }

  void start() {
    error_code ignored;
    _socket.set_option(tcp::no_delay(true), ignored);
    // Not on the idle list: a connection whose request may be on its way is
    // never closed for a newer one. It must send it within the head deadline.
    wait_for_request(_server.limits.header_deadline, false);
  }

  // Refused by a connection limit: the 503 goes out at once, without reading
  // the request, from the closing list the connection joined when refused.
  void answer_unavailable(FullLimit limit) {
    bool registered = false;
    {
      std::lock_guard lock(_server.registry_lock);
      registered = _registered;
    }
    if (!registered) {  // pushed off the closing list meanwhile
      close();
      return;
    }
    error_code ignored;
    _socket.set_option(tcp::no_delay(true), ignored);
    _response = unavailable_response(limit);
    _keep_alive = false;
    _http10 = false;
    _head_only = false;  // the method is not known: the body goes out
    send();
  }

  // Closes from any thread: runs on the connection's own thread.
  void close_soon() {
    asio::post(_socket.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Only while no thread runs the context.
  void close_now() { close(); }
  // The server retires: a connection waiting for a request with none on its
  // way closes now; one reading or answering a request closes once its
  // answer is written (the server's stopping flag makes that answer its last).
  void retire_soon() {
    asio::post(_socket.get_executor(), [self = shared_from_this()] {
      if (self->_phase != Phase::idle) return;
      error_code ec;
      if (self->_socket.available(ec) > 0 && !ec) return;  // a request on its way: answered, as the last
      // The pending read may hold a request's first bytes already, its
      // completion not yet run: cancelled, it ends with them (answered, as the
      // last) or with nothing (closed).
      self->_socket.cancel(ec);
      if (ec) self->close();
    });
  }

 private:
  enum class Phase { idle, reading, writing, lingering, closed };

  // Every phase has a deadline, but the timer is re-armed only when a
  // deadline comes before the one it waits for: in the usual run of a
  // request (idle, read at once, written at once) it is not touched.
  void arm(std::chrono::milliseconds deadline, Phase phase) {
    _phase = phase;
    _deadline = std::chrono::steady_clock::now() + deadline;
    if (!_timer_at || _deadline < *_timer_at) wait_for_deadline();
  }

  void wait_for_deadline() {
    _timer_at = _deadline;
    _timer.expires_at(_deadline);
    _timer.async_wait([self = shared_from_this(), gen = ++_timer_generation](const error_code& ec) {
      if (ec || self->_timer_generation != gen || self->_phase == Phase::closed) return;
      self->_timer_at.reset();
      if (std::chrono::steady_clock::now() >= self->_deadline) self->close();
      else self->wait_for_deadline();
    });
  }

  void release_place_locked() {
    if (_idle_pos) _server.idle.erase(*_idle_pos);
    _idle_pos.reset();
    if (!_holds_place) return;
    _holds_place = false;
    --_server.open;
    if (const auto it = _server.per_address.find(_ip); it != _server.per_address.end() && --it->second == 0)
      _server.per_address.erase(it);
  }

  // Waits for the next request; a kept-alive connection waits on the idle
  // list, where a new connection past a limit may take its place.
  void wait_for_request(std::chrono::milliseconds deadline, bool kept_alive) {
    {
      std::lock_guard lock(_server.registry_lock);
      if (!_registered) {  // closed to make room for another
        _phase = Phase::closed;
        error_code ignored;
        _socket.close(ignored);
        return;
      }
      if (kept_alive) _idle_pos = _server.idle.insert(_server.idle.end(), weak_from_this());
    }
    arm(deadline, Phase::idle);
    read();
  }

  // Leaves the idle list as a request begins; false when the connection was
  // chosen to close meanwhile.
  bool leave_idle() {
    std::lock_guard lock(_server.registry_lock);
    if (!_registered) return false;
    if (_idle_pos) {
      _server.idle.erase(*_idle_pos);
      _idle_pos.reset();
    }
    return true;
  }

  void read() {
    const std::size_t room = std::min(kReadChunkBytes, _buffer.max_size() - _buffer.size());
    _socket.async_read_some(_buffer.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const error_code& ec, std::size_t n) {
    if (_phase == Phase::closed) return;
    if (ec) {  // end of stream, reset, or closed by the timer or the server
      close();
      return;
    }
    _buffer.commit(n);
    if (_phase == Phase::idle) {
      if (!leave_idle()) {
        close();
        return;
      }
      start_request();
    }
    handle_buffered();
  }

  void start_request() {
    _phase = Phase::reading;
    _head_deadline_set = false;
  }

  std::string_view buffered() const {
    const auto data = _buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Answers the next request held in the buffer, or reads more.
  void handle_buffered() {
    if (!_parser) _parser.emplace();
    std::size_t used = 0;
    const RequestParser::Outcome outcome = _parser->parse(buffered(), used);
    if (outcome == RequestParser::Outcome::need_more) {
      // Most requests arrive in one read; only one that does not gets the clock.
      if (!_head_deadline_set) {
        _head_deadline_set = true;
        arm(_server.limits.header_deadline, Phase::reading);
      }
      read();
      return;
    }
    _head_only = false;
    if (outcome == RequestParser::Outcome::refuse) {
      const int status = _parser->refusal_status();
      _server.refused(_ip, _parser->method(), _parser->target(), status, _parser->refusal_reason());
      _response = refusal_response(status);
      _keep_alive = false;
      _http10 = false;
      write();
      return;
    }
    _buffer.consume(used);
    const Request& request = _parser->request();
    _response = Response{};
    try {
      _server.handler(request, _ip, _response);
    } catch (...) {
      _response = Response{};
      _response.status = 500;
      static const std::string kFailed = R"({"error":"Internal error"})";
      _response.body[0] = kFailed;
    }
    _keep_alive = request.keep_alive && !_server.stopping;
    _head_only = request.method == "HEAD";
    _http10 = request.http10;
    _parser.reset();
    write();
  }

  void write() {
    if (!_keep_alive && !start_closing()) return;
    send();
  }

  void send() {
    arm(_server.limits.write_deadline, Phase::writing);
    const auto idle_seconds = std::chrono::ceil<std::chrono::seconds>(_server.limits.idle_deadline);
    _head = response_head(_response, _keep_alive, _http10, idle_seconds);
    // The buffer list must outlive the write: it is consumed as the write goes.
    _pieces[0] = asio::buffer(_head);
    std::size_t count = 1;
    if (!_head_only) {
      for (const std::string_view piece : _response.body)
        if (!piece.empty()) _pieces[count++] = asio::buffer(piece.data(), piece.size());
    }
    asio::async_write(_socket, std::span<const asio::const_buffer>(_pieces.data(), count),
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(const error_code& ec) {
    _response = Response{};  // releases the shared rendering
    if (_phase == Phase::closed) return;
    if (ec) {
      close();
      return;
    }
    if (!_keep_alive || _server.stopping) {
      linger();
      return;
    }
    if (_buffer.size() == 0) {
      wait_for_request(_server.limits.idle_deadline, true);
      return;
    }
    // Pipelined: the next request is (partly) here already.
    start_request();
    handle_buffered();
  }

  // Closing right after the answer while the client still sends (a refused
  // body, requests pipelined behind a "close") would reset the connection
  // and could destroy the answer before the client reads it; so the sending
  // side closes first and what still arrives is discarded, within bounds.
  void linger() {
    error_code ignored;
    _socket.shutdown(tcp::socket::shutdown_send, ignored);
    arm(_server.limits.linger_deadline, Phase::lingering);
    _lingered = 0;
    discard();
  }

  // With its last answer the connection gives up its place and joins the
  // closing ones, the oldest of which closes at once past their bound; false
  // when this one is to close now. Done before the answer goes out, so a
  // client that reconnects as soon as it has read it always finds the place.
  bool start_closing() {
    bool chosen = false;
    std::vector<std::shared_ptr<Connection>> evicted;
    std::string report;
    {
      std::lock_guard lock(_server.registry_lock);
      chosen = !_registered || !join_closing_locked(evicted, report);
    }
    if (!report.empty()) _server.refused(_ip, "", "", 0, report);
    for (const auto& c : evicted)
      if (c.get() != this) c->close_soon();
    if (chosen) close();
    return !chosen;
  }

  void discard() {
    _buffer.clear();
    _socket.async_read_some(_buffer.prepare(kReadChunkBytes),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              if (self->_phase != Phase::lingering) return;
                              self->_lingered += n;
                              if (ec || self->_lingered >= kLingerBytes) self->close();
                              else self->discard();
                            });
  }

  void close() {
    if (_phase == Phase::closed) return;
    _phase = Phase::closed;
    ++_timer_generation;
    _timer.cancel();
    error_code ignored;
    _socket.shutdown(tcp::socket::shutdown_both, ignored);
    _socket.close(ignored);
    std::lock_guard lock(_server.registry_lock);
    unregister_locked();
  }

  // What a closing connection still takes from its client before it closes anyway.
  static constexpr std::size_t kLingerBytes = 1024 * 1024;

  Server::Impl& _server;
  tcp::socket _socket;
  asio::steady_timer _timer;
  std::uint64_t _timer_generation = 0;
  std::chrono::steady_clock::time_point _deadline;
  std::optional<std::chrono::steady_clock::time_point> _timer_at;  // while the timer waits
  bool _head_deadline_set = false;
  beast::flat_buffer _buffer;
  std::string _ip;
  Phase _phase = Phase::idle;
  std::optional<RequestParser> _parser;
  Response _response;
  std::string _head;
  std::array<asio::const_buffer, 4> _pieces;
  bool _keep_alive = true;
  bool _head_only = false;
  bool _http10 = false;
  std::size_t _lingered = 0;
  bool _registered = false;
  bool _holds_place = false;
  std::list<std::weak_ptr<Connection>>::iterator _all_pos;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> _idle_pos;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> _closing_pos;
};

void Server::Impl::accept_next() {
  asio::io_context& home = *contexts[next_context++ % contexts.size()];
  acceptor->async_accept(home, [this](const error_code& ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      bool first = false;
      {
        std::lock_guard lock(registry_lock);
        first = !reported_accept_failure;
        reported_accept_failure = true;
      }
      if (first) refused("", "", "", 0, "cannot accept connections: " + ec.message() + " (reported once)");
      accept_retry->expires_after(kAcceptRetryDelay);
      accept_retry->async_wait([this](const error_code& wait_ec) {
        if (!wait_ec && !stopping) accept_next();
      });
      return;
    }
    on_accept(std::move(socket));
    accept_next();
  });
}

void Server::Impl::on_accept(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto connection = std::make_shared<Connection>(*this, std::move(socket), peer.address().to_string());
  const std::string& ip = connection->ip();
  std::shared_ptr<Connection> victim;
  std::vector<std::shared_ptr<Connection>> evicted;  // off the closing list, for the refused one
  std::string report;
  std::string closing_report;
  bool admitted = false;
  bool answering = false;  // refused, and its 503 is to go out
  FullLimit full = FullLimit::in_all;
  {
    std::lock_guard lock(registry_lock);
    const auto here = per_address.find(ip);
    const bool address_full = here != per_address.end() && here->second >= limits.max_connections_per_address;
    const bool table_full = open >= limits.max_connections;
    if (address_full) full = FullLimit::per_address;
    if (address_full || table_full) {
      for (const auto& weak : idle) {
        auto candidate = weak.lock();
        if (candidate && (!address_full || candidate->ip() == ip)) {
          victim = std::move(candidate);
          break;
        }
      }
      if (!reported_limit) {
        reported_limit = true;
        report = address_full ? "connection limit of " + std::to_string(limits.max_connections_per_address) +
                                    " per client address reached"
                              : "connection limit of " + std::to_string(limits.max_connections) + " reached";
        report += victim ? ": the oldest idle connection is closed for each new one (reported once)"
                         : ": new connections are answered 503 while none is idle between requests (reported once)";
      }
      if (victim) victim->unregister_locked();
    }
    admitted = !(address_full || table_full) || victim;
    connection->register_locked(admitted);
    if (!admitted) answering = connection->join_closing_locked(evicted, closing_report);
  }
  if (!report.empty()) refused(ip, "", "", 0, report);
  if (!closing_report.empty()) refused(ip, "", "", 0, closing_report);
  if (victim) victim->close_soon();
  for (const auto& c : evicted)
    if (c != connection) c->close_soon();
  if (admitted) {
    asio::post(connection->executor(), [connection] { connection->start(); });
  } else if (answering) {
    asio::post(connection->executor(), [connection, full] { connection->answer_unavailable(full); });
  }
  // Otherwise pushed straight off the closing list: the socket closes with the object.
}

std::vector<std::shared_ptr<Connection>> Server::Impl::connections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(registry_lock);
  for (const auto& weak : all)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

Server::Server(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
Server::~Server() { stop(); }
int Server::port() const { return _impl->port; }

std::size_t Server::open_connections() const {
  std::lock_guard lock(_impl->registry_lock);
  return _impl->open;
}

std::size_t Server::idle_connections() const {
  std::lock_guard lock(_impl->registry_lock);
  return _impl->idle.size();
}

std::size_t Server::closing_connections() const {
  std::lock_guard lock(_impl->registry_lock);
  return _impl->closing.size();
}

void Server::stop() {
  Impl& s = *_impl;
  if (s.threads.empty()) return;
  s.stopping = true;
  s.work.clear();
  for (const auto& context : s.contexts) context->stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  // No thread runs the context now: close everything from here, so the port
  // and every client are released before stop returns.
  error_code ignored;
  s.acceptor->close(ignored);
  const std::vector<std::shared_ptr<Connection>> open = s.connections();
  for (const auto& c : open) c->close_now();
}

void Server::retire() {
  Impl& s = *_impl;
  if (s.threads.empty() || s.stopping.exchange(true)) return;
  // The acceptor belongs to the first context's thread; the port is free
  // once this returns, so a new service may bind it at once.
  std::promise<void> closed;
  asio::post(*s.contexts.front(), [&s, &closed] {
    error_code ignored;
    s.acceptor->close(ignored);
    s.accept_retry->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  const std::vector<std::shared_ptr<Connection>> open = s.connections();
  for (const auto& c : open) c->retire_soon();
  // Each context runs what is posted to it in order: once a mark posted after
  // the connections' word has run everywhere, no connection between requests
  // takes another, so a poll sent after this returns finds the service now set.
  struct Marks {
    std::mutex lock;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto marks = std::make_shared<Marks>();
  marks->left = s.contexts.size();
  for (const auto& context : s.contexts)
    asio::post(*context, [marks] {
      std::lock_guard guard(marks->lock);
      if (--marks->left == 0) marks->done.notify_all();
    });
  {
    std::unique_lock guard(marks->lock);
    marks->done.wait_for(guard, kRetireHandOver, [&] { return marks->left == 0; });
  }
  // Without the guards each I/O thread ends once its connections have.
  s.work.clear();
}

bool Server::retired() const {
  std::lock_guard lock(_impl->registry_lock);
  return _impl->stopping && _impl->all.empty();
}

std::unique_ptr<Server> Server::start(const std::string& host, int port, Handler handler, OnRefused on_refused,
                                      const Limits& limits, ListenError& error) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->on_refused = std::move(on_refused);
  impl->limits = limits;
  const auto failed = [&](const error_code& ec) {
    const bool system = ec.category() == boost::system::system_category();
    error.reason = system ? platform::socket_error_text(ec.value()) : ec.message();
    error.address_not_available = system && platform::is_address_not_available(ec.value());
    return nullptr;
  };
  error_code ec;
  const unsigned threads = std::max(1u, limits.io_threads);
  for (unsigned i = 0; i < threads; ++i) impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& first = *impl->contexts.front();
  tcp::resolver resolver(first);
  const auto found = resolver.resolve(host, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return failed(ec);
  if (found.empty()) {
    error.reason = "the address cannot be used for listening";
    error.address_not_available = false;
    return nullptr;
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  impl->acceptor.emplace(first);
  tcp::acceptor& acceptor = *impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  platform::set_listen_socket_options(static_cast<std::intptr_t>(acceptor.native_handle()));
  acceptor.bind(endpoint, ec);
  if (ec) return failed(ec);
  // The system's largest backlog: a burst of new clients waits in the kernel, not in SYN retries.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  impl->port = acceptor.local_endpoint(ec).port();
  if (ec) return failed(ec);
  impl->accept_retry.emplace(first);
  for (const auto& context : impl->contexts) impl->work.push_back(asio::make_work_guard(*context));
  impl->accept_next();
  for (const auto& context : impl->contexts) {
    impl->threads.emplace_back([context = context.get()] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
          // A failing handler costs its connection only; the thread serves on.
        }
      }
    });
  }
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace kv3::http
