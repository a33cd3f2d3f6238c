// A small blocking HTTP/1.1 client for the tests, the benchmarks and the
// development tools, on Boost.Beast: one request at a time, each within a
// deadline; one connection for several requests when asked; raw bytes out
// and in, for requests no proper client would send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace kv3::support {

// Header fields in their order; a name may come more than once.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  unsigned version = 11;  // 11 for HTTP/1.1, 10 for HTTP/1.0
  HttpHeaders headers;    // as received
  std::string body;
  bool keep_alive = false;  // the server leaves the connection open after this answer

  // The value of the first field of that name (in any case), "" when there is none.
  std::string header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// The part of an exchange that failed.
enum class HttpStage { none, connect, send, receive };

// An answer, or where and why there was none.
struct HttpResult {
  std::optional<HttpResponse> response;
  HttpStage failed_at = HttpStage::none;
  boost::system::error_code error;

  explicit operator bool() const { return response.has_value(); }
  const HttpResponse& operator*() const { return *response; }
  const HttpResponse* operator->() const { return &*response; }
  bool timed_out() const;          // the deadline passed
  std::string error_text() const;  // "connect: Connection refused", for test messages
};

// What came back for raw bytes, up to the end of the connection or the deadline.
struct RawAnswer {
  std::string bytes;
  bool connected = false;  // false: no connection was made (error says why)
  bool closed = false;     // the server ended the connection (an orderly close or a reset)
  boost::system::error_code error;  // of the connect, of a send cut short, or of the last receive
  bool timed_out() const;
};

class HttpClient {
 public:
  // Generous for a sanitizer build or Wine on a busy machine: it is there to
  // end a wait for an answer that never comes, not to judge speed.
  static constexpr std::chrono::milliseconds kDefaultDeadline{10'000};
  // Far above any answer of the watch API (all 10,000 records are a few MB);
  // past it the read fails instead of growing without bound.
  static constexpr std::size_t kMaxBodyBytes = 64u << 20;
  // The header fields of one answer; servers keep them to a few hundred bytes.
  static constexpr std::size_t kMaxHeaderBytes = 64u << 10;
  // What exchange_raw keeps of an answer; the rest is read and dropped.
  static constexpr std::size_t kMaxRawAnswerBytes = 16u << 20;

  // host: a numeric address, or a name looked up outside the deadline.
  HttpClient(std::string host, std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Each request from its start (connecting included) to the end of its answer.
  void set_deadline(std::chrono::milliseconds deadline);
  // A shorter limit on connecting alone, within the deadline.
  void set_connect_timeout(std::chrono::milliseconds timeout);
  // Off (the default): a connection per request, which asks for
  // "Connection: close". On: one connection for as long as the server keeps
  // it open; a request on a connection the server has closed since fails,
  // and the next one connects afresh.
  void set_keep_alive(bool on);

  // Sends the target as given (no encoding); Host and, without keep-alive,
  // "Connection: close" are added unless among the headers.
  HttpResult get(std::string_view target, const HttpHeaders& headers = {});
  HttpResult request(std::string_view method, std::string_view target, const HttpHeaders& headers = {},
                     std::string body = {});
  // Writes the bytes as they are (on the kept connection, else a new one),
  // then reads one answer.
  HttpResult send_raw(std::string_view bytes);
  // The next answer on the kept connection: one to a second request in the
  // same send_raw.
  HttpResult read_response();
  // Writes the bytes on a connection of their own and collects every byte
  // that comes back until the server ends the connection or the deadline.
  RawAnswer exchange_raw(std::string_view bytes);

  bool connected() const;        // a kept connection is open
  int connections_made() const;  // connections this client has opened
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace kv3::support
