/*
 * Feeds hand-timed requests to a WatchClients table and checks what it makes of them: the polling
 * interval of a watch, the console lines, the sweeps that report silence and forget clients, and
 * the snapshot. Time is a plain number of seconds passed to the calls, so ten minutes of silence
 * cost the tests nothing and no clock is read. Requests go in through record in time order for a
 * given client and route, and the queries that follow name their own moment. Small helpers build,
 * mix and replay request lists. The last tests cover route classes, snapshot rows and the wording
 * of intervals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kv3_bridge/http/watch_clients.hpp"

namespace kv3 {
namespace {

struct Request {
  std::string address;
  std::string path;
  double at;
  // Last, with a default, so that three-value initialisers such as {address, path, time} make a
  // GET; with_method overwrites it afterwards.
  std::string method = "GET";
};

// Polls every `every` seconds from `from`, `count` of them.
std::vector<Request> polls(const std::string& address, const std::string& path, double from, double every, int count) {
  std::vector<Request> out;
  // Multiplying rather than adding up keeps steps like 0.5 or 2.5 exact in binary, so the gaps can
  // be compared with EXPECT_EQ.
  for (int i = 0; i < count; ++i) out.push_back({address, path, from + every * i});
  return out;
}

std::vector<Request> with_method(const std::string& method, std::vector<Request> requests) {
  for (Request& r : requests) r.method = method;
  return requests;
}

std::vector<Request> joined(std::vector<std::vector<Request>> parts) {
  std::vector<Request> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  // The table works from gaps between successive requests, so the merged lists must run forward in
  // time. The stable sort leaves requests of the same moment in the order of their parts, which
  // keeps a case repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) { return a.at < b.at; });
  return out;
}

// The console lines the requests gave, in order.
std::vector<std::string> record_all(WatchClients& table, const std::vector<Request>& requests) {
  std::vector<std::string> lines;
  for (const Request& r : requests)
    if (auto line = table.record(r.address, r.method, r.path, r.at, 100, false, 7)) lines.push_back(*line);
  return lines;
}

// The pointer leads into the given snapshot. Called on a temporary, as several tests do, it holds
// only to the end of that full expression and must not be stored. Null means the address has no
// row for that route.
const WatchClients::Row* find_row(const WatchClients::Snapshot& snap, const std::string& address, RouteClass route) {
  for (const auto& row : snap.rows)
    if (row.address == address && row.route == route) return &row;
  return nullptr;
}

TEST(WatchClients, PollIntervalAndFrequencyFromRequestTimings) {
  struct Case {
    const char* what;
    std::vector<Request> requests;
    double now;
    // Empty when no watch has an interval yet, as after a single request.
    std::optional<double> frequency;
    std::vector<std::string> lines;
    std::optional<std::size_t> channels_sent = 7;  // what a watch answer last carried
  };
  // The expected interval is a median of recent gaps. In the late poll case the gaps are 2.5 four
  // times and 8.5 once, so it stays 2.5. In the ring case there are ten gaps of 2 s and then eight
  // of 1 s: over all eighteen the median would be 2, so 1 comes out only if old gaps drop off. The
  // line still says 2 s, as it is given once, at the second poll.
  const Case cases[] = {
      {"one watch at 2 Hz", polls("192.168.1.23", "/watch", 100, 0.5, 9), 104.2, 0.5,
       {"Watch 192.168.1.23 polling every 0.5 s"}},
      {"two watches: the fastest counts",
       joined({polls("10.0.0.2", "/watch", 100, 1, 6), polls("10.0.0.3", "/watch/custom", 100.25, 0.5, 12)}), 106,
       0.5, {"Watch 10.0.0.3 polling every 0.5 s", "Watch 10.0.0.2 polling every 1 s"}},
      {"one late poll does not move the median",
       {{"10.0.0.2", "/watch", 0}, {"10.0.0.2", "/watch", 2.5}, {"10.0.0.2", "/watch", 5},
        {"10.0.0.2", "/watch", 7.5}, {"10.0.0.2", "/watch", 10}, {"10.0.0.2", "/watch", 18.5}},
       19, 2.5, {"Watch 10.0.0.2 polling every 2.5 s"}},
      {"a browser polling fast is no watch",
       joined({polls("10.0.0.9", "/", 100, 0.2, 20), polls("10.0.0.9", "/status", 100, 0.1, 20),
               polls("10.0.0.2", "/watch", 100, 1, 4)}),
       103.9, 1, {"Watch 10.0.0.2 polling every 1 s"}},
      {"one request gives no interval", {{"10.0.0.2", "/watch", 50}}, 51, std::nullopt, {}},
      {"a HEAD between polls is no poll",
       joined({polls("10.0.0.2", "/watch", 100, 1, 4), with_method("HEAD", polls("10.0.0.2", "/watch", 100.03, 1, 4))}),
       103.5, 1, {"Watch 10.0.0.2 polling every 1 s"}},
      {"HEADs of /watch/custom alone make no watch",
       with_method("HEAD", polls("10.0.0.4", "/watch/custom", 100, 0.1, 20)), 102, std::nullopt, {}, std::nullopt},
      {"preflights beside the polls of a page",
       joined({polls("10.0.0.6", "/watch/custom", 100, 0.5, 6),
               with_method("OPTIONS", polls("10.0.0.6", "/watch/custom", 100.01, 0.5, 6))}),
       103, 0.5, {"Watch 10.0.0.6 polling every 0.5 s"}},
      {"the ring holds only the last gaps", joined({polls("10.0.0.2", "/watch", 0, 2, 10), polls("10.0.0.2", "/watch", 20, 1, 9)}),
       28.5, 1, {"Watch 10.0.0.2 polling every 2 s"}},
  };
  for (const Case& c : cases) {
    WatchClients table;
    EXPECT_EQ(record_all(table, c.requests), c.lines) << c.what;
    EXPECT_EQ(table.watch_frequency(c.now), c.frequency) << c.what;
    EXPECT_EQ(table.channels_sent(c.now), c.channels_sent) << c.what;
  }
}

TEST(WatchClients, ASilentWatchIsReportedOnceMeasuredAfreshOnItsReturnAndForgottenLater) {
  WatchClients table;
  const std::string ip = "192.168.1.23";
  EXPECT_EQ(table.record(ip, "GET", "/watch", 0, 900, true, 5), std::nullopt);
  EXPECT_EQ(table.record(ip, "GET", "/watch", 1, 900, true, 5), "Watch 192.168.1.23 polling every 1 s");
  EXPECT_EQ(table.record(ip, "GET", "/watch", 2, 900, true, 5), std::nullopt);  // never a line per request
  EXPECT_EQ(table.record("10.0.0.9", "GET", "/status", 2, 80, false, std::nullopt), std::nullopt);

  // The next sweep is due at the earliest pending event: the watch was last heard at 2, so its
  // silence falls at 2 + 10 = 12, well before the forgetting at 2 + 600 = 602.
  EXPECT_EQ(table.next_sweep(), 12.0);  // the watch's silence; the browser is only forgotten, at 602
  EXPECT_EQ(table.sweep(11.9), std::vector<std::string>{});
  EXPECT_EQ(table.watch_frequency(11.9), 1.0);
  EXPECT_EQ(table.channels_sent(11.9), 5u);
  EXPECT_FALSE(find_row(table.snapshot(11.9), ip, RouteClass::watch)->silent);

  // Ten seconds on, once: the browser's silence is nobody's concern.
  EXPECT_EQ(table.sweep(12), std::vector<std::string>{"Watch 192.168.1.23 silent for 10 s"});
  EXPECT_EQ(table.next_sweep(), 602.0);  // said once: only the forgetting is left
  EXPECT_EQ(table.sweep(13), std::vector<std::string>{});
  // Silence is judged by the moment asked about, and the limit is inclusive: at 12 the age is
  // exactly 10 s. The browser's row is marked too, though sweep gave no line for it.
  EXPECT_TRUE(find_row(table.snapshot(12), ip, RouteClass::watch)->silent);
  EXPECT_TRUE(find_row(table.snapshot(12), "10.0.0.9", RouteClass::status)->silent);
  EXPECT_EQ(table.watch_frequency(12), std::nullopt);
  EXPECT_EQ(table.channels_sent(12), std::nullopt);

  // Back after the silence: the gap is no poll interval.
  EXPECT_EQ(table.record(ip, "GET", "/watch", 40, 900, true, 5), std::nullopt);
  // The gap of 38 s is dropped, and so are the two gaps of 1 s from before. Had those stayed, the
  // next poll, 0.5 s later, would give a median of 1 and not 0.5.
  EXPECT_EQ(table.watch_frequency(40), std::nullopt);
  EXPECT_EQ(find_row(table.snapshot(40), ip, RouteClass::watch)->poll_interval, std::nullopt);
  EXPECT_EQ(table.record(ip, "GET", "/watch", 40.5, 900, true, 5), "Watch 192.168.1.23 polling every 0.5 s");
  EXPECT_EQ(table.watch_frequency(40.5), 0.5);
  EXPECT_EQ(table.next_sweep(), 50.5);
  EXPECT_EQ(table.sweep(50.5), std::vector<std::string>{"Watch 192.168.1.23 silent for 10 s"});  // a new silence

  // Ten minutes without a request and a client is gone.
  EXPECT_EQ(table.snapshot(601.9).total, 2u);
  EXPECT_EQ(table.snapshot(602).total, 1u);  // the browser, last heard at 2
  // The watch was last heard at 40.5, so 640.5 is its ten minutes to the second. Its silence was
  // already reported at 50.5, and forgetting it gives no line.
  EXPECT_EQ(table.sweep(640.5), std::vector<std::string>{});
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.next_sweep(), std::nullopt);
}

TEST(WatchClients, PastTheBoundTheClientSilentLongestIsForgottenWithOneReport) {
  WatchClients table;
  const auto address = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    // The first client, heard again just before the table fills: kept, though the first to come.
    if (i == 256) {
      EXPECT_EQ(table.record(address(0), "GET", "/watch", 255.5, 1, false, 1), std::nullopt);
    }
    if (auto line = table.record(address(i), "GET", "/watch", i, 1, false, 1)) lines.push_back(*line);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"Watch table full (256 clients): the client silent the longest is "
                                            "forgotten for each new one (reported once)"});
  EXPECT_EQ(table.size(), WatchClients::kMaxClients);
  const WatchClients::Snapshot snap = table.snapshot(300);
  EXPECT_EQ(snap.total, 256u);
  EXPECT_EQ(snap.rows.size(), 256u);
  EXPECT_EQ(snap.rows.front().address, address(299));
  // Rows run from the latest heard to the earliest. Client 45 was heard at 255, just before client
  // 0 at 255.5, so it closes the list; clients 0 and 45 to 299 make up the 256.
  EXPECT_EQ(snap.rows.back().address, address(45));  // 1..44 forgotten for the 44 newest
  EXPECT_EQ(find_row(snap, address(44), RouteClass::watch), nullptr);
  EXPECT_NE(find_row(snap, address(0), RouteClass::watch), nullptr);
  // A known client at the bound forgets nobody.
  table.record(address(100), "GET", "/watch", 301, 1, false, 1);
  EXPECT_EQ(table.size(), 256u);
  EXPECT_NE(find_row(table.snapshot(301), address(45), RouteClass::watch), nullptr);
  // The long gone (45..99, ten minutes on) make room; nobody heard lately is forgotten for the new one.
  table.record("10.9.9.9", "GET", "/watch", 700, 1, false, 1);
  // At 700 whoever was last heard at 100 or earlier is gone, which is 45 to 99, 55 clients. Client
  // 100 would have been the 56th, but its request at 301 kept it.
  EXPECT_EQ(table.size(), 256u - 55u + 1u);
}

TEST(WatchClients, RoutesAreClassedAndOnlyWatchRoutesMakeTheFrequency) {
  struct Case {
    const char* path;
    const char* name;
    bool watch;
  };
  // The watch paths match exactly, not by prefix: a trailing slash or an extra letter already
  // falls to (other).
  const Case cases[] = {
      {"/watch", "/watch", true},
      {"/watch/custom", "/watch/custom", true},
      {"/", "/", false},
      {"/status", "/status", false},
      {"/channels", "/channels", false},
      {"/channel/BSP", "/channel/<name>", false},
      {"/channel/Depth (m)", "/channel/<name>", false},
      {"/watch/", "(other)", false},
      {"/watchx", "(other)", false},
      {"/favicon.ico", "(other)", false},
  };
  WatchClients table;
  for (const Case& c : cases) {
    EXPECT_EQ(route_name(route_class(c.path)), c.name) << c.path;
    EXPECT_EQ(is_watch_route(route_class(c.path)), c.watch) << c.path;
    table.record("10.0.0.5", "GET", c.path, 0, 10, false, 3);
    table.record("10.0.0.5", "GET", c.path, 0.25, 10, false, 3);
  }
  EXPECT_EQ(table.watch_frequency(1), 0.25);
  // One entry per route class of the client: every /channel/<name> is one, and so is everything else.
  EXPECT_EQ(table.size(), 7u);

  WatchClients browser;
  for (const Request& r : polls("10.0.0.9", "/", 0, 0.5, 4)) browser.record(r.address, r.method, r.path, r.at, 350, false, {});
  const WatchClients::Snapshot snap = browser.snapshot(2);
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].route, RouteClass::root);
  // An interval is measured for a plain page too; it is the route class that keeps it out of
  // watch_frequency.
  EXPECT_EQ(snap.rows[0].poll_interval, 0.5);
  EXPECT_EQ(browser.watch_frequency(2), std::nullopt);
  EXPECT_EQ(browser.channels_sent(2), std::nullopt);
}

TEST(WatchClients, SnapshotListsTheMostRecentFirstWithTheirLastAnswers) {
  WatchClients table;
  for (int i = 0; i < 20; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    table.record(ip, "GET", "/watch", 100 + i, 5000, false, 1);
    table.record(ip, "GET", "/watch", 100.5 + i, 1200 + i, i % 2 == 0, 1);  // the last answer is what shows
  }
  // The limit of 16 cuts the rows but not the total, which still counts all 20 clients.
  const WatchClients::Snapshot snap = table.snapshot(120, 16);
  EXPECT_EQ(snap.total, 20u);
  ASSERT_EQ(snap.rows.size(), 16u);
  for (std::size_t r = 0; r < snap.rows.size(); ++r) {
    // Row 0 is client 19, last heard at 119.5, and row 15 is client 4, last heard at 104.5. At 120
    // their ages are 0.5 and 15.5, so the rows cross the 10 s limit between client 10 (9.5) and
    // client 9 (10.5).
    const int i = 19 - static_cast<int>(r);
    const WatchClients::Row& row = snap.rows[r];
    EXPECT_EQ(row.address, "10.0.0." + std::to_string(i));
    EXPECT_DOUBLE_EQ(row.age, 19.5 - i);
    EXPECT_EQ(row.silent, 19.5 - i >= 10);
    EXPECT_EQ(row.wire_bytes, static_cast<std::size_t>(1200 + i));
    EXPECT_EQ(row.compressed, i % 2 == 0);
    EXPECT_EQ(row.poll_interval, 0.5);
  }
}

TEST(WatchClients, IntervalTexts) {
  // One decimal, with a trailing .0 left out, so 0.96 and 1.04 both read 1 s. 0.25 lies exactly
  // halfway and goes to the even digit, 0.2; rounding halves up would give 0.3 and fail here.
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5 s"}, {1, "1 s"}, {2.5, "2.5 s"}, {10, "10 s"}, {0.96, "1 s"}, {1.04, "1 s"}, {0.25, "0.2 s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(interval_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace kv3
