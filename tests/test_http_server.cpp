// The HTTP layer as a hostile client on the boat's network meets it: raw
// sockets on loopback, deadlines and limits shrunk so the tests run fast.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#else
using rlim_t = unsigned long;
#endif

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/http/http_server.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using http::RequestParser;
using Outcome = RequestParser::Outcome;

// The request parser fed from memory.
struct ParseCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
  int status = 0;  // of a refusal
};

std::string many_fields(std::size_t n) {
  std::string s = "GET /watch HTTP/1.1\r\n";
  for (std::size_t i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": a\r\n";
  return s + "\r\n";
}

TEST(RequestParser, ClassifiesRequestHeads) {
  const std::string big_value(RequestParser::kMaxHeaderBytes, 'a');
  const ParseCase cases[] = {
      {"plain GET", "GET /watch HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::request},
      {"HEAD", "HEAD /watch HTTP/1.1\r\n\r\n", Outcome::request},
      {"OPTIONS, a browser's preflight", "OPTIONS /watch HTTP/1.1\r\nOrigin: http://a\r\n\r\n", Outcome::request},
      {"OPTIONS with a body", "OPTIONS / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", Outcome::refuse, 405},
      {"GET with an empty body", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Outcome::request},
      {"Range is no reason to refuse", "GET / HTTP/1.1\r\nRange: bytes=0-,0-,0-\r\n\r\n", Outcome::request},
      {"head not complete", "GET /watch HTTP/1.1\r\nHost: x\r\n", Outcome::need_more},
      {"nothing yet", "", Outcome::need_more},
      {"POST refused at its request line", "POST /watch HTTP/1.1\r\n", Outcome::refuse, 405},
      {"PUT", "PUT / HTTP/1.1\r\n\r\n", Outcome::refuse, 405},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", Outcome::refuse, 405},
      {"GET with a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Outcome::refuse, 405},
      {"GET with a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Outcome::refuse, 405},
      {"100 fields are fine", many_fields(RequestParser::kMaxHeaderFields), Outcome::request},
      {"101 fields", many_fields(RequestParser::kMaxHeaderFields + 1), Outcome::refuse, 431},
      {"one long field, complete", "GET / HTTP/1.1\r\nX: " + big_value + "\r\n\r\n", Outcome::refuse, 431},
      {"one long field, still coming", "GET / HTTP/1.1\r\nX: " + big_value, Outcome::refuse, 431},
      {"a long target", "GET /" + big_value, Outcome::refuse, 431},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\r\n\r\n", Outcome::refuse, 400},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", Outcome::refuse, 400},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", Outcome::refuse, 400},
      {"bad content length", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", Outcome::refuse, 400},
  };
  for (const ParseCase& c : cases) {
    RequestParser parser;
    std::size_t used = 99;
    EXPECT_EQ(parser.parse(c.bytes, used), c.outcome) << c.name;
    if (c.outcome == Outcome::refuse) {
      EXPECT_EQ(parser.refusal_status(), c.status) << c.name;
    } else if (c.outcome == Outcome::request) {
      EXPECT_EQ(used, c.bytes.size()) << c.name;
    }
  }
}

TEST(RequestParser, ReadsWhatTheRoutesNeed) {
  struct Case {
    std::string bytes;
    std::string method, target, accept_encoding;
    bool keep_alive;
    std::string origin = "";
  };
  const Case cases[] = {
      {"GET /watch/custom?channels=BSP HTTP/1.1\r\nAccept-Encoding: gzip\r\naccept-encoding: br\r\n\r\n", "GET",
       "/watch/custom?channels=BSP", "gzip, br", true},
      {"HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", "HEAD", "/", "", false},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "", true},
      {"OPTIONS /watch HTTP/1.1\r\nOrigin: http://a:1\r\norigin: http://b\r\n\r\n", "OPTIONS", "/watch", "", true,
       "http://a:1"},
  };
  for (const Case& c : cases) {
    RequestParser parser;
    std::size_t used = 0;
    ASSERT_EQ(parser.parse(c.bytes, used), Outcome::request) << c.bytes;
    EXPECT_EQ(parser.request().method, c.method);
    EXPECT_EQ(parser.request().target, c.target);
    EXPECT_EQ(parser.request().accept_encoding, c.accept_encoding);
    EXPECT_EQ(parser.request().keep_alive, c.keep_alive) << c.bytes;
    EXPECT_EQ(parser.request().origin, c.origin) << c.bytes;
  }
}

TEST(RequestParser, TakesARequestByteByByteAndLeavesThePipelinedRest) {
  const std::string first = "GET /status HTTP/1.1\r\nHost: boat\r\n\r\n";
  const std::string all = first + "GET /watch HTTP/1.1\r\n\r\n";
  RequestParser parser;
  std::size_t used = 0;
  for (std::size_t n = 0; n < first.size(); ++n) ASSERT_EQ(parser.parse(all.substr(0, n), used), Outcome::need_more);
  ASSERT_EQ(parser.parse(all, used), Outcome::request);
  EXPECT_EQ(used, first.size());
  EXPECT_EQ(parser.request().target, "/status");
}

// The io_context of the Raw clients of the calling thread, kept while one of
// them lives. One of its own would cost each client an epoll, an eventfd and a
// timerfd beside its socket: four descriptors a client, and hundreds of
// clients would pass Debian's default limit of 1024 open files.
std::shared_ptr<asio::io_context> this_threads_context() {
  thread_local std::weak_ptr<asio::io_context> shared;
  std::shared_ptr<asio::io_context> ctx = shared.lock();
  if (!ctx) shared = ctx = std::make_shared<asio::io_context>();
  return ctx;
}

// A client speaking raw bytes, every read with a deadline. It reads on the
// thread that made it: the context it runs is that thread's clients' too, and
// none of them has anything waiting on it between reads.
class Raw {
 public:
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  explicit Raw(std::uint16_t port, const std::string& from = "127.0.0.1") : _socket(*_ctx) {
    _socket.open(tcp::v4());
    _socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    _socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(_socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  void shutdown_send() { _socket.shutdown(tcp::socket::shutdown_send); }

  // The next answer, or absent when the connection ends or the time runs out first.
  std::optional<Answer> answer(bool head_only = false, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end = 0;
    while ((end = _data.find("\r\n\r\n")) == std::string::npos)
      if (!read_some(deadline)) return std::nullopt;
    Answer a;
    const std::string head = _data.substr(0, end + 2);
    a.status = std::stoi(head.substr(9, 3));
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const std::size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = eol + 2;
    }
    const std::size_t length = head_only ? 0 : std::stoul(a.headers.at("content-length"));
    while (_data.size() < end + 4 + length)
      if (!read_some(deadline)) return std::nullopt;
    a.body = _data.substr(end + 4, length);
    _data.erase(0, end + 4 + length);
    return a;
  }

  // True when a byte sent now and then within the time comes back as a reset:
  // the server has closed its socket, not only its sending side.
  bool reset_by_server(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!send("x")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // True when the server closes the connection within the time without sending a byte.
  bool closed_without_a_word(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (_data.empty() && read_some(deadline)) {
    }
    return _ended && _data.empty();
  }

  // True when the server closes the connection (after whatever it still sends) within the time.
  bool closed_by_server(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(deadline)) _data.clear();
    return _ended;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (std::this_thread::get_id() != _thread) throw std::logic_error("a Raw client read on another thread");
    char chunk[65536];
    bool done = false;
    boost::system::error_code result;
    std::size_t got = 0;
    _socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    _ctx->restart();
    _ctx->run_until(deadline);
    if (!done) {
      _socket.cancel();
      _ctx->restart();
      _ctx->run();
      return false;
    }
    if (result) {
      _ended = true;
      return false;
    }
    _data.append(chunk, got);
    return true;
  }

  std::shared_ptr<asio::io_context> _ctx = this_threads_context();
  std::thread::id _thread = std::this_thread::get_id();
  tcp::socket _socket;
  std::string _data;
  bool _ended = false;
};

void raise_open_file_limit([[maybe_unused]] rlim_t wanted) {
#ifndef _WIN32
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: boat\r\n" + std::string(extra) + "\r\n";
}

// The watch API with a few records, served with the limits a test asks for.
class Server : public ::testing::Test {
 protected:
  // A fresh service, with a fresh console: a test may serve one after another.
  void serve(const http::Limits& limits = {}) {
    {
      std::lock_guard lock(log_mutex);
      logged.clear();
    }
    for (int i = 0; i < 30; ++i) store->update_channel("CH" + std::to_string(i), i + 0.5, std::nullopt);
    std::string error;
    service = app->serve("127.0.0.1", 0, error, limits);
    ASSERT_TRUE(service) << error;
    port = static_cast<std::uint16_t>(service->port());
  }
  void TearDown() override {
    if (service) service->stop();
  }
  // Polls (the server works on its own threads) until the count is reached.
  template <class Count>
  bool becomes(std::size_t n, Count count) {
    for (int i = 0; i < 500; ++i) {
      if (count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool open_connections_become(std::size_t n) {
    return becomes(n, [this] { return service->open_connections(); });
  }
  bool idle_connections_become(std::size_t n) {
    return becomes(n, [this] { return service->idle_connections(); });
  }
  bool closing_connections_become(std::size_t n) {
    return becomes(n, [this] { return service->closing_connections(); });
  }
  // A client whose "Connection: close" request was answered and that keeps its side open.
  std::unique_ptr<Raw> answered_and_closing() {
    auto c = std::make_unique<Raw>(port);
    if (!c->send(get("/status", "Connection: close\r\n"))) return nullptr;
    const auto a = c->answer(false, 2000ms);
    if (!a || a->status != 200) return nullptr;
    return c;
  }
  // A client refused by a connection limit: the 503 comes without a request.
  std::unique_ptr<Raw> answered_503(const std::string& from = "127.0.0.1") {
    auto c = std::make_unique<Raw>(port, from);
    const auto a = c->answer(false, 2000ms);
    if (!a || a->status != 503) return nullptr;
    return c;
  }
  std::vector<std::string> console_lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& line : console())
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  std::vector<std::string> console() {
    std::lock_guard lock(log_mutex);
    return logged;
  }

  std::shared_ptr<ExpeditionDataStore> store =
      std::make_shared<ExpeditionDataStore>(std::make_shared<ChannelCatalogue>());  // never read: no catalogue names
  std::mutex log_mutex;
  std::vector<std::string> logged;
  std::shared_ptr<ApiApp> app = create_api_app(store, std::nullopt, [this](std::string_view t) {
    std::lock_guard lock(log_mutex);
    logged.emplace_back(t);
  });
  std::shared_ptr<HttpService> service;
  std::uint16_t port = 0;
};

TEST_F(Server, AnswersPipelinedRequestsInOrderAndHeadLikeGet) {
  serve();
  Raw client(port);
  const char* targets[] = {"/status", "/watch", "/channel/CH3", "/", "/nowhere", "/channels"};
  std::string burst;
  for (const char* t : targets) burst += get(t);
  burst += "HEAD /watch HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.send(burst));
  std::vector<Raw::Answer> answers;
  for (const char* t : targets) {
    const auto a = client.answer();
    ASSERT_TRUE(a) << t;
    EXPECT_EQ(a->headers.at("content-type"), "application/json") << t;
    EXPECT_FALSE(nlohmann::json::parse(a->body, nullptr, false).is_discarded()) << t;
    answers.push_back(*a);
  }
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_TRUE(nlohmann::json::parse(answers[0].body).contains("channel_count"));
  EXPECT_EQ(nlohmann::json::parse(answers[1].body)["channels"].size(), 30u);
  EXPECT_EQ(nlohmann::json::parse(answers[2].body)["name"], "CH3");
  EXPECT_EQ(answers[4].status, 404);
  const auto head = client.answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The same length as the GET's body (the timestamp's digits may differ by a few).
  const std::size_t get_length = answers[1].body.size();
  const std::size_t head_length = std::stoul(head->headers.at("content-length"));
  EXPECT_LE(std::max(get_length, head_length) - std::min(get_length, head_length), 4u);
  // Nothing follows the HEAD's head: the connection is ready for the next request.
  ASSERT_TRUE(client.send(get("/status")));
  const auto after = client.answer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(Server, AnswersAClientThatHalfClosesAfterItsRequest) {
  serve();
  Raw client(port);
  ASSERT_TRUE(client.send(get("/watch")));
  client.shutdown_send();
  const auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(Server, IgnoresRangesAndSaysWhatVariesWithTheEncoding) {
  serve();
  Raw client(port);
  ASSERT_TRUE(client.send(get("/channels", "Range: bytes=0-,0-,0-,0-\r\n")));
  const auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(nlohmann::json::parse(a->body).size(), 30u);
  EXPECT_EQ(a->headers.count("content-range"), 0u);
}

TEST_F(Server, RefusesWhatItDoesNotServeAndCloses) {
  serve();
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"a POST with a compressed body it never reads",
       "POST /watch HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 268435456\r\n\r\n" +
           std::string(64 * 1024, '\x1f'),
       405},
      {"a DELETE", "DELETE /channels HTTP/1.1\r\n\r\n", 405},
      {"a PUT", "PUT /watch HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"a GET with a body", "GET /watch HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 405},
      {"101 header fields", many_fields(RequestParser::kMaxHeaderFields + 1), 431},
      {"a header line longer than the limit", "GET /watch HTTP/1.1\r\nX-Long: " + std::string(100 * 1024, 'x'), 431},
      {"not HTTP", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 16), 400},
  };
  for (const Case& c : cases) {
    Raw client(port);
    client.send(c.bytes);  // the server may close before a long send ends
    const auto a = client.answer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->headers.at("connection"), "close") << c.name;
    if (c.status == 405) {
      EXPECT_EQ(a->headers.at("allow"), "GET, HEAD, OPTIONS") << c.name;
    }
    EXPECT_TRUE(nlohmann::json::parse(a->body).contains("error")) << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
  EXPECT_TRUE(open_connections_become(0));
  const auto lines = console();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1 POST /watch -> 405 (method not allowed)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1 GET /watch -> 431 (request headers over 8192 bytes)"), lines.end());
}

TEST_F(Server, StopsTakingABodyItRefusedAfterABoundedAmount) {
  serve();
  Raw client(port);
  ASSERT_TRUE(client.send("POST /watch HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
  const auto a = client.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 405);
  // The client goes on sending; the server discards a little, then closes.
  const std::string block(256 * 1024, 'z');
  bool sending = true;
  for (int i = 0; i < 400 && sending; ++i) sending = client.send(block);
  EXPECT_FALSE(sending) << "100 MB taken without a close";
}

TEST_F(Server, ClosesConnectionsPastTheirDeadlines) {
  http::Limits limits;
  limits.header_deadline = 200ms;
  limits.idle_deadline = 300ms;
  limits.write_deadline = 300ms;
  serve(limits);
  Raw silent(port);                // sends nothing at all
  Raw trickling(port);             // never finishes its request head
  Raw kept(port);                  // one answer, then idle
  ASSERT_TRUE(trickling.send("GET /watch HTTP/1.1\r\n"));
  ASSERT_TRUE(kept.send(get("/status")));
  ASSERT_TRUE(kept.answer());
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(trickling.closed_by_server());
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_TRUE(open_connections_become(0));
}

TEST_F(Server, ClosesAClientThatStopsReadingItsAnswers) {
  for (int i = 0; i < 3000; ++i) store->update_channel("Pad" + std::to_string(i), i, std::nullopt);
  http::Limits limits;
  limits.write_deadline = 300ms;
  serve(limits);
  Raw greedy(port);
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += get("/channels");  // some 50 MB of answers
  ASSERT_TRUE(greedy.send(burst));
  ASSERT_TRUE(open_connections_become(1));
  EXPECT_TRUE(open_connections_become(0));
}

TEST_F(Server, ServesANewClientWhileSlowClientsTrickleHeaders) {
  http::Limits limits;
  limits.io_threads = 1;  // even one thread is enough for all of them
  serve(limits);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(slow.back()->send("GET /watch HTTP/1.1\r\nX-Slow: 1\r\n"));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& s : slow) s->send("X-More: 1\r\n");
    Raw fresh(port);
    ASSERT_TRUE(fresh.send(get("/watch")));
    const auto a = fresh.answer(false, 2000ms);  // well inside the slow clients' 5 s head deadline
    ASSERT_TRUE(a) << "round " << round;
    EXPECT_EQ(a->status, 200);
  }
}

TEST_F(Server, ServesANewClientWhileHundredsOfConnectionsIdle) {
  // Both ends of 501 connections live in this process, some 1,020 descriptors
  // in all: they fit Debian's default 1024, and this leaves room for any a
  // test runner passes down where the hard limit allows.
  raise_open_file_limit(1100);
  http::Limits limits;
  limits.io_threads = 1;
  serve(limits);
  // 500 kept-alive connections from eight client addresses, 63 each (Linux
  // and Windows route all of 127/8 to the loopback).
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Raw>(port, "127.0.0." + std::to_string(2 + i % 8)));
    ASSERT_TRUE(idle.back()->send(get("/status")));
  }
  for (auto& c : idle) ASSERT_TRUE(c->answer());
  ASSERT_TRUE(open_connections_become(500));
  Raw fresh(port);
  ASSERT_TRUE(fresh.send(get("/watch")));
  const auto a = fresh.answer(false, 2000ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(service->open_connections(), 501u);
}

TEST_F(Server, ClosesTheOldestIdleConnectionWhenALimitIsReached) {
  http::Limits limits;
  limits.max_connections = 4;
  limits.max_connections_per_address = 2;
  serve(limits);
  // Served, and back in the idle list: the client may read its answer before
  // the server has moved the connection there. Each client is served as soon
  // as it connects, so every other open connection is idle meanwhile.
  const auto served = [this](Raw& c) {
    if (!c.send(get("/status"))) return false;
    const auto a = c.answer(false, 2000ms);
    return a && a->status == 200 && idle_connections_become(service->open_connections());
  };
  // Per address: the third connection from 127.0.0.2 closes the oldest idle one from there.
  Raw a1(port, "127.0.0.2");
  ASSERT_TRUE(served(a1));
  Raw a2(port, "127.0.0.2");
  ASSERT_TRUE(served(a2));
  Raw b1(port, "127.0.0.3");
  ASSERT_TRUE(served(b1));
  Raw a3(port, "127.0.0.2");
  EXPECT_TRUE(served(a3));
  // Kept alive, so its client retries: a plain close, no 503.
  EXPECT_TRUE(a1.closed_without_a_word(2000ms));
  EXPECT_TRUE(served(a2));
  EXPECT_TRUE(served(b1));
  // In all: four are open (a2, a3, b1, b2); a fifth closes the oldest idle, whichever address.
  Raw b2(port, "127.0.0.3");
  ASSERT_TRUE(served(b2));
  ASSERT_TRUE(served(b1));  // b1 is now fresher than a3
  ASSERT_TRUE(served(a2));
  Raw c1(port, "127.0.0.4");
  EXPECT_TRUE(served(c1));
  EXPECT_TRUE(a3.closed_without_a_word(2000ms));
  EXPECT_TRUE(served(b1));
  // With every connection busy in a request, a new one is answered 503 instead.
  for (Raw* c : {&a2, &b1, &b2, &c1}) ASSERT_TRUE(c->send("GET /watch HTTP/1.1\r\n"));
  ASSERT_TRUE(idle_connections_become(0));
  EXPECT_TRUE(answered_503("127.0.0.5"));
  for (Raw* c : {&a2, &b1, &b2, &c1}) {
    ASSERT_TRUE(c->send("\r\n"));
    const auto a = c->answer(false, 2000ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(console_lines_with("connection limit").size(), 1u) << "reported once";
}

// Clients that send "Connection: close" leave answered connections behind
// until their close arrives; those must not crowd out new clients.
TEST_F(Server, AnsweredConnectionsThatAreOnlyClosingHoldNoPlace) {
  http::Limits limits;
  limits.max_connections_per_address = 8;
  limits.linger_deadline = 60s;  // they stay for the whole test unless something closes them
  serve(limits);
  // Four times the per-address limit, answered and never closed by the client.
  std::vector<std::unique_ptr<Raw>> answered;
  for (int i = 0; i < 32; ++i) {
    answered.push_back(answered_and_closing());
    ASSERT_TRUE(answered.back()) << i;
  }
  ASSERT_TRUE(closing_connections_become(32));
  EXPECT_TRUE(open_connections_become(0));
  // 32 clients in parallel from 8 addresses, 4 on each, every request on a
  // connection of its own that the client closes once it has read the answer.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Raw c(port, "127.0.0." + std::to_string(2 + t % 8));
        if (!c.send(get("/watch", "Connection: close\r\n"))) continue;
        const auto a = c.answer();
        if (a && a->status == 200) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 32 * 10);
  EXPECT_EQ(console_lines_with("limit"), std::vector<std::string>{});
  // The parallel clients' connections go as their closes arrive; the 32 were left alone.
  EXPECT_TRUE(closing_connections_become(32)) << service->closing_connections();
}

// Answered connections waiting for their client's close, and refused ones
// whose 503 goes out, share one bound: past it the oldest closes at once.
TEST_F(Server, ClosesTheOldestClosingConnectionPastTheirBound) {
  struct Case {
    const char* name;
    bool refused;  // 503s past a per-address limit of 1, else answers to "Connection: close"
  };
  for (const Case& c : {Case{"answered with Connection: close", false}, Case{"refused with a 503", true}}) {
    SCOPED_TRACE(c.name);
    http::Limits limits;
    limits.max_closing_connections = 4;
    limits.linger_deadline = 60s;
    limits.header_deadline = 60s;
    if (c.refused) limits.max_connections_per_address = 1;
    serve(limits);
    std::optional<Raw> holder;  // the one place, awaiting its first request
    if (c.refused) {
      holder.emplace(port);
      ASSERT_TRUE(open_connections_become(1));
    }
    std::vector<std::unique_ptr<Raw>> closing;
    for (std::size_t i = 0; i < 6; ++i) {
      closing.push_back(c.refused ? answered_503() : answered_and_closing());
      ASSERT_TRUE(closing.back()) << i;
      ASSERT_TRUE(closing_connections_become(std::min<std::size_t>(i + 1, 4))) << i;
    }
    // A lingering connection takes what its client still sends; a closed one resets it.
    EXPECT_TRUE(closing[0]->reset_by_server(2000ms));
    EXPECT_TRUE(closing[1]->reset_by_server(2000ms));
    for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE(closing[i]->reset_by_server(200ms)) << i;
    EXPECT_EQ(service->closing_connections(), 4u);
    EXPECT_EQ(service->open_connections(), c.refused ? 1u : 0u) << "a refusal holds no place";
    EXPECT_EQ(console_lines_with("limit of 4 closing connections reached").size(), 1u) << "reported once";
    if (holder) {
      ASSERT_TRUE(holder->send(get("/status")));
      const auto a = holder->answer(false, 2000ms);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
    }
  }
}

// A connection whose request may be on its way is never closed for a newer
// one: with every place taken by such connections, the newest is answered 503.
TEST_F(Server, RefusesANewConnectionRatherThanCloseOneAwaitingItsFirstRequest) {
  http::Limits limits;
  limits.max_connections_per_address = 8;
  limits.header_deadline = 60s;
  serve(limits);
  std::vector<std::unique_ptr<Raw>> fresh;
  for (int i = 0; i < 8; ++i) fresh.push_back(std::make_unique<Raw>(port, "127.0.0.2"));
  ASSERT_TRUE(open_connections_become(8));
  const auto newest = answered_503("127.0.0.2");
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->closed_by_server(2000ms));
  for (auto& c : fresh) {
    ASSERT_TRUE(c->send(get("/status")));
    const auto a = c->answer(false, 2000ms);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_EQ(
      console_lines_with("connection limit of 8 per client address reached: new connections are answered 503").size(),
      1u);
}

// Clients arriving all at once (a browser tab reloading, phones behind one
// Wi-Fi address) past a connection limit are each told so with a 503 they
// can retry on, never a bare close, which looks like a network fault.
TEST_F(Server, AnswersEachConnectionPastALimitWith503) {
  struct Case {
    const char* name;
    std::size_t per_address, in_all;
    int addresses;  // the clients come from 127.0.0.2 on
    const char* error;
    const char* report;
  };
  const Case cases[] = {
      {"per address", 8, 512, 1, "Too many connections from this address; retry in 1 s",
       "connection limit of 8 per client address reached: new connections are answered 503 while none is idle "
       "between requests (reported once)"},
      {"in all", 64, 8, 5, "Too many connections; retry in 1 s",
       "connection limit of 8 reached: new connections are answered 503 while none is idle between requests "
       "(reported once)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Limits limits;
    limits.max_connections_per_address = c.per_address;
    limits.max_connections = c.in_all;
    limits.header_deadline = 60s;  // the first eight wait for their request while the rest connect
    limits.linger_deadline = 60s;  // the refused ones stay until their clients close
    serve(limits);
    const auto from = [&](int i) { return "127.0.0." + std::to_string(2 + i % c.addresses); };
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Raw>(port, from(i)));
    // All taken in before a request frees a place: eight wait for theirs, the rest are refused.
    ASSERT_TRUE(closing_connections_become(192));
    for (auto& client : clients) ASSERT_TRUE(client->send(get("/watch")));
    std::vector<std::unique_ptr<Raw>> served;
    std::size_t unavailable = 0;
    for (auto& client : clients) {
      auto a = client->answer();
      ASSERT_TRUE(a) << "a bare close";
      if (a->status == 200) {
        served.push_back(std::move(client));
        continue;
      }
      ASSERT_EQ(a->status, 503);
      ++unavailable;
      EXPECT_EQ(a->headers["retry-after"], "1");
      EXPECT_EQ(a->headers["connection"], "close");
      EXPECT_EQ(a->headers["content-type"], "application/json");
      EXPECT_EQ(nlohmann::json::parse(a->body, nullptr, false), nlohmann::json({{"error", c.error}})) << a->body;
      EXPECT_TRUE(client->closed_by_server());
    }
    EXPECT_EQ(served.size(), 8u);
    EXPECT_EQ(unavailable, 192u);
    EXPECT_EQ(console_lines_with(c.report).size(), 1u);
    EXPECT_EQ(console_lines_with("limit").size(), 1u) << "one report for all the 503s";
    // The refused ones, still open at their clients, hold no place: once the
    // served ones leave, as many new clients are served again.
    served.clear();
    ASSERT_TRUE(open_connections_become(0));
    EXPECT_EQ(service->closing_connections(), 192u);
    for (int i = 0; i < 8; ++i) {
      Raw fresh(port, from(i));
      ASSERT_TRUE(fresh.send(get("/status", "Connection: close\r\n")));
      const auto a = fresh.answer(false, 2000ms);
      ASSERT_TRUE(a) << i;
      EXPECT_EQ(a->status, 200) << i;
    }
  }
}

// What a client that accepts compression receives decodes to what one that
// does not receives, whichever way the server builds it: the records
// compressed once behind a per-request head (/watch), a whole shared body
// (/channels), or an answer compressed for its request (/watch/custom).
TEST_F(Server, CompressesWhenAskedAndTheAnswersDecodeToTheSameJson) {
  for (int i = 0; i < 300; ++i) store->update_channel("Channel" + std::to_string(i), i * 1.25, std::nullopt);
  serve();
  std::string many = "/watch/custom?channels=CH1";
  for (int i = 0; i < 300; i += 2) many += ",Channel" + std::to_string(i);
  struct Case {
    const char* accept;
    const char* coding;  // expected Content-Encoding, "" for none
  };
  const Case cases[] = {{"gzip, deflate, br", "gzip"}, {"deflate", "deflate"}, {"gzip;q=0, deflate;q=0.5", "deflate"},
                        {"identity", ""},              {"br", ""},             {"", ""}};
  const auto without_timestamp = [](const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text);
    j.erase("timestamp");  // the clock moves between the answers
    j.erase("seconds_since_update");
    return j;
  };
  Raw plain(port);
  for (const std::string& target : {std::string("/watch"), std::string("/channels"), many, std::string("/status")}) {
    ASSERT_TRUE(plain.send(get(target)));
    const auto reference = plain.answer();
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->headers.at("vary"), "Accept-Encoding");
    for (const Case& c : cases) {
      SCOPED_TRACE(target.substr(0, 20) + " with Accept-Encoding: " + c.accept);
      Raw client(port);
      const std::string accept = *c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : "";
      // Twice: the second is served from what the first made.
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send(get(target, accept)));
        const auto a = client.answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->headers.at("vary"), "Accept-Encoding");
        const bool small = target == "/status";
        const std::string expected = small ? "" : c.coding;
        const auto encoding = a->headers.find("content-encoding");
        EXPECT_EQ(encoding == a->headers.end() ? "" : encoding->second, expected);
        std::string body = a->body;
        if (!expected.empty()) {
          const auto decoded = test::decode_content(expected, a->body);
          ASSERT_TRUE(decoded) << "not a valid " << expected << " stream";
          EXPECT_LT(a->body.size() * 4, decoded->size());
          body = *decoded;
        }
        EXPECT_EQ(without_timestamp(body), without_timestamp(reference->body));
      }
    }
  }
  // A HEAD says the length of what a GET with the same request would carry.
  Raw client(port);
  ASSERT_TRUE(client.send(get("/channels", "Accept-Encoding: gzip\r\n")));
  const auto full = client.answer();
  ASSERT_TRUE(full);
  ASSERT_TRUE(client.send("HEAD /channels HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n"));
  const auto head = client.answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.at("content-length"), std::to_string(full->body.size()));
  EXPECT_EQ(head->headers.at("content-encoding"), "gzip");
}

}  // namespace
}  // namespace kv3
