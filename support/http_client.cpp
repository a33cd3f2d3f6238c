// Every step is an asynchronous operation on the client's own io_context,
// bounded by the stream's expiry: at the deadline Beast closes the socket and
// the step ends with beast::error::timeout.
#include "support/http_client.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kv3::support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One receive of exchange_raw.
constexpr std::size_t kRawChunkBytes = 16u << 10;

const char* stage_name(HttpStage stage) {
  switch (stage) {
    case HttpStage::none: break;
    case HttpStage::connect: return "connect";
    case HttpStage::send: return "send";
    case HttpStage::receive: return "receive";
  }
  return "none";
}

HttpResult failure(HttpStage stage, error_code ec) {
  HttpResult result;
  result.failed_at = stage;
  result.error = ec;
  return result;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (beast::iequals(field, name)) return value;
  return {};
}

std::size_t HttpResponse::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return beast::iequals(h.first, name); }));
}

bool HttpResult::timed_out() const { return error == beast::error::timeout; }

std::string HttpResult::error_text() const {
  if (response) return "no error";
  return std::string(stage_name(failed_at)) + ": " + error.message();
}

bool RawAnswer::timed_out() const { return error == beast::error::timeout; }

// The state behind the client's methods: one optional kept stream, the bytes read beyond its last
// answer, and a private io_context. An engaged stream is one that connected and has not been
// dropped since.
struct HttpClient::Impl {
  Impl(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}

  std::string host;
  std::uint16_t port;
  std::chrono::milliseconds deadline = kDefaultDeadline;
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool keep_alive = false;
  int connections = 0;

  net::io_context ctx;
  std::optional<beast::tcp_stream> stream;  // the kept connection
  beast::flat_buffer buffer;                // what was read past the last answer

  // Runs the operation just started to its end; the stream's expiry bounds it.
  void run() {
    // run() leaves the context stopped once it has no work left; without restart() the next run()
    // would return at once with its operation undone.
    ctx.restart();
    ctx.run();
  }

  // A new connection in `out`; the error when there is none.
  error_code open(std::optional<beast::tcp_stream>& out, Clock::time_point until) {
    out.reset();
    error_code ec;
    tcp::resolver resolver(ctx);
    const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    out.emplace(ctx);
    // The earlier limit wins: with 10 s left and a connect timeout of 500 ms the attempt ends
    // after 500 ms, with 200 ms left after 200 ms.
    out->expires_at(connect_timeout ? std::min(until, Clock::now() + *connect_timeout) : until);
    out->async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
    run();
    if (ec) {
      out.reset();
      return ec;
    }
    ++connections;
    return {};
  }

  void drop() {
    if (stream) {
      error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
      stream.reset();
    }
    // Bytes left over belong to the old connection and would be parsed as the start of the next
    // one's answer.
    buffer.clear();
  }

  // The kept connection, or a new one.
  error_code ensure_connected(Clock::time_point until) {
    if (stream && keep_alive) return {};
    drop();
    return open(stream, until);
  }

  // Shared by exchange() and read_response(). error_so_far is the send error when the request was
  // not fully written; if no answer comes either, it is reported in place of the read error. A
  // failed read drops the connection, as the place in the byte stream is then unknown.
  HttpResult read_answer(Clock::time_point until, bool head, HttpStage stage_on_error, error_code error_so_far) {
    if (!stream) return failure(HttpStage::receive, net::error::not_connected);
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    parser.skip(head);  // an answer to HEAD has no body whatever its Content-Length
    error_code ec;
    stream->expires_at(until);
    // The shared buffer may end up holding the start of a further answer; read_response() then
    // begins with those bytes.
    http::async_read(*stream, buffer, parser, [&](const error_code& e, std::size_t) { ec = e; });
    run();
    if (ec) {
      drop();
      return failure(stage_on_error, error_so_far ? error_so_far : ec);
    }
    const auto& message = parser.get();
    HttpResult result;
    HttpResponse& response = result.response.emplace();
    response.status = static_cast<int>(message.result_int());
    response.reason = std::string(message.reason());
    response.version = message.version();
    for (const auto& field : message)
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response.body = message.body();
    response.keep_alive = message.keep_alive();
    // The connection survives only when both sides keep it and the request went out whole; after a
    // cut-off request the server could not tell where the next one starts.
    if (!keep_alive || !response.keep_alive || error_so_far) drop();
    return result;
  }

