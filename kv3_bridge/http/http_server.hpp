// A small HTTP/1.1 server for the watch API: GET and HEAD (and OPTIONS, for
// a browser's cross-origin preflight) only, no request bodies, event-driven on a few I/O threads, with a bound on everything a
// client on the boat's network could make it hold.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::http {

// A request head as the server hands it to the application.
struct Request {
  std::string method;  // "GET", "HEAD" or "OPTIONS"
  std::string target;  // as sent: path and query, not decoded
  std::string accept_encoding;  // every Accept-Encoding field, joined with ", "
  std::string origin;           // the first Origin field, as sent
  bool keep_alive = true;
  bool http10 = false;
};

// What the application answers; the body goes out as up to three pieces
// (for instance a per-request head, a rendering shared by every poll and a
// tail), kept alive by `owner` until written.
struct Response {
  int status = 200;
  std::string_view content_type = "application/json";
  std::string_view content_encoding;  // empty: the body as it is
  bool vary_accept_encoding = false;
  bool vary_origin = false;
  // Further header fields, each "Name: value\r\n", written by the application.
  std::string extra_headers;
  std::array<std::string_view, 3> body;  // none for a 204
  std::shared_ptr<const void> owner;
  std::size_t body_size() const { return body[0].size() + body[1].size() + body[2].size(); }
};

// The parse of one request from a connection's bytes.
class RequestParser {
 public:
  // Request line and header fields together; a watch sends a few hundred bytes.
  static constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
  // Header fields of one request; browsers send about 15.
  static constexpr std::size_t kMaxHeaderFields = 100;

  enum class Outcome {
    need_more,  // no complete request head yet
    request,    // request() holds a GET, HEAD or OPTIONS without a body
    refuse,     // answer refusal_status() and close before reading more
  };

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Feeds the bytes not yet used (all of them, from the first byte of this
  // request on); `used` is how many belong to the request once it is
  // complete. Call again with more bytes after need_more.
  Outcome parse(std::string_view bytes, std::size_t& used);
  const Request& request() const { return _request; }
  int refusal_status() const { return _refusal; }
  // What the refusal is about, for the console: "request headers over 8192 bytes".
  const std::string& refusal_reason() const { return _reason; }
  // The method and target when the request line was read, else empty.
  const std::string& method() const { return _request.method; }
  const std::string& target() const { return _request.target; }

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
  Request _request;
  std::size_t _fed = 0;  // bytes of this request the parser has consumed
  int _refusal = 0;
  std::string _reason;
};

// The status line and header fields of an answer, ready to send.
std::string response_head(const Response& response, bool keep_alive, bool http10,
                          std::chrono::seconds keep_alive_timeout);
// The JSON answer the server itself gives when it refuses a request.
Response refusal_response(int status);

struct Limits {
  // A whole request head must arrive within this from its first byte (and a
  // new connection must send one within it): a slow sender cannot hold a
  // connection open by trickling.
  std::chrono::milliseconds header_deadline{5000};
  // A kept-alive connection may wait this long for its next request; a watch
  // polls about once a second.
  std::chrono::milliseconds idle_deadline{15000};
  // An answer must be taken by the client within this; one that stops
  // reading is closed.
  std::chrono::milliseconds write_deadline{15000};
  // Connections holding a place, in all and from one client address (a file
  // descriptor and a few KiB each; a boat has a handful of devices). Past
  // either, the oldest connection idle between requests is closed for the
  // new one; a connection still waiting for its first request is never
  // closed for a newer one, which is answered 503 instead (unread, so a
  // client can tell it from a network fault and retry).
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 64;
  // A connection given its last answer (a 503 from a connection limit
  // too) holds no place while the answer goes out and it waits for its
  // client's close: a client that polls with "Connection: close" leaves one
  // behind per request, and a flood of refused ones one each, for up to
  // linger_deadline. They hold a file descriptor each, so they have a bound
  // of their own; past it the oldest closes at once.
  std::size_t max_closing_connections = 256;
  // How long a closing connection takes what its client still sends.
  std::chrono::milliseconds linger_deadline{2000};
  // I/O threads: each serves any number of connections.
  unsigned io_threads = default_io_threads();

  static unsigned default_io_threads();  // the core count, at most 4
};

// Called for each GET, HEAD or OPTIONS on an I/O thread; fills the answer.
using Handler = std::function<void(const Request& request, std::string_view client_ip, Response& response)>;
// Told of every refused request and every connection limit reached, on an
// I/O thread: (client address, method or empty, target or empty, status or 0, reason).
using OnRefused = std::function<void(std::string_view client_ip, std::string_view method, std::string_view target,
                                     int status, std::string_view reason)>;

// Why a server could not listen.
struct ListenError {
  std::string reason;  // in the system's words
  // The address is not one of this machine's, or not yet: a network that
  // comes up later brings it, unlike a port another program holds.
  bool address_not_available = false;
};

class Server {
 public:
  // Binds and listens on host:port (0: a free port) and starts the I/O
  // threads; absent, with the reason in error, when it cannot listen.
  static std::unique_ptr<Server> start(const std::string& host, int port, Handler handler, OnRefused on_refused,
                                       const Limits& limits, ListenError& error);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Closes the listening socket and every connection, and waits for the
  // I/O threads.
  void stop();
  // Stops listening at once (the port is free when it returns) and ends each
  // connection after the answer it is reading or writing; one between
  // requests takes none after this returns. The I/O threads end with the
  // last connection; it does not wait for that.
  void retire();
  // retire() was called and every connection has closed.
  bool retired() const;
  // Connections holding a place now, how many of them wait idle between
  // requests, and the answered ones that are only closing (for tests and
  // statistics).
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  std::size_t closing_connections() const;

  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace kv3::http
