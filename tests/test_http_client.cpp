// The tests' own HTTP client against a server of canned answers: what it
// sends, what it makes of every form of answer, when it keeps a connection
// and where it says a request failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "net_support.hpp"
#include "support/http_client.hpp"

namespace kv3 {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using support::HttpClient;
using support::HttpStage;
using tcp = net::ip::tcp;

// An answer that is no answer: the server reads the request and waits for
// the client to hang up.
const std::string kNoAnswer;

// A server on loopback that takes the connections one after another and
// gives each its list of answers, one per request read, then closes it.
// Declared before the client, so the client hangs up first.
class CannedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when this returns,
  // so a client may connect before the thread reaches its first accept.
  explicit CannedServer(std::vector<std::vector<std::string>> script)
      : _acceptor(_ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0)), _script(std::move(script)) {
    // Started in the body, once the members that serve() uses are all built.
    _thread = std::thread([this] { serve(); });
  }
  // The flag is looked at after an accept, not during a read, so a client that stays connected and
  // silent would hold the join up. That is why the client has to go first.
  ~CannedServer() {
    // Set before the waking connection: serve() checks it as soon as accept returns, and would
    // otherwise take that connection for the next one in the script.
    _stopping = true;
    // A connection of our own ends an accept that is still waiting.
    net::io_context ctx;
    tcp::socket waker(ctx);
    error_code ignored;
    waker.connect(tcp::endpoint(net::ip::address_v4::loopback(), port()), ignored);
    _thread.join();
  }
  std::uint16_t port() const { return _port; }
  // A copy, taken under the lock. A request is stored before its answer is written, so a test that
  // has its answer finds the request here.
  std::vector<std::string> requests() {
    std::lock_guard lock(_mutex);
    return _requests;
  }

 private:
  // The outer loop is one connection, the inner one a request and its answer. An empty inner list
  // therefore closes the connection without reading anything. Socket errors go to ec, since an
  // exception leaving this thread would end the test program.
  void serve() {
    for (const auto& answers : _script) {
      tcp::socket socket(_ctx);
      error_code ec;
      _acceptor.accept(socket, ec);
      if (ec || _stopping) return;
      // Lives as long as the connection: a read can bring in the start of the next request, which
      // must be there for the next round.
      std::string pending;
      for (const std::string& answer : answers) {
        if (!read_request(socket, pending)) break;
        // Holds the connection open without a byte; answers listed after this one are not sent.
        if (answer.empty()) {
          char byte;
          while (!ec) socket.read_some(net::buffer(&byte, 1), ec);  // until the client hangs up
          break;
        }
        net::write(socket, net::buffer(answer), ec);
      }
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  // One request, head and body (by Content-Length), kept as received.
  bool read_request(tcp::socket& socket, std::string& pending) {
    error_code ec;
    // Gives the length up to and including the blank line, though pending may hold more. If a
    // whole head is already there, this returns without touching the socket.
    const std::size_t head = net::read_until(socket, net::dynamic_buffer(pending), "\r\n\r\n", ec);
    if (ec) return false;
    std::size_t length = 0;
    // A lowered copy, so the header is found in any case while the stored request keeps its own
    // spelling.
    std::string lower = pending.substr(0, head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break keeps a name that merely ends in "content-length" from matching. The
    // searched text is 17 characters long, so at + 17 is just past the colon; stoul skips the
    // space and stops at the line end.
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    // Reads just what is lacking: with a head of 60, a body of 4 and 62 bytes pending, 2 more. The
    // check comes first because the unsigned subtraction would wrap when pending holds more than
    // this request.
    if (pending.size() < head + length)
      net::read(socket, net::dynamic_buffer(pending), net::transfer_exactly(head + length - pending.size()), ec);
    if (ec) return false;
    std::lock_guard lock(_mutex);
    _requests.push_back(pending.substr(0, head + length));
    // Takes off this request alone, so one sent right behind it stays for the next call.
    pending.erase(0, head + length);
    return true;
  }

  // The order of these members matters: the acceptor is built on the context, and the port is read
  // from the acceptor.
  net::io_context _ctx;
  tcp::acceptor _acceptor;
  std::uint16_t _port = _acceptor.local_endpoint().port();
  std::vector<std::vector<std::string>> _script;
  std::atomic<bool> _stopping{false};
  // Guards _requests, which the server thread fills while the test reads it.
  std::mutex _mutex;
  std::vector<std::string> _requests;
  std::thread _thread;
};

// Has no Connection header, so by HTTP/1.1 the connection may stay open; ok("one") has
// Content-Length: 3.
std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(HttpClient, SendsTheTargetAsGivenOnAConnectionPerRequest) {
  CannedServer server({{ok("one")}, {ok("two")}});
  HttpClient client("127.0.0.1", server.port());
  const auto first = client.get("/channel/Depth%20(m)?channels=a,b", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_EQ(first->body, "one");
  // The answer did not ask for a close: without set_keep_alive the client ends the connection
  // itself.
  EXPECT_FALSE(client.connected());
  const auto second = client.get("/");
  ASSERT_TRUE(second) << second.error_text();
  EXPECT_EQ(second->body, "two");
  EXPECT_EQ(client.connections_made(), 2);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /channel/Depth%20(m)?channels=a,b HTTP/1.1\r\n")) << requests[0];
  for (const std::string_view part : {"\r\nAccept-Encoding: gzip, deflate\r\n", "\r\nConnection: close\r\n"})
    EXPECT_NE(requests[0].find(part), std::string::npos) << part << " in " << requests[0];
  EXPECT_NE(requests[1].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos)
      << requests[1];
}

TEST(HttpClient, KeepsOneConnectionForAsLongAsTheServerDoes) {
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n3";
  // The first connection ends after two answers without a word; the second says so in its answer.
  CannedServer server({{ok("1"), ok("2")}, {closing}, {ok("4")}});
  HttpClient client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  for (const char* body : {"1", "2"}) {
    const auto res = client.get("/");
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->body, body);
    EXPECT_TRUE(res->keep_alive);
    EXPECT_TRUE(client.connected());
  }
  EXPECT_EQ(client.connections_made(), 1);

  const auto on_closed = client.get("/");
  EXPECT_FALSE(on_closed);
  // The client still took the connection for open, so the failure shows while sending or reading;
  // which of the two depends on timing, so neither is demanded.
  EXPECT_NE(on_closed.failed_at, HttpStage::connect) << on_closed.error_text();

  const auto last_of_its_connection = client.get("/");
  ASSERT_TRUE(last_of_its_connection) << last_of_its_connection.error_text();
  EXPECT_EQ(last_of_its_connection->body, "3");
  EXPECT_FALSE(last_of_its_connection->keep_alive);
  EXPECT_FALSE(client.connected());
  const auto fresh = client.get("/");
  ASSERT_TRUE(fresh) << fresh.error_text();
  EXPECT_EQ(fresh->body, "4");
  // One for "1" and "2", one for "3", one for "4": the failed request opened none and was not
  // repeated on a new one.
  EXPECT_EQ(client.connections_made(), 3);
  // HTTP/1.1 connections persist by default, so a client that keeps its connection has no need to
  // say so.
  for (const std::string& request : server.requests())
    EXPECT_EQ(request.find("Connection:"), std::string::npos) << request;
}

TEST(HttpClient, ReadsEveryFormOfAnswer) {
  struct Case {
    const char* what;
    std::string method;
    std::string answer;
    int status;
    std::string reason;
    unsigned version;
    std::string body;
  };
  // Version is major times ten plus minor: 11 is HTTP/1.1. The chunks of 3 and 2 bytes join to
  // "abcde", and the one of size 0 ends them. The HEAD answer announces 5 bytes that do not
  // follow, so a client waiting for them would fail.
  const Case cases[] = {
      {"a body by length", "GET", ok("{\"a\":1}"), 200, "OK", 11, "{\"a\":1}"},
      {"a chunked body", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "OK", 11,
       "abcde"},
      {"a body to the end of the connection", "GET", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "OK", 10,
       "to the end"},
      {"an answer to HEAD, which has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, "OK",
       11, ""},
      {"an error with an empty body", "POST", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404,
       "Not Found", 11, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One answer, then the server closes, which is what ends the body that has no length.
    CannedServer server({{c.answer}});
    HttpClient client("127.0.0.1", server.port());
    const auto res = client.request(c.method, "/x", {}, c.method == "POST" ? "sent" : "");
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(res->version, c.version);
    EXPECT_EQ(res->body, c.body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with(c.method + " /x HTTP/1.1\r\n")) << requests[0];
    if (c.method == "POST") {
      EXPECT_NE(requests[0].find("\r\nContent-Length: 4\r\n"), std::string::npos) << requests[0];
      EXPECT_TRUE(requests[0].ends_with("\r\n\r\nsent")) << requests[0];
    }
  }
}

// Lookup ignores case and gives the first of repeated headers. An absent one reads as empty, so
// header_count is what tells it from an empty value; the full list keeps order and spelling.
TEST(HttpClient, GivesEveryHeaderOfTheAnswer) {
  CannedServer server({{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Twice: a\r\nx-twice: b\r\n"
                        "Content-Length: 0\r\n\r\n"}});
  HttpClient client("127.0.0.1", server.port());
  const auto res = client.get("/");
  ASSERT_TRUE(res) << res.error_text();
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("X-TWICE"), "a");
  EXPECT_EQ(res->header_count("X-Twice"), 2u);
  EXPECT_EQ(res->header("Absent"), "");
  EXPECT_EQ(res->header_count("Absent"), 0u);
  EXPECT_EQ(res->headers, (support::HttpHeaders{{"Content-Type", "application/json"}, {"X-Twice", "a"},
                                                {"x-twice", "b"}, {"Content-Length", "0"}}));
}

TEST(HttpClient, SendsRawBytesAndReadsRawAnswers) {
  const std::string two = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string refusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbad";
  CannedServer server({{ok("1"), ok("2")}, {refusal}});
  HttpClient client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  const auto first = client.send_raw(two);  // both requests in one write: the answers come in turn
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_EQ(first->body, "1");
  // Sends nothing: it takes the second answer from the connection that send_raw left open.
  const auto second = client.read_response();
  ASSERT_TRUE(second) << second.error_text();
  EXPECT_EQ(second->body, "2");
  // The two requests differ in one digit, so they are equally long and half the text is exactly
  // one of them.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{two.substr(0, two.size() / 2), two.substr(two.size() / 2)}));

  // Goes to the script's second connection. The blank line is needed even in this nonsense, as the
  // server reads up to one before it answers.
  const support::RawAnswer raw = client.exchange_raw("NOT HTTP\r\n\r\n");
  EXPECT_TRUE(raw.connected);
  EXPECT_TRUE(raw.closed);
  EXPECT_EQ(raw.bytes, refusal);
  EXPECT_EQ(server.requests().back(), "NOT HTTP\r\n\r\n");
}

TEST(HttpClient, SaysWhereARequestFailed) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    bool timed_out;
  };
  const Case cases[] = {
      {"no answer before the deadline", {kNoAnswer}, true},
      {"a body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, false},
      {"no HTTP at all", {"SSH-2.0-OpenSSH\r\n\r\n"}, false},
      {"a close without a word", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CannedServer server({c.answers});
    HttpClient client("127.0.0.1", server.port());
    // Reached in the first case alone; in the others the server's answer or close ends the request
    // sooner.
    client.set_deadline(300ms);
    const auto res = client.get("/");
    ASSERT_FALSE(res);
    EXPECT_NE(res.failed_at, HttpStage::connect) << res.error_text();
    EXPECT_EQ(res.timed_out(), c.timed_out) << res.error_text();
  }

  // With nobody listening the failure is in the connect stage, and the raw exchange reports the
  // same through connected.
  HttpClient nowhere("127.0.0.1", test::unused_port());
  const auto refused = nowhere.get("/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failed_at, HttpStage::connect);
  EXPECT_EQ(refused.error, net::error::connection_refused) << refused.error_text();
  EXPECT_FALSE(nowhere.exchange_raw("GET / HTTP/1.1\r\n\r\n").connected);
}

// A raw exchange reads until the server closes, which this one does not do, so the deadline ends
// it: connected, not closed, no bytes. The client's destructor then hangs up, which frees the
// server's thread for its join.
TEST(HttpClient, RawExchangeEndsAtTheDeadlineWhenTheServerHoldsOn) {
  CannedServer server({{kNoAnswer}});
  HttpClient client("127.0.0.1", server.port());
  client.set_deadline(300ms);
  const support::RawAnswer raw = client.exchange_raw("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(raw.connected);
  EXPECT_FALSE(raw.closed);
  EXPECT_TRUE(raw.timed_out());
  EXPECT_EQ(raw.bytes, "");
}

}  // namespace
}  // namespace kv3
