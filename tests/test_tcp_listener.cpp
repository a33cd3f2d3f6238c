/*
 * Checks how the feed's byte stream becomes lines, stored values, console reports and a link
 * state, first with LineFramer alone and then with a real TCPListener on loopback. In the Link
 * tests a FakeExpedition plays the server, and the listener's own thread hands its reports to
 * test::Reports, where the test waits for them. Waiting for a report is how a test knows that the
 * listener has got that far, so store and state are mostly read after one. The positions those
 * waits return let later waits skip older reports with the same text. Several tests measure real
 * pauses and time-outs, so they take seconds.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/feed/line_framer.hpp"
#include "kv3_bridge/feed/tcp_listener.hpp"
#include "net_support.hpp"
#include "test_support.hpp"

namespace kv3 {

static std::string describe(const LinkState& s) {
  // Indexed by the numeric value of the phase, so the names must stay in the order of LinkPhase.
  static constexpr const char* kNames[] = {"connecting", "connected", "unreachable", "stopped"};
  std::string text = kNames[static_cast<int>(s.phase)];
  if (!s.reason.empty()) text += ": " + s.reason;
  if (s.since) text += " since " + std::to_string(*s.since);
  return text;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stand in LinkState's own
// namespace; inside the unnamed one below it would be missed and failures would print raw bytes.
static void PrintTo(const LinkState& s, std::ostream* os) { *os << describe(s); }

namespace {

using namespace std::chrono_literals;
using Report = std::pair<std::string, std::string>;

// Reads the link's state until done holds for it or the time is up; every
// change on the way is kept, so a test can tell which phases the link passed.
class PhaseWatch {
 public:
  // Holds a reference, so the listener must outlive the watch.
  explicit PhaseWatch(const TCPListener& link) : _link(link) {}
  std::optional<LinkState> until(const std::function<bool(const LinkState&)>& done,
                                 std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The state is polled about once a millisecond, so a phase shorter than that can slip by
      // unseen. The condition is tested before the deadline, which gives even a zero time-out one
      // reading.
      const LinkState s = _link.link_state();
      if (_seen.empty() || !(_seen.back() == s)) _seen.push_back(s);
      if (done(s)) return s;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::optional<LinkState> until_not(LinkPhase phase, std::chrono::milliseconds timeout = 5000ms) {
    return until([phase](const LinkState& s) { return s.phase != phase; }, timeout);
  }
  // The states seen from `from` on.
  std::vector<LinkState> seen(std::size_t from = 0) const {
    // A start past the end is clipped to it and gives an empty list.
    return {_seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, _seen.size())), _seen.end()};
  }
  std::size_t count() const { return _seen.size(); }

 private:
  const TCPListener& _link;
  std::vector<LinkState> _seen;
};

TEST(LineFramer, CutsTrimsAndSkipsBlankLines) {
  struct Case {
    std::vector<std::string> blocks;
    std::vector<std::string> lines;
    std::string pending;
  };
  // Each case lists the received blocks, the lines expected out and the text still waiting for its
  // line end. The literal is split after \xFF because the 1 that follows would otherwise be read
  // as part of the hex escape.
  const Case cases[] = {
      {{"#0,1,6.5\n"}, {"#0,1,6.5"}, ""},
      {{"#0,1,", "6.5\n"}, {"#0,1,6.5"}, ""},                          // split across blocks
      {{"#0,1,6.5\r\n#0,2,7\r\n#0,3"}, {"#0,1,6.5", "#0,2,7"}, "#0,3"},  // several per block, CR LF, tail kept
      {{"\n  \n\r\n\t#0,1,2  \n"}, {"#0,1,2"}, ""},                     // blank and space-only lines skipped
      {{"#0,A,J\xFF" "1\n"}, {"#0,A,J1"}, ""},                         // invalid bytes dropped
      {{"#0,A,\xC2", "\xB0\n"}, {"#0,A,"}, ""},                        // a character split between blocks is lost
  };
  for (const Case& c : cases) {
    LineFramer framer;
    std::vector<std::string> got;
    std::string line;
    for (const auto& b : c.blocks) {
      // append returns true when it reports an overlong line, which none of these blocks may
      // cause. Lines are drained after each block, as they would be between receives.
      EXPECT_FALSE(framer.append(b));
      while (framer.next_line(line)) got.push_back(line);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(framer.pending(), c.pending);
  }
}

TEST(LineFramer, DiscardsAnOverlongLineWholeAndRecovers) {
  LineFramer framer;
  const std::string chunk(4096, '7');
  std::string line;
  // One complete line, then the start of the long one: the overflow must not take the finished
  // line with it.
  EXPECT_FALSE(framer.append("#0,1,2\n#0,5,"));
  int overflow_reports = 0;
  for (std::size_t sent = 0; sent < 3 * LineFramer::kMaxLineBytes; sent += chunk.size())
    overflow_reports += framer.append(chunk) ? 1 : 0;
  // The long line grows to about three times the limit, but the overflow is signalled at one
  // append and not again while the rest is being discarded.
  EXPECT_EQ(overflow_reports, 1);
  EXPECT_TRUE(framer.next_line(line));
  EXPECT_EQ(line, "#0,1,2");
  EXPECT_FALSE(framer.next_line(line));
  // What is kept stays bounded however much of the line arrives.
  EXPECT_LE(framer.pending().size(), LineFramer::kMaxLineBytes);
  EXPECT_FALSE(framer.append("777,8\n#0,3,4\n"));  // the rest of the long line goes too
  EXPECT_TRUE(framer.next_line(line));
  EXPECT_EQ(line, "#0,3,4");
}

// The real listener against a stand-in Expedition on loopback.
class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalogue must be on disk before reload_channels reads it. Channel 172 is listed as
    // User0 so that a name reply has something to rename.
    files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="172" name="User0"/></channels>)x");
    catalogue->reload_channels();
  }
  void TearDown() override {
    // Also runs for tests that never start this listener, so stop and wait_until_stopped have to
    // work on an idle one.
    listener.stop();
    EXPECT_TRUE(listener.wait_until_stopped(2.0));
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::vector<std::string> lines_from_host() {
    std::vector<std::string> out;
    // Received lines are reported with the host as their source, while the listener's own messages
    // use INFO or ERROR.
    for (const auto& [source, text] : reports.all())
      if (source == "127.0.0.1") out.push_back(text);
    return out;
  }

  // The order of the members matters: PROGRAMDATA is redirected before the catalogue is made, and
  // the listener, declared last, is destroyed before the reports and the store it uses.
  test::IsolatedFiles files;
  test::FakeExpedition server;
  test::Reports reports;
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  std::shared_ptr<ExpeditionDataStore> store = std::make_shared<ExpeditionDataStore>(catalogue);
  TCPListener listener{store, reports.callback()};
};

TEST_F(Link, FramesTheStreamAndReportsEveryLine) {
  ASSERT_TRUE(listener.start("127.0.0.1", server.port()));
  // A second start while the link is running is refused.
  EXPECT_FALSE(listener.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(reports.wait_for("INFO", "Connected to " + endpoint()));
  server.send("#0,1,6.");
  std::this_thread::sleep_for(50ms);  // make it two receives
  // The first bytes finish "#0,1,6." to make one sentence, the blank lines leave no report, and
  // "#0,1," stays pending until the "7" sent further down completes it.
  server.send("5*11\r\n\r\n   \n  X,1,2  \n#0,1,");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "X,1,2"));
  EXPECT_EQ(lines_from_host(), (std::vector<std::string>{"#0,1,6.5*11", "X,1,2"}));
  EXPECT_EQ(store->get_channel("BSP")->value, 6.5);
  server.send("7\n");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,1,7"));
  EXPECT_EQ(reports.all().front(), (Report{"INFO", "Connected to " + endpoint()}));
}

// Joined to the next connection's first text, the unfinished end of a lost
// connection would shift every pair of that sentence. The store's clock
// stands still here, so only the link's end can make it not connected.
TEST_F(Link, DropsTheUnfinishedSentenceOfALostConnection) {
  const auto frozen = std::make_shared<ExpeditionDataStore>(catalogue, [] { return 1000.0; });
  TCPListener link{frozen, reports.callback()};
  ASSERT_TRUE(link.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  // "#0,41" has no line end when the connection goes; these are the 5 bytes the drop report
  // counts.
  server.send("#0,1,6.5\n#0,41");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,1,6.5"));
  EXPECT_TRUE(frozen->get_status().connected);
  server.close_client();
  const auto closed = reports.wait_for("INFO", "Connection closed by server");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(frozen->get_status().connected) << "the link is known to be down";
  ASSERT_TRUE(reports.wait_for("INFO", "Reconnecting in 3 seconds...", 1000ms, *closed));
  EXPECT_EQ(reports.all().at(*closed + 1),
            (Report{"INFO", "Dropped 5 bytes of an unfinished sentence from the lost connection"}));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.accept(6000ms));
  // The 3 second pause began before the clock was read here, so the bound is set a little lower.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2500ms);
  // The search starts at the close report; from the beginning it would match the first
  // connection's message.
  ASSERT_TRUE(reports.wait_for("INFO", "Connected to " + endpoint(), 1000ms, *closed));
  EXPECT_FALSE(frozen->get_status().connected) << "connected again only with a value";
  // Joined to the old "#0,41", the fields would pair as 41#0 with 50 and 1 with 1, so BSP would
  // get 1. Read alone they give channel 50 the value 1 and BSP 8.0.
  server.send("#0,50,1,1,8.0*00\n");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,50,1,1,8.0*00"));
  EXPECT_TRUE(frozen->get_status().connected);
  std::vector<std::pair<std::string, double>> records;
  for (const ChannelData& r : frozen->get_all_channels()) records.emplace_back(r.name, r.value);
  // Channel 50 is not in this fixture's catalogue, so its record goes by the number.
  EXPECT_EQ(records, (std::vector<std::pair<std::string, double>>{{"BSP", 8.0}, {"50", 1.0}}));
  std::size_t drop_lines = 0;
  for (const auto& [source, text] : reports.all()) drop_lines += text.starts_with("Dropped ") ? 1 : 0;
  EXPECT_EQ(drop_lines, 1u);
  link.stop();
  EXPECT_TRUE(link.wait_until_stopped(2.0));
}

TEST_F(Link, ReportsRefusalAndRetriesEveryThreeSeconds) {
  server.close_listener();
  const std::uint16_t port = server.port();
  ASSERT_TRUE(listener.start("127.0.0.1", port));
  const std::string refused = "Connection refused to 127.0.0.1:" + std::to_string(port);
  const auto first = reports.wait_for("ERROR", refused);
  ASSERT_TRUE(first);
  EXPECT_TRUE(reports.wait_for("INFO", "Reconnecting in 3 seconds...", 1000ms, *first));
  // The first wait must run out and the second succeed, which puts the next attempt between about
  // 2.5 and 4 seconds after the pause was announced.
  EXPECT_FALSE(reports.wait_for("ERROR", refused, 2500ms, *first + 1));
  EXPECT_TRUE(reports.wait_for("ERROR", refused, 1500ms, *first + 1));
}

// The store's clock is the test's, so the connection times are exact.
TEST_F(Link, PhaseFollowsTheConnectionThroughALossAndStop) {
  // Atomic because the link's thread reads the clock while the test sets it; shared because the
  // store keeps the function that uses it.
  const auto clock = std::make_shared<std::atomic<double>>(100.0);
  const auto timed = std::make_shared<ExpeditionDataStore>(catalogue, [clock] { return clock->load(); });
  TCPListener link{timed, reports.callback()};
  PhaseWatch watch(link);
  ASSERT_TRUE(link.start("127.0.0.1", server.port()));
  // An absent result compares unequal to any state, so a time-out fails here as well.
  EXPECT_EQ(watch.until_not(LinkPhase::connecting), (LinkState{LinkPhase::connected, "", 100.0}));
  ASSERT_TRUE(server.accept());

  clock->store(150.0);
  server.close_client();
  // The state names Expedition where the console report says "server"; the two texts are separate.
  // The connection time is gone as soon as the link is lost.
  EXPECT_EQ(watch.until_not(LinkPhase::connected),
            (LinkState{LinkPhase::unreachable, "Connection closed by Expedition", std::nullopt}));
  // Position of the unreachable state just seen, from which the later changes are counted.
  const std::size_t lost = watch.count() - 1;
  clock->store(160.0);
  // The system completes the connection from the listen queue, so the link can be connected before
  // the test accepts it.
  EXPECT_EQ(watch.until_not(LinkPhase::unreachable, 6000ms), (LinkState{LinkPhase::connected, "", 160.0}));
  EXPECT_EQ(watch.seen(lost).size(), 2u) << "unreachable through the pause, then connected";
  ASSERT_TRUE(server.accept());

  link.stop();
  // stop sets the phase itself, before the link's thread has ended; the second check makes sure
  // the thread does not overwrite it on its way out.
  EXPECT_EQ(link.link_state(), (LinkState{LinkPhase::stopped, "", std::nullopt}));
  EXPECT_TRUE(link.wait_until_stopped(2.0));
  EXPECT_EQ(link.link_state().phase, LinkPhase::stopped) << "the ending loop leaves it stopped";
}

// Each report carries the phase the link was in as it made it: a retry that
// showed "connecting" for the length of an attempt would be seen at the
// attempt's own report, however short the attempt.
TEST_F(Link, StaysUnreachableThroughThePauseAndTheNextAttempts) {
  const test::RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  test::Reports sampled;
  // The callback needs the listener it is being passed to, so it gets a pointer filled in
  // afterwards, before start. It is weak because a listener owning a callback that owned the
  // listener would never be freed.
  const auto self = std::make_shared<std::weak_ptr<TCPListener>>();
  const auto link = std::make_shared<TCPListener>(
      store, [self, report = sampled.callback()](std::string_view source, std::string_view text) {
        const auto l = self->lock();
        report(source, std::string(text) + " [" + (l ? describe(l->link_state()) : "gone") + "]");
      });
  *self = link;
  ASSERT_TRUE(link->start("127.0.0.1", port));
  const std::string refused = "Connection refused to 127.0.0.1:" + std::to_string(port);
  const std::string down = " [unreachable: Connection refused]";
  // Two attempts and a pause take 3 s; the deadline is for a machine busy with other work.
  const auto second_pause = sampled.wait_for("INFO", "Reconnecting in 3 seconds..." + down, 15000ms, 2);
  // Counting from 0, reports 0 and 1 are the first refusal and its pause, 2 and 3 the second. The
  // search from position 2 therefore finds the second pause.
  ASSERT_TRUE(second_pause);
  const auto all = sampled.all();
  EXPECT_TRUE(all[0].second.starts_with(refused + " [")) << all[0].second;  // the first outcome, as it is found
  EXPECT_EQ(std::vector<Report>(all.begin() + 1, all.begin() + 4),
            (std::vector<Report>{{"INFO", "Reconnecting in 3 seconds..." + down},
                                 {"ERROR", refused + down},
                                 {"INFO", "Reconnecting in 3 seconds..." + down}}));
  EXPECT_EQ(link->link_state(), (LinkState{LinkPhase::unreachable, "Connection refused", std::nullopt}));
  link->stop();
  EXPECT_EQ(link->link_state().phase, LinkPhase::stopped);
  EXPECT_TRUE(link->wait_until_stopped(2.0));
}

TEST_F(Link, ReportsAFailedLookupInThePlatformsWords) {
  // The .invalid domain is reserved and never resolves. The error's wording comes from the
  // platform, so the test asks only that it is not empty and is the same in the report and the
  // state.
  ASSERT_TRUE(listener.start("no-such-host.invalid", 5010));
  const auto error = reports.wait_for_source("ERROR", 10000ms);
  ASSERT_TRUE(error);
  const std::string text = reports.all()[*error].second;
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(reports.wait_for("INFO", "Reconnecting in 3 seconds...", 1000ms, *error));
  EXPECT_EQ(listener.link_state(), (LinkState{LinkPhase::unreachable, text, std::nullopt})) << "the console's words";
}

// A listening socket whose backlog is full and that never accepts: a
// loopback connect to it hangs.
class Unanswering {
 public:
  Unanswering() : acceptor(ctx) {
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    // The system may round a backlog of 0 up, which is why several fillers are used instead of
    // one.
    acceptor.listen(0);
    for (int i = 0; i < 4; ++i) {
      auto& s = fillers.emplace_back(ctx);
      s.open(boost::asio::ip::tcp::v4());
      // Without this the filler's own connect would hang once the queue is full.
      s.non_blocking(true);
      // A raw non-blocking connect: completes or stays pending, either way it fills the queue.
      const auto target = acceptor.local_endpoint();
      [[maybe_unused]] const int rc = ::connect(s.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

 private:
  // Declared first because the acceptor and the sockets use it and must be destroyed before it.
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<boost::asio::ip::tcp::socket> fillers;
};

TEST_F(Link, ReportsAConnectionTimeoutAfterFiveSeconds) {
  Unanswering host;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(listener.start("127.0.0.1", host.port()));
  // A default LinkState is the connecting phase with neither reason nor time.
  EXPECT_EQ(listener.link_state(), LinkState{}) << "connecting while the first attempt hangs";
  const auto timeout = reports.wait_for("ERROR", "Connection timeout to 127.0.0.1:" + std::to_string(host.port()),
                                        7000ms);
  ASSERT_TRUE(timeout);
  // Slightly under 5 seconds, since the attempt may have begun a moment before or after the clock
  // was read.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 4900ms);
  EXPECT_TRUE(reports.wait_for("INFO", "Reconnecting in 3 seconds...", 1000ms, *timeout));
  EXPECT_EQ(listener.link_state(), (LinkState{LinkPhase::unreachable, "Connection timed out", std::nullopt}));
}

TEST_F(Link, StopEndsAPendingConnectAtOnceAndSilently) {
  Unanswering host;
  ASSERT_TRUE(listener.start("127.0.0.1", host.port()));
  // Gives the link's thread time to get into the hanging connect, so that stop has something to
  // interrupt.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener.link_state().phase, LinkPhase::connecting);
  const auto before = std::chrono::steady_clock::now();
  listener.stop();
  EXPECT_EQ(listener.link_state().phase, LinkPhase::stopped);
  EXPECT_TRUE(listener.wait_until_stopped(1.0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
  // The interrupted attempt must not show up as a refusal or a time-out.
  EXPECT_EQ(reports.size(), 0u);
  EXPECT_EQ(listener.link_state().phase, LinkPhase::stopped);
}

TEST_F(Link, QuietConnectionStaysOpenAndStopEndsTheReceive) {
  ASSERT_TRUE(listener.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(reports.wait_for("INFO", "Connected to " + endpoint()));
  std::this_thread::sleep_for(5500ms);  // past one receive time-out
  // The connect message is still alone: a receive that times out is no loss and is not reported.
  EXPECT_EQ(reports.size(), 1u);
  server.send("#0,1,2\n");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,1,2"));
  const auto before = std::chrono::steady_clock::now();
  listener.stop();
  EXPECT_TRUE(listener.wait_until_stopped(1.0));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
  // The connection and the one line; ending the receive through stop adds no message.
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_FALSE(listener.send("#x\r\n"));
}

TEST_F(Link, AsksForUserChannelNamesAndAppliesTheReply) {
  EXPECT_FALSE(listener.send("early\r\n"));  // no connection yet: nothing reported
  ASSERT_TRUE(listener.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  server.send("#0,172,1.5\r\n#0,172,1.6\r\n");
  // The digits after the star are the XOR in hex of all characters before it, the "#" included.
  // Channel 172 gives 56, and 203 further down gives 53.
  EXPECT_EQ(server.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
  server.send("#S,CHANNELNAME,172,Forestay tension,FstayT*00\r\n");
  ASSERT_TRUE(reports.wait_for("INFO", "User channel 172 name: FstayT"));
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#S,CHANNELNAME,172,Forestay tension,FstayT*00"));
  // The existing record takes the short name of the reply and keeps its latest value, 1.6; nothing
  // remains under User0.
  EXPECT_EQ(store->get_channel("FstayT")->value, 1.6);
  EXPECT_EQ(store->get_channel("User0"), std::nullopt);
  EXPECT_EQ(server.read_line(300ms), std::nullopt);  // asked once only
  // From another thread the command is carried out on the link's own thread.
  EXPECT_TRUE(listener.send_command("#S,GETCHANNELNAME,203"));
  EXPECT_EQ(server.read_line(), "#S,GETCHANNELNAME,203*53\r\n");
}

TEST_F(Link, SurvivesGarbageFloodsAndResets) {
  ASSERT_TRUE(listener.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  std::string garbage;
  // 7919 is odd, so the products run through all 256 byte values. A line feed is swapped for x to
  // keep the garbage in one line.
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919) % 256 == '\n' ? 'x' : (i * 7919) % 256);
  server.send(garbage + "\n#0,1,3\n");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,1,3"));
  server.send(std::string(2 * LineFramer::kMaxLineBytes, '9'));
  ASSERT_TRUE(reports.wait_for_source("ERROR", 5000ms));
  // The leading line end closes the overlong line being discarded; without it the good sentence
  // would be thrown away as its tail.
  server.send("\n#0,1,4\n");
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,1,4"));
  EXPECT_EQ(store->get_channel("BSP")->value, 4.0);

  // Taken before the reset so that the waits below pass over the overflow error already reported.
  const std::size_t before_reset = reports.size();
  server.send("#0,1,");
  server.reset_client();
  if (test::running_under_wine()) {
    // Wine reports a reset right behind data as an orderly close or as a reset,
    // as the timing falls; either way the link must go on.
    EXPECT_TRUE(reports.wait_for("INFO", "Reconnecting in 3 seconds...", 5000ms, before_reset));
    return;
  }
  const auto reset = reports.wait_for_source("ERROR", 5000ms, before_reset);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reports.wait_for("INFO", "Reconnecting in 3 seconds...", 1000ms, *reset));
}

TEST_F(Link, ReportsAFeedPastItsBoundAsOneError) {
  ASSERT_TRUE(listener.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  std::string flood = "E";
  // One channel more than the table holds: 100000 to 110000 is 10001. Each adds nine characters,
  // so the line is about 90 KB and has to stay under LineFramer's limit, or it would be dropped
  // whole.
  for (std::size_t i = 0; i <= ExpeditionDataStore::kMaxRecords; ++i) flood += "," + std::to_string(100000 + i) + ",1";
  server.send(flood + "\nE,300000,1\n#0,1,2\n");
  // Channel 1 finds no room either, but its line is still reported, which shows that everything
  // sent before it has been handled.
  ASSERT_TRUE(reports.wait_for("127.0.0.1", "#0,1,2"));
  std::vector<std::string> errors;
  for (const auto& [source, text] : reports.all())
    if (source == "ERROR") errors.push_back(text);
  // Channels 100000 to 100511 fill the 512 histories, so 100512 is the first without one; 100000
  // to 109999 fill the 10000 records, so 110000 is the first skipped. The later channel 300000
  // adds no further error.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "History full (512 channels): channel 100512 and any further channel keep no trend "
                        "(reported once per Start)",
                        "Channel table full (10000 records): channel 110000 skipped (reported once per Start)"}));
  EXPECT_EQ(store->get_status().channel_count, ExpeditionDataStore::kMaxRecords);
}

// Tests that wait a minute by their nature; CMakeLists.txt labels them slow.
class SlowLink : public Link {};

// Silent, but its kernel answers every keep-alive probe: long past the time a
// vanished peer takes to be found, the connection stays and still carries data.
TEST_F(SlowLink, KeepsAPeerThatIsSilentForAMinute) {
  constexpr auto kSilence = 60s;
  // The time to find a dead peer: the idle time before the first probe plus the probes that go
  // unanswered.
  constexpr std::chrono::seconds kLossFoundAfter{
      TCPListener::kKeepAliveIdleSeconds + TCPListener::kKeepAliveProbes * TCPListener::kKeepAliveIntervalSeconds};
  static_assert(kSilence > 3 * kLossFoundAfter, "rounds of probes enough to end a connection three times over");
  ASSERT_TRUE(listener.start("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(reports.wait_for("INFO", "Connected to " + endpoint()));
  // The wait is also the minute of silence: it has to run its full length without a reconnect
  // message turning up.
  EXPECT_FALSE(reports.wait_for("INFO", std::string(TCPListener::kReconnecting), kSilence));
  EXPECT_EQ(reports.all(), (std::vector<Report>{{"INFO", "Connected to " + endpoint()}}));
  EXPECT_EQ(listener.link_state().phase, LinkPhase::connected);
  server.send("#0,1,2\n");
  EXPECT_TRUE(reports.wait_for("127.0.0.1", "#0,1,2"));
}

TEST(LinkLifetime, OwnerMayGoAwayRightAfterStop) {
  test::FakeExpedition server;
  const auto catalogue = std::make_shared<ChannelCatalogue>();  // never read: empty
  auto store = std::make_shared<ExpeditionDataStore>(catalogue);
  for (int i = 0; i < 20; ++i) {
    // The callback captures nothing, as the link's thread may still call it after the listener
    // object is gone.
    auto listener = std::make_unique<TCPListener>(store, [](std::string_view, std::string_view) {});
    listener->start("127.0.0.1", server.port());
    // Half the rounds stop at once and half a millisecond later, so the stop meets the thread at
    // different stages of connecting.
    if (i % 2 == 0) std::this_thread::sleep_for(1ms);
    listener->stop();
    listener.reset();  // the detached thread keeps what it uses
  }
  // Lets the detached threads finish while the server still exists, so that a use of freed memory
  // would show up within this test.
  std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace kv3