  // Writes, then reads one answer. A server may answer and close before it
  // has read everything (refusing a request too large): that answer counts.
  template <class Write>
  HttpResult exchange(bool head, Write write) {
    // One end time for connecting, sending and receiving together, so a slow connect leaves less
    // for the answer.
    const auto until = Clock::now() + deadline;
    if (const error_code ec = ensure_connected(until)) return failure(HttpStage::connect, ec);
    error_code ec;
    stream->expires_at(until);
    write([&](const error_code& e, std::size_t) { ec = e; });
    run();
    // A timeout has closed the socket, so there is nothing left to read from. After another send
    // error, such as a broken pipe, the socket is still open here and may hold an answer sent
    // before the server closed.
    if (ec && (ec == beast::error::timeout || !stream->socket().is_open())) {
      drop();
      return failure(HttpStage::send, ec);
    }
    return read_answer(until, head, ec ? HttpStage::send : HttpStage::receive, ec);
  }
};

HttpClient::HttpClient(std::string host, std::uint16_t port) : _impl(std::make_unique<Impl>(std::move(host), port)) {}

HttpClient::~HttpClient() { _impl->drop(); }

void HttpClient::set_deadline(std::chrono::milliseconds deadline) { _impl->deadline = deadline; }

void HttpClient::set_connect_timeout(std::chrono::milliseconds timeout) { _impl->connect_timeout = timeout; }

void HttpClient::set_keep_alive(bool on) {
  _impl->keep_alive = on;
  if (!on) _impl->drop();
}

HttpResult HttpClient::get(std::string_view target, const HttpHeaders& headers) {
  return request("GET", target, headers);
}

// The caller's fields go in first and the defaults after, each only where its name is absent, so a
// field the caller gave wins. insert() keeps repeated names as separate fields, where set() would
// replace the earlier one.
HttpResult HttpClient::request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                               std::string body) {
  http::request<http::string_body> message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  for (const auto& [name, value] : headers) message.insert(name, value);
  if (message.find(http::field::host) == message.end())
    message.set(http::field::host, _impl->host + ":" + std::to_string(_impl->port));
  if (!_impl->keep_alive && message.find(http::field::connection) == message.end())
    message.set(http::field::connection, "close");
  message.body() = std::move(body);
  // Has to follow the body, since Content-Length is derived from its size.
  message.prepare_payload();
  // The stream is looked up when exchange() calls this, after connecting. message is held by
  // reference, which works because the write runs to its end before exchange() returns.
  return _impl->exchange(method == "HEAD", [&](auto handler) { http::async_write(*_impl->stream, message, handler); });
}

HttpResult HttpClient::send_raw(std::string_view bytes) {
  return _impl->exchange(bytes.starts_with("HEAD "), [&](auto handler) {
    net::async_write(*_impl->stream, net::buffer(bytes.data(), bytes.size()), handler);
  });
}

// Each call gets a full deadline of its own. The answer is read as one that may have a body, so
// this does not suit an answer to HEAD.
HttpResult HttpClient::read_response() {
  return _impl->read_answer(Clock::now() + _impl->deadline, false, HttpStage::receive, {});
}

// Leaves the kept connection and its buffer alone, though the new one counts in
// connections_made(). A failed send does not end the exchange: what the server answered before
// closing is still collected.
RawAnswer HttpClient::exchange_raw(std::string_view bytes) {
  RawAnswer answer;
  const auto until = Clock::now() + _impl->deadline;
  std::optional<beast::tcp_stream> own;
  if ((answer.error = _impl->open(own, until))) return answer;
  answer.connected = true;
  own->expires_at(until);
  error_code ec;
  net::async_write(*own, net::buffer(bytes.data(), bytes.size()), [&](const error_code& e, std::size_t) { ec = e; });
  _impl->run();
  // Kept apart because each receive overwrites ec.
  const error_code send_error = ec;
  std::array<char, kRawChunkBytes> chunk{};
  for (;;) {
    std::size_t got = 0;
    own->async_read_some(net::buffer(chunk), [&](const error_code& e, std::size_t n) {
      ec = e;
      got = n;
    });
    _impl->run();
    // At the limit the difference is 0 and nothing more is appended, but reading goes on, so
    // closed still tells how the connection ended.
    answer.bytes.append(chunk.data(), std::min(got, kMaxRawAnswerBytes - answer.bytes.size()));
    if (ec) break;
  }
  answer.closed = ec == net::error::eof || ec == net::error::connection_reset;
  // After an orderly close this is eof, so a set error alone does not mean that the exchange
  // failed.
  answer.error = send_error ? send_error : ec;
  own->close();
  return answer;
}

bool HttpClient::connected() const { return _impl->stream.has_value(); }

int HttpClient::connections_made() const { return _impl->connections; }

void HttpClient::close() { _impl->drop(); }

}  // namespace kv3::support
