/*
 * Checks the HTTP API's answers, log lines, client table and shared renderings. The Api fixture
 * feeds sentences straight into a store, serves the app on a loopback port and reads it with a
 * real client, so a check can cover the whole way from record to wire; where it matters which
 * rendering is shared, tests call route() directly. Time is a variable set by hand, so seconds,
 * staleness and polling intervals come out exact. The log and the client table are written while
 * requests are served, so they are read under their locks. The ApiRendering tests need no server
 * and build their own store and app.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "support/http_client.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using json = nlohmann::ordered_json;
using support::HttpClient;

// The API served on an ephemeral port, read with a real HTTP client.
class Api : public ::testing::Test {
 protected:
  // The app is built as a member, before any of this runs. The catalogue has to be written before
  // reload_channels(), and the page's files copied before a request asks for them. Port 0 has the
  // system choose a free port, which lets tests run side by side; service->port() tells the client
  // which one.
  void SetUp() override {
    files.write_user_catalogue(R"x(<channels>
      <ch id="1" name="BSP"/><ch id="4" name="TWA" colour="G"/><ch id="17" name="Depth (m)" colour="R"/>
    </channels>)x");
    catalogue->reload_channels();
    // The watch view and the icon, installed in this test's resources as with the program.
    std::filesystem::copy(std::filesystem::path(KV3_SOURCE_DIR) / "view", files.resources() / "view");
    std::filesystem::create_directories(files.resources() / "assets");
    std::filesystem::copy(std::filesystem::path(KV3_SOURCE_DIR) / "assets" / "icon-192.ico",
                          files.resources() / "assets" / "icon-192.ico");
    std::string error;
    service = app->serve("127.0.0.1", 0, error);
    ASSERT_TRUE(service) << error;
    client.emplace("127.0.0.1", service->port());  // sends targets as written, encoded already
  }
  void TearDown() override { service->stop(); }

  // One answer as the tests compare it. Status 0 means that no answer came.
  struct Got {
    int status = 0;
    std::string content_type;
    json body;
  };
  // A failed request is recorded as a test failure and gives an empty Got, so the caller's own
  // checks go on with status 0. Parsing without exceptions turns a body that is not JSON into a
  // discarded value instead of throwing out of the test.
  Got get(const std::string& target) {
    const auto res = client->get(target);
    EXPECT_TRUE(res) << target << ": " << res.error_text();
    if (!res) return {};
    return {res->status, res->header("Content-Type"), json::parse(res->body, nullptr, false)};
  }
  // Goes to the parser directly, without a socket, so the values are in the store when this
  // returns, stamped with the current `now`.
  void feed(std::string_view sentence) { parse_expedition_packet(sentence, *store, session); }
  // Gives a copy taken under the lock, because the logger below may append while the service
  // answers a request.
  std::vector<std::string> requests() {
    std::lock_guard lock(log_mutex);
    return logged;
  }

  // Members are built from top to bottom and destroyed in reverse. The isolated files come first,
  // so they are in force before the catalogue is made, and what the app's callbacks use (stats,
  // refreshes, log_mutex, logged) is declared before the app and outlives it.
  test::IsolatedFiles files;
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  ExpeditionSession session{catalogue};
  // The store's clock, set by hand: the table of clients measures with it.
  std::atomic<double> now{1000.0};
  std::shared_ptr<ExpeditionDataStore> store =
      std::make_shared<ExpeditionDataStore>(catalogue, [this] { return now.load(); });
  std::shared_ptr<RequestStats> stats = std::make_shared<RequestStats>();
  std::atomic<int> refreshes{0};
  std::mutex log_mutex;
  std::vector<std::string> logged;
  // The first callback only counts its calls; the second keeps the log lines in order for
  // requests().
  std::shared_ptr<ApiApp> app = create_api_app(store, ApiGui{stats, [this] { ++refreshes; }}, [this](std::string_view t) {
    std::lock_guard lock(log_mutex);
    logged.emplace_back(t);
  });
  std::shared_ptr<HttpService> service;
  std::optional<HttpClient> client;
};

// With no record, unknown values are null members rather than missing ones, and the channel lists
// are empty objects, so a client can read the same members before and after the first packet.
// ordered_json compares objects member by member in sequence, so these comparisons also fix the
// order of the members.
TEST_F(Api, EmptyStore) {
  EXPECT_EQ(get("/channels").body, json::object());
  const Got watch = get("/watch");
  EXPECT_EQ(watch.status, 200);
  EXPECT_EQ(watch.content_type, "application/json");
  EXPECT_EQ(watch.body["connected"], false);
  EXPECT_TRUE(watch.body["boat_id"].is_null());
  EXPECT_EQ(watch.body["channels"], json::object());
  EXPECT_TRUE(watch.body["timestamp"].is_number_float());
  EXPECT_EQ(get("/status").body, json::parse(R"j({"boat_id":null,"channel_count":0,"last_packet_time":null,
                                                 "seconds_since_update":null,"connected":false})j"));
  EXPECT_EQ(get("/").body, json::parse(R"j({"name":"Kestrova3 Bridge","version":"1.0.0","endpoints":{
      "/":"This information","/status":"Connection status","/channels":"All channel data",
      "/channel/<name>":"Specific channel data","/watch":"Optimized data for Apple Watch"}})j"));
}

TEST_F(Api, ServesRecordsInTheirJsonForms) {
  feed("#BOAT1,1,6.54,4,-41.6,17,3.25,A,J2");
  const Got watch = get("/watch");
  EXPECT_EQ(watch.body["connected"], true);
  EXPECT_EQ(watch.body["boat_id"], "BOAT1");
  EXPECT_EQ(watch.body["channels"], json::parse(R"j({
      "BSP":{"value":"6.5","color":"white","display_name":"BSP"},
      "TWA":{"value":"-42","color":"green","display_name":"TWA"},
      "Depth (m)":{"value":"3.25","color":"red","display_name":"Depth (m)"},
      "Sail":{"value":"J2","color":"white","display_name":"Sail"}})j"));

  // The single-channel route gives both forms: the number as it is in `value` and the text for the
  // screen in `display_value`. The space in the name arrives as %20 and is decoded before the name
  // is looked up.
  const Got one = get("/channel/Depth%20(m)");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body["name"], "Depth (m)");
  EXPECT_EQ(one.body["value"], 3.25);
  EXPECT_EQ(one.body["display_value"], "3.25");
  EXPECT_EQ(one.body["color"], "red");
  EXPECT_EQ(one.body["display_name"], "Depth (m)");
  EXPECT_TRUE(one.body["last_update"].is_number());
  EXPECT_EQ(get("/channels").body.size(), 4u);
  EXPECT_EQ(get("/status").body["channel_count"], 4);
}

// Each 404 has to tell its cause. Channel names are matched with their case, so bsp is not BSP. A
// path that fits no route gives the general "Not found": /status/ with its extra slash, and a%2Fb,
// whose decoded slash keeps it from being taken as one channel name.
TEST_F(Api, ErrorsAndNameMatching) {
  feed("#BOAT1,1,6.5,4,40");
  struct Case {
    std::string target;
    int status;
    json body;  // null: only the status is checked
  };
  const Case cases[] = {
      {"/channel/bsp", 404, json{{"error", "Channel 'bsp' not found"}}},
      {"/channel/No%20such", 404, json{{"error", "Channel 'No such' not found"}}},
      {"/channel/BSP", 200, nullptr},
      {"/watch/custom", 400, json{{"error", "No channels specified. Use ?channels=BSP,TWS,TWA"}}},
      {"/watch/custom?channels=", 400, json{{"error", "No channels specified. Use ?channels=BSP,TWS,TWA"}}},
      {"/nowhere", 404, json{{"error", "Not found"}}},
      {"/status/", 404, json{{"error", "Not found"}}},
      {"/channel/a%2Fb", 404, json{{"error", "Not found"}}},
  };
  for (const Case& c : cases) {
    const Got got = get(c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.content_type, "application/json") << c.target;
    if (!c.body.is_null()) {
      EXPECT_EQ(got.body, c.body) << c.target;
    }
  }
}

// A list that holds text but no known name is a good query with an empty answer, unlike a missing
// or empty list, which is a 400.
TEST_F(Api, CustomWatchPicksTheNamedChannels) {
  feed("#BOAT1,1,6.5,4,40,17,8");
  struct Case {
    std::string query;
    std::vector<std::string> members;
  };
  // Names are trimmed, kept once and answered in the order first asked for: TWA,BSP,TWA gives TWA,
  // BSP. Only the first `channels` field counts, so the BSP in a second one is left out, and +
  // stands for a space as %20 does.
  const Case cases[] = {
      {"channels=%20BSP%20,%20TWA", {"BSP", "TWA"}},
      {"channels=TWA,BSP,TWA", {"TWA", "BSP"}},
      {"channels=bsp,Nope", {}},
      {"channels=,,,", {}},
      {"channels=Depth%20(m)&channels=BSP", {"Depth (m)"}},
      {"channels=Depth+(m)", {"Depth (m)"}},
  };
  for (const Case& c : cases) {
    const Got got = get("/watch/custom?" + c.query);
    EXPECT_EQ(got.status, 200) << c.query;
    EXPECT_FALSE(got.body.contains("boat_id")) << c.query;
    EXPECT_EQ(got.body["connected"], true);
    // The names are compared as a vector because their order is part of the answer; ordered_json
    // keeps it through the parse.
    std::vector<std::string> members;
    for (const auto& [name, entry] : got.body["channels"].items()) members.push_back(name);
    EXPECT_EQ(members, c.members) << c.query;
  }
}

// JSON has no nan or infinity, so such a value goes out as null while its display text still says
// nan. Written as a bare nan it would make the whole body unreadable, and the other channels would
// be lost with it.
TEST_F(Api, TextsAndNumbersSurviveTheJsonForm) {
  feed("#BOAT1,1,nan,4,inf,17,-0.0");
  const Got one = get("/channel/BSP");
  EXPECT_TRUE(one.body["value"].is_null());
  EXPECT_EQ(one.body["display_value"], "nan");
  EXPECT_TRUE(get("/channel/TWA").body["value"].is_null());
  EXPECT_EQ(get("/channel/Depth%20(m)").body["value"], 0.0);

  // The same bytes serve as name and as text, so member names and values both have to be escaped:
  // a quote, a backslash, control characters, UTF-8 of two and four bytes, and a lone 0xFF, which
  // UTF-8 never contains.
  const std::string odd = "quote\" back\\slash \x01\x1f tab\t caf\xC3\xA9 \xF0\x9F\x98\x80 \xFF";
  store->update_channel_string(odd, odd);
  store->update_channel("Whole", 1000.0, 999);
  const Got watch = get("/watch");
  ASSERT_TRUE(watch.body.is_object()) << "not JSON";
  const std::string clean = "quote\" back\\slash \x01\x1f tab\t caf\xC3\xA9 \xF0\x9F\x98\x80 ";
  EXPECT_EQ(watch.body["channels"][clean]["value"], clean);  // the invalid byte is dropped, nothing else
  // Looked at as raw text because parsed JSON would find 1000 and 1000.0 equal, and the point is
  // that a whole number keeps its decimal part on the wire.
  const auto raw = client->get("/channels");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find("\"value\":1000.0,"), std::string::npos);
}

TEST_F(Api, HookKeepsTheClientTableAndLogsRequestsBodiesAndWatchEvents) {
  feed("#BOAT1,1,6.5,4,40");
  const auto frequency = [this] {
    std::lock_guard lock(stats->lock);
    return stats->clients.watch_frequency(now);
  };
  const auto channels_sent = [this] {
    std::lock_guard lock(stats->lock);
    return stats->clients.channels_sent(now);
  };
  get("/status");
  get("/watch");
  EXPECT_EQ(frequency(), std::nullopt);
  EXPECT_EQ(channels_sent(), 2u);
  now = 1000.5;
  get("/watch");
  EXPECT_EQ(frequency(), 0.5);
  now = 1001;
  get("/watch/custom?channels=BSP");
  EXPECT_EQ(channels_sent(), 1u);
  now = 1003;
  get("/watch/custom");  // 400: the count stays
  get("/");
  EXPECT_EQ(channels_sent(), 1u);
  // The two custom requests came 2 s apart, from 1001 to 1003, which the log reports, yet the
  // interval given here is still the 0.5 s of /watch.
  EXPECT_EQ(frequency(), 0.5);
  // One refresh for each request, the 400 included: /status, /watch twice, /watch/custom twice and
  // /.
  EXPECT_EQ(refreshes.load(), 6);
  {
    std::lock_guard lock(stats->lock);
    // Repeats of a route share a row, so six requests make four.
    EXPECT_EQ(stats->clients.snapshot(now).total, 4u);  // /status, /watch, /watch/custom and /
  }

  // A request logs its line first, then the body indented by two spaces. The polling lines come
  // after the second request to a watch route, since only then is there an interval to tell.
  const std::vector<std::string> expected = {
      "127.0.0.1 GET /status -> 200",
      "  {\"boat_id\":\"BOAT1\",\"channel_count\":2,\"last_packet_time\":1000.0,\"seconds_since_update\":0.0,"
      "\"connected\":true}",
      "127.0.0.1 GET /watch -> 200",
      "127.0.0.1 GET /watch -> 200",
      "Watch 127.0.0.1 polling every 0.5 s",
      "127.0.0.1 GET /watch/custom -> 200",
      "127.0.0.1 GET /watch/custom -> 400",
      "  {\"error\":\"No channels specified. Use ?channels=BSP,TWS,TWA\"}",
      "Watch 127.0.0.1 polling every 2 s",
      "127.0.0.1 GET / -> 200",
  };
  std::vector<std::string> lines = requests();
  // The /watch bodies carry the wall clock's timestamp: looked at apart.
  ASSERT_EQ(lines.size(), expected.size() + 4);
  // Fourteen lines came in, ten of them listed above. Erasing from the highest index down keeps
  // the lower ones right: 13 is the body of /, 8 that of the good /watch/custom, 5 and 3 those of
  // /watch.
  for (const std::size_t body : {13u, 8u, 5u, 3u}) {
    EXPECT_TRUE(lines[body].starts_with("  {")) << lines[body];
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(body));
  }
  EXPECT_EQ(lines, expected);

  // Ten seconds after the last watch request, the sweep says so once.
  now = 1013;
  app->sweep_clients();
  app->sweep_clients();
  EXPECT_EQ(requests().back(), "Watch 127.0.0.1 silent for 10 s");
  // The ten expected lines, the four bodies and a single silence line, although the sweep ran
  // twice. The request at 1003 counts as the last sign of the watch even though it was refused, so
  // 1013 is just ten seconds on.
  EXPECT_EQ(requests().size(), expected.size() + 5);
  // Once silent, the watch has neither an interval nor a channel count, rather than its old ones.
  EXPECT_EQ(frequency(), std::nullopt);
  EXPECT_EQ(channels_sent(), std::nullopt);
}

// The two HEADs log one line each and the GET logs two, which makes four. A HEAD's answer has no
// body on the wire, so a logged one would show something the client never got.
TEST_F(Api, HeadLogsTheRequestLineButNoBody) {
  feed("#BOAT1,1,6.5");
  for (const char* target : {"/watch", "/status"}) {
    const auto res = client->request("HEAD", target);
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->status, 200);
  }
  get("/status");
  const auto lines = requests();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "127.0.0.1 HEAD /watch -> 200");
  EXPECT_EQ(lines[1], "127.0.0.1 HEAD /status -> 200");
  EXPECT_EQ(lines[2], "127.0.0.1 GET /status -> 200");
  EXPECT_TRUE(lines[3].starts_with("  {\"boat_id\"")) << lines[3];
  std::lock_guard lock(stats->lock);
  const auto snap = stats->clients.snapshot(now);
  const auto watch =
      std::find_if(snap.rows.begin(), snap.rows.end(), [](const auto& r) { return r.route == RouteClass::watch; });
  EXPECT_EQ(watch, snap.rows.end());  // a HEAD reads nothing: no poll of a watch
}

// Forty records make /watch and /channels large enough to be compressed, while /status stays
// small. The client leaves the body as it arrived, so its size is the number of bytes the table
// must show. The third case asks for /watch again without compression: the row has to change to
// the latest answer and not keep the first one's.
TEST_F(Api, TheTableKeepsTheSizeAndCodingOfEachAnswerOnTheWire) {
  for (int i = 0; i < 40; ++i) store->update_channel("Channel " + std::to_string(i), i * 1.5, 1);
  struct Case {
    const char* target;
    const char* accept_encoding;
    RouteClass route;
    bool compressed;
  };
  const Case cases[] = {
      {"/watch", "gzip", RouteClass::watch, true},
      {"/channels", "deflate", RouteClass::channels, true},
      {"/watch", "", RouteClass::watch, false},
      {"/status", "gzip", RouteClass::status, false},  // too small to be worth it
  };
  for (const Case& c : cases) {
    support::HttpHeaders headers;
    // An empty string means that no Accept-Encoding field is sent at all.
    if (*c.accept_encoding) headers.emplace_back("Accept-Encoding", c.accept_encoding);
    const auto res = client->get(c.target, headers);
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->header("Content-Encoding").empty(), !c.compressed) << c.target;
    // Taken after the answer and released at the end of the round, so the next request finds the
    // table free to update.
    std::lock_guard lock(stats->lock);
    const auto snap = stats->clients.snapshot(now);
    const auto row = std::find_if(snap.rows.begin(), snap.rows.end(), [&](const auto& r) { return r.route == c.route; });
    ASSERT_NE(row, snap.rows.end()) << c.target;
    EXPECT_EQ(row->address, "127.0.0.1");
    EXPECT_EQ(row->wire_bytes, res->body.size()) << c.target << " " << c.accept_encoding;
    EXPECT_EQ(row->compressed, c.compressed) << c.target << " " << c.accept_encoding;
  }
}

// The first two characters of the line are the log's indent. What follows has to be the JSON from
// before compression, since gzip bytes in a log could not be read.
TEST_F(Api, CompressedAnswersAreLoggedAsTheirJson) {
  feed("#BOAT1,1,6.5");
  const auto res = client->get("/watch", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_TRUE(res);
  const auto lines = requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(json::accept(lines[1].substr(2))) << lines[1];
}

// One sample stands for each whole second, and only seconds that are over are sent. BSP came at
// 1000.2, 1002.7 and 1003.4, so a query for 4 seconds covers 999 to 1002 and gives null, 6.5,
// null, 7.25; the 8 of second 1003 is left out.
TEST_F(Api, HistoryAnswersGoodQueriesAndNamesWhatIsWrongWithBadOnes) {
  now = 1000.2;
  feed("#0,1,6.5,4,-40");
  now = 1002.7;
  feed("#0,1,7.25");
  now = 1003.4;  // the second under way is not in the answer yet
  feed("#0,1,8");
  // 33 made-up names and BSP make 34, two above the limit. Unknown names count towards it,
  // although they would be left out of an answer.
  const std::string many = [] {
    std::string list;
    for (int i = 0; i < 33; ++i) list += "C" + std::to_string(i) + ",";
    return list + "BSP";
  }();
  struct Case {
    std::string target;
    int status;
    std::string body;  // the exact JSON text
  };
  const Case cases[] = {
      {"/history?channels=BSP&seconds=4", 200,
       R"({"end":1003,"step":1,"channels":{"BSP":[null,6.5,null,7.25]},"angles":[],"units":{"BSP":"kn"},)"
       R"("history_seconds":3600})"},
      // Names as /watch/custom takes them: trimmed, once each, unknown ones left out.
      {"/history?seconds=2&channels=TWA,%20Nope,BSP,TWA", 200,
       R"({"end":1003,"step":1,"channels":{"TWA":[null,null],"BSP":[null,7.25]},"angles":["TWA"],)"
       R"("units":{"TWA":"°","BSP":"kn"},"history_seconds":3600})"},
      {"/history?channels=Nope&seconds=1", 200,
       R"({"end":1003,"step":1,"channels":{},"angles":[],"units":{},"history_seconds":3600})"},
      {"/history?channels=BSP&seconds=0", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not '0'"})"},
      {"/history?channels=BSP&seconds=100000", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not '100000'"})"},
      {"/history?channels=BSP&seconds=abc", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not 'abc'"})"},
      {"/history?channels=BSP&seconds=1.5", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not '1.5'"})"},
      {"/history?channels=BSP&seconds=-1", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not '-1'"})"},
      {"/history?channels=BSP&seconds=", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not ''"})"},
      {"/history?channels=BSP&seconds=99999999999999999999999999999999", 400,
       R"({"error":"seconds must be a whole number from 1 to 3600, not '999999999999999999999999...'"})"},
      {"/history?seconds=10", 400, R"({"error":"No channels specified. Use ?channels=BSP,TWS&seconds=600"})"},
      {"/history?channels=", 400, R"({"error":"No channels specified. Use ?channels=BSP,TWS&seconds=600"})"},
      {"/history?channels=" + many, 400, R"({"error":"Too many channels: 34 asked for, at most 32"})"},
      {"/history?channels=TWA,BSP%00TWA&seconds=2", 400,
       R"({"error":"A channel name cannot contain NUL (%00), as 'BSP\u0000TWA' does"})"},
  };
  for (const Case& c : cases) {
    const auto res = client->get(c.target);
    ASSERT_TRUE(res) << c.target << ": " << res.error_text();
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_EQ(res->header("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(res->body, c.body) << c.target;
  }
  // No seconds asked for: the last ten minutes.
  const Got fallback = get("/history?channels=BSP");
  // Seconds without a value are null but still take their place, so the length is always the time
  // asked for. The last entry is second 1002 with its 7.25.
  ASSERT_EQ(fallback.body["channels"]["BSP"].size(), 600u);
  EXPECT_EQ(fallback.body["channels"]["BSP"].back(), 7.25);

  // Shorter history: the bound follows it, and so does the default.
  store->set_history_minutes(5);
  EXPECT_EQ(get("/history?channels=BSP&seconds=301").body["error"],
            "seconds must be a whole number from 1 to 300, not '301'");
  EXPECT_EQ(get("/history?channels=BSP").body["channels"]["BSP"].size(), 300u);
  store->set_history_minutes(0);
  // With no history kept the route answers 404, and the error names the setting that turned it
  // off.
  const Got off = get("/history?channels=BSP");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body["error"], "History is off: history_minutes is 0");
}

// Renderings are compared by pointer: equal pointers mean that the text was made once and is held
// in common. route() is called directly for this, since over HTTP two equal texts could not be
// told from one that is shared.
TEST_F(Api, HistoryIsRenderedOncePerSecondForEveryoneAndGoesOutCompressedAndToHead) {
  for (int s = 0; s < 120; ++s) {
    now = 1000.5 + s;
    feed("#0,1," + std::to_string(s % 10) + ".5,4," + std::to_string(s % 20 - 10));
  }
  now = 1120.5;
  const auto first = app->route("/history", std::string("BSP,TWA"), std::string("600"));
  const auto again = app->route("/history", std::string("BSP,TWA"), std::string("600"));
  const auto other = app->route("/history", std::string("BSP"), std::string("600"));
  ASSERT_TRUE(first.shared && again.shared && other.shared);
  EXPECT_EQ(first.shared, again.shared);  // one rendering for every phone on that trend
  EXPECT_NE(first.shared, other.shared);
  now = 1121.0;
  // From 1120.5 to 1121.0 the clock enters a new second, so one more sample is due and the old
  // rendering no longer serves.
  const auto next = app->route("/history", std::string("BSP,TWA"), std::string("600"));
  EXPECT_NE(next.shared, first.shared);
  EXPECT_EQ(json::parse(next.text())["end"], 1121);

  // Over the wire: the same JSON plain, gzip and deflate; a HEAD has its size and no body.
  const std::string target = "/history?channels=BSP,TWA&seconds=600";
  const auto plain = client->get(target);
  ASSERT_TRUE(plain);
  // The clock still stands at 1121, so the answer over HTTP must be the very text route() just
  // gave.
  EXPECT_EQ(plain->body, next.text());
  for (const char* coding : {"gzip", "deflate"}) {
    const auto res = client->get(target, {{"Accept-Encoding", coding}});
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->header("Content-Encoding"), coding);
    EXPECT_EQ(test::decode_content(coding, res->body), plain->body) << coding;
    // Each channel has 120 numbers among its 600 samples and the rest are null, so shrinking to
    // less than half is a modest demand.
    EXPECT_LT(res->body.size(), plain->body.size() / 2) << coding;
  }
  const auto head = client->request("HEAD", target);
  ASSERT_TRUE(head) << head.error_text();
  EXPECT_EQ(head->status, 200);
  // A HEAD has to name the size a GET would have sent, here the uncompressed one, as no coding was
  // asked for.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(plain->body.size()));
  EXPECT_TRUE(head->body.empty());

  // The console gets the request line and a size, not thousands of samples.
  const auto lines = requests();
  ASSERT_GE(lines.size(), 2u);
  // The direct route() calls above logged nothing, so the first line belongs to the first request
  // over HTTP.
  EXPECT_EQ(lines[0], "127.0.0.1 GET /history -> 200");
  EXPECT_EQ(lines[1], "  (" + std::to_string(plain->body.size()) + " bytes of history samples, not shown)");
}

// Each value tells its second: at s = 117, 118 and 119 BSP is 7.5, 8.5 and 9.5 (s % 10) and TWA is
// 7, 8 and 9 (s % 20 - 10). Those are the last three whole seconds at 1120.5, so an answer that
// belongs to another second shows at once.
TEST_F(Api, HistoryRenderingsAreKeptPerExactQueryAndSecond) {
  for (int s = 0; s < 120; ++s) {
    now = 1000.5 + s;
    feed("#0,1," + std::to_string(s % 10) + ".5,4," + std::to_string(s % 20 - 10));
  }
  now = 1120.5;
  // A list with a NUL never reaches the renderings, before or after the list it reads like.
  const std::string pair = "/history?channels=BSP,TWA&seconds=3";
  const std::string nul = "/history?channels=BSP%00TWA&seconds=3";
  const std::string both = R"({"BSP":[7.5,8.5,9.5],"TWA":[7.0,8.0,9.0]})";
  // The refused list is asked for before and after the good one. If the two shared a rendering,
  // one of the later rounds would get the other's answer.
  for (const std::string& target : {nul, pair, nul, pair}) {
    const auto res = client->get(target);
    ASSERT_TRUE(res) << res.error_text();
    const json body = json::parse(res->body);
    if (target == nul) {
      EXPECT_EQ(res->status, 400);
      EXPECT_TRUE(body.contains("error")) << res->body;
    } else {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(body["channels"], json::parse(both)) << res->body;
    }
  }

  // A clock stepped back: the second it now reads at once, not the old rendering.
  const auto ahead = app->route("/history", std::string("BSP"), std::string("3"));
  // At 1055.5 the last whole seconds are 1052 to 1054, s = 52 to 54, hence 2.5, 3.5 and 4.5. A
  // rule that replaced a rendering only once the clock had passed it would go on answering with
  // the end 1120.
  now = 1055.5;
  const auto back = app->route("/history", std::string("BSP"), std::string("3"));
  const auto same = app->route("/history", std::string("BSP"), std::string("3"));
  ASSERT_TRUE(ahead.shared && back.shared);
  EXPECT_EQ(json::parse(ahead.text())["end"], 1120);
  EXPECT_EQ(json::parse(back.text())["end"], 1055);
  EXPECT_EQ(json::parse(back.text())["channels"]["BSP"], json::parse("[2.5,3.5,4.5]"));
  EXPECT_EQ(same.shared, back.shared);  // and shared for the rest of that second
  // Going forward again to a second already rendered must give that second, not the one the clock
  // was stepped back to.
  now = 1120.5;
  EXPECT_EQ(json::parse(app->route("/history", std::string("BSP"), std::string("3")).text())["end"], 1120);
}

// Builds the largest query the API takes, the greatest number of names over the longest history,
// and follows the bytes held for it. Each name gets one value, whose text is long for a number.
TEST_F(Api, HistoryRenderingsStayWithinTheirBoundAndTheRestAreStillServed) {
  store->set_history_minutes(ChannelHistory::kMaxSeconds / 60);
  std::string all;
  for (std::size_t i = 0; i < ApiApp::kMaxHistoryNames; ++i) {
    const std::string name = "C" + std::to_string(i);
    now = 990.5;
    ASSERT_TRUE(store->update_channel(name, -1.1754944e-38, std::nullopt).stored);
    all += (i ? "," : "") + name;
  }
  now = 1000.0;
  const std::string longest = std::to_string(ChannelHistory::kMaxSeconds);
  // One second less makes another query of nearly the same size, which cannot share the first
  // one's rendering.
  const std::string shorter = std::to_string(ChannelHistory::kMaxSeconds - 1);
  // The largest query fits alone, charged its real size once rendered.
  ApiAnswer held = app->route("/history", all, longest);
  ASSERT_EQ(held.status, 200);
  // The value came in second 990 and the answer ends before 1000, so its sample is the tenth from
  // the end.
  EXPECT_EQ(json::parse(held.text())["channels"]["C0"][ChannelHistory::kMaxSeconds - 10], -1.1754944e-38);
  EXPECT_GE(app->history_rendering_bytes(), held.size());
  EXPECT_LE(app->history_rendering_bytes(), ApiApp::kMaxHistoryRenderingBytes);
  // Another as large while the first is still being sent would pass the bound: refused, and
  // small queries are still answered.
  const ApiAnswer refused = app->route("/history", all, shorter);
  // Refused for now and not for good: 503 with Retry-After tells the client that the same query
  // may work later, as it does below.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.extra_headers, "Retry-After: 1\r\n");
  EXPECT_TRUE(json::parse(refused.text())["error"].get<std::string>().starts_with("Too much history is being sent"));
  EXPECT_EQ(app->route("/history", std::string("C0"), std::string("60")).status, 200);
  EXPECT_LE(app->history_rendering_bytes(), ApiApp::kMaxHistoryRenderingBytes);
  // Once sent, the first is only kept: it makes room.
  held = {};
  const ApiAnswer later = app->route("/history", all, shorter);
  EXPECT_EQ(later.status, 200);
  EXPECT_LE(app->history_rendering_bytes(), ApiApp::kMaxHistoryRenderingBytes);
  EXPECT_GE(app->history_rendering_bytes(), later.size());
}

// A feed that names its records with 256 bytes of control characters makes a
// /watch of tens of MB: it is refused past the renderings' bound, and the
// rest of the API serves on; the records gone stale, /watch is back.
TEST_F(Api, RecordsTooLargeToRenderWithinTheBoundAreRefusedAndTheRestServes) {
  // A bound of 5 s lets the test make all of these records stale by moving the clock 6 s on.
  store->set_stale_after(5);
  const std::string filler(MAX_CHANNEL_NAME_BYTES - 5, '\x01');
  for (int i = 0; i < 9999; ++i) store->update_channel(filler + std::to_string(10000 + i), i, std::nullopt);
  for (const char* target : {"/watch", "/channels"}) {
    const auto res = client->get(target);
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->status, 503) << target;
    EXPECT_EQ(res->header("Retry-After"), "1") << target;
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find("Too many records"), std::string::npos);
  }
  EXPECT_EQ(get("/status").status, 200);
  // No BSP has been fed yet, so this is a small answer without channels: the custom route is not
  // held up by records it was not asked for.
  EXPECT_EQ(get("/watch/custom?channels=BSP").status, 200);
  EXPECT_EQ(app->records_rendering_bytes(), 0u);  // nothing refused is kept
  now = now + 6;  // every record stale: /watch has none to send
  feed("#0,1,6.5");
  const Got watch = get("/watch");
  EXPECT_EQ(watch.status, 200);
  EXPECT_EQ(watch.body["channels"].size(), 1u);
}

// The path is logged decoded, so its control characters have to be written out as escapes. A raw
// newline would split the entry in two, and ESC followed by [2J would clear a terminal that shows
// the log. Only the ESC is escaped; the printable [2J stays.
TEST_F(Api, ARequestLineStaysOneLineWhateverItsPath) {
  EXPECT_EQ(get("/channel/two%0Alines%0D%1B%5B2J").status, 404);
  const auto lines = requests();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"(127.0.0.1 GET /channel/two\nlines\r\x1b[2J -> 404)");
}

TEST_F(Api, KeepsServingThroughBadAndParallelRequests) {
  feed("#BOAT1,1,6.5,4,40,17,8");
  const auto huge = client->get("/watch/custom?channels=" + std::string(100000, 'A'));
  // No answer at all is accepted too, as a server may close the connection on a request line this
  // long; it just must not be served as a good one.
  if (huge) {
    EXPECT_NE(huge->status, 200);
  }
  // An escape that is no hex number, a NUL and a byte that is not UTF-8: any status will do, as
  // long as an answer comes.
  const auto bad_path = client->get("/channel/%ZZ%00%FF");
  EXPECT_TRUE(bad_path);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    // Each thread has a client of its own, and odd and even threads ask for different routes, so
    // the shared /watch and custom answers are made side by side. All 800 answers have to be 200
    // with whole JSON.
    clients.emplace_back([&, t] {
      HttpClient c("127.0.0.1", service->port());
      for (int i = 0; i < 25; ++i) {
        const auto r = c.get(t % 2 ? "/watch" : "/watch/custom?channels=BSP,TWA");
        if (r && r->status == 200 && json::accept(r->body)) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 32 * 25);
  EXPECT_EQ(get("/status").status, 200);
}

// Who may read the JSON routes from a page of another origin: the key's three
// forms against requests with and without a matching Origin, and preflights.
TEST_F(Api, CrossOriginReadsOnlyWhereTheKeyAllows) {
  feed("#BOAT1,1,6.5,4,40");
  constexpr const char* kOne = "http://192.168.1.50:8080";
  struct Case {
    const char* allow;
    const char* method;
    const char* target;
    const char* origin;  // nullptr: no Origin field
    int status;
    const char* allow_origin;  // "" none
    bool vary_origin;
  };
  // An origin is scheme, host and port together, so the same host on port 8081 or without a port
  // does not match the key. With one origin as the key, Vary names Origin even when nothing is
  // allowed, because a cache must not give that answer to the allowed page; * is the same for
  // everyone and needs no Vary. The page and unknown paths get no permission even under *.
  const Case cases[] = {
      {"", "GET", "/watch", kOne, 200, "", false},
      {"", "OPTIONS", "/watch", kOne, 204, "", false},
      {"*", "GET", "/watch", nullptr, 200, "*", false},
      {"*", "HEAD", "/watch", kOne, 200, "*", false},
      {"*", "GET", "/channel/BSP", "http://elsewhere", 200, "*", false},
      {"*", "GET", "/watch/custom", kOne, 400, "*", false},
      {"*", "GET", "/", kOne, 200, "*", false},
      {"*", "OPTIONS", "/status", kOne, 204, "*", false},
      {"*", "GET", "/view", kOne, 200, "", false},
      {"*", "OPTIONS", "/view", kOne, 204, "", false},
      {"*", "GET", "/nowhere", kOne, 404, "", false},
      {"*", "OPTIONS", "/nowhere", kOne, 404, "", false},
      {kOne, "GET", "/watch", kOne, 200, kOne, true},
      {kOne, "GET", "/channels", "http://192.168.1.50:8081", 200, "", true},
      {kOne, "GET", "/watch", nullptr, 200, "", true},
      {kOne, "OPTIONS", "/watch/custom?channels=BSP", kOne, 204, kOne, true},
      {kOne, "OPTIONS", "/watch", "http://192.168.1.50", 204, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + " " + c.method + " " + c.target + " from " + (c.origin ? c.origin : "-"));
    // The key is changed on the running app, so each case also shows that the next request goes by
    // the new one.
    app->set_allow_origin(c.allow);
    support::HttpHeaders headers;
    if (c.origin) headers.emplace_back("Origin", c.origin);
    if (std::string_view(c.method) == "OPTIONS") headers.emplace_back("Access-Control-Request-Method", "GET");
    const auto res = client->request(c.method, c.target, headers);
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), c.allow_origin);
    // Counted as well, because browsers reject an answer that carries this field twice.
    EXPECT_EQ(res->header_count("Access-Control-Allow-Origin"), *c.allow_origin ? 1u : 0u);
    EXPECT_EQ(res->header("Vary").find("Origin") != std::string::npos, c.vary_origin) << res->header("Vary");
    // Only an OPTIONS request that is allowed gets the fields on methods, age and headers; a plain
    // GET needs just the origin field.
    const bool preflight_allowed = std::string_view(c.method) == "OPTIONS" && *c.allow_origin;
    EXPECT_EQ(res->header("Access-Control-Allow-Methods"), preflight_allowed ? "GET, HEAD" : "");
    EXPECT_EQ(res->header("Access-Control-Max-Age"), preflight_allowed ? "600" : "");
    EXPECT_EQ(res->header("Access-Control-Allow-Headers").find("Cache-Control") != std::string::npos,
              preflight_allowed);
    if (c.status == 204) {
      EXPECT_EQ(res->header("Allow"), "GET, HEAD, OPTIONS");
      // A 204 has no body, and HTTP forbids a Content-Length with it.
      EXPECT_EQ(res->header_count("Content-Length"), 0u);
      EXPECT_EQ(res->body, "");
    }
  }
  // Still nothing can be written, whatever the key says.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
    // The key is still the last case's and this Origin matches it, so the missing permission comes
    // from the method and not from the origin.
    const auto res = client->request(method, "/watch", {{"Origin", kOne}}, "{}");
    ASSERT_TRUE(res) << method << ": " << res.error_text();
    EXPECT_EQ(res->status, 405) << method;
    EXPECT_EQ(res->header("Allow"), "GET, HEAD, OPTIONS") << method;
    EXPECT_EQ(res->header_count("Access-Control-Allow-Origin"), 0u) << method;
  }
  // A preflight is no poll: /status had nothing else.
  {
    std::lock_guard lock(stats->lock);
    for (const auto& row : stats->clients.snapshot(now.load()).rows) EXPECT_NE(row.route, RouteClass::status);
  }
}

// The page, its two files, the chart library (from the system's package) and
// the icon, as the browser must get them to run the script under the page's policy.
TEST_F(Api, ServesTheWatchViewWithItsPolicy) {
  const std::filesystem::path dir = std::filesystem::path(KV3_SOURCE_DIR) / "view";
  const std::filesystem::path library = ViewFiles::installed_chart_library_dir() / "dygraph.min.js";
  const std::filesystem::path icon = std::filesystem::path(KV3_SOURCE_DIR) / "assets" / "icon-192.ico";
  // The page's own files change with the program; the library and the icon only with an installation.
  constexpr const char* kRevalidate = "no-cache";
  constexpr const char* kForADay = "max-age=86400";
  const struct {
    const char* target;
    std::filesystem::path file;
    const char* type;
    const char* cache;
  } files_served[] = {
      {"/view", dir / "index.html", "text/html; charset=utf-8", kRevalidate},
      {"/view?channels=BSP,TWS", dir / "index.html", "text/html; charset=utf-8", kRevalidate},
      {"/view?trend=TWD", dir / "index.html", "text/html; charset=utf-8", kRevalidate},
      {"/view/view.css", dir / "view.css", "text/css; charset=utf-8", kRevalidate},
      {"/view/view.js", dir / "view.js", "text/javascript; charset=utf-8", kRevalidate},
      {"/view/dygraph.min.js", library, "text/javascript; charset=utf-8", kForADay},
      {"/favicon.ico", icon, "image/x-icon", kForADay},
  };
  std::size_t page_bytes = 0;
  for (const auto& f : files_served) {
    SCOPED_TRACE(f.target);
    // The file on disk is the measure for the body. An empty one would let an empty answer pass,
    // so the test stops there.
    const std::string bytes = test::read_file_text(f.file);
    ASSERT_FALSE(bytes.empty()) << f.file;
    for (const char* method : {"GET", "HEAD"}) {
      const auto res = client->request(method, f.target);
      ASSERT_TRUE(res) << res.error_text();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->header("Content-Type"), f.type);
      EXPECT_EQ(res->header("Content-Security-Policy"), "default-src 'self'");
      EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res->header("Cache-Control"), f.cache);
      EXPECT_EQ(res->header("Content-Length"), std::to_string(bytes.size()));
      // A HEAD must carry the same fields as the GET, the full size included; only the body is
      // left out.
      EXPECT_EQ(res->body, std::string_view(method) == "GET" ? bytes : "");
    }
    // Compressed once and shared, the same bytes come back out.
    const auto gzipped = client->get(f.target, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(gzipped) << gzipped.error_text();
    EXPECT_EQ(gzipped->header("Content-Encoding"), "gzip");
    EXPECT_EQ(test::decode_content("gzip", gzipped->body), bytes);
    // Sums the page, its style sheet and its script once each: the targets with a query name the
    // page again, and the library and the icon lie in other folders.
    if (f.file.parent_path() == dir && std::string_view(f.target).find('?') == std::string_view::npos)
      page_bytes += bytes.size();
  }
  // Small enough for a phone on a weak boat Wi-Fi: the tiles and the trend,
  // without the chart library, which is loaded only when a trend opens.
  EXPECT_LT(page_bytes, 32u * 1024);
  const std::string html = test::read_file_text(dir / "index.html");
  // The page refers to its files by full path because it is served at /view without a closing
  // slash: a browser would resolve a plain view.js to /view.js, which is no route.
  EXPECT_NE(html.find(R"(src="/view/view.js")"), std::string::npos);
  EXPECT_NE(html.find(R"(href="/view/view.css")"), std::string::npos);
  // Only the exact targets are served. The client sends a path as written, so the `..` reaches the
  // server and must not lead out of the folder. Nor is a file found under its name on disk, in
  // another folder or with more path after it.
  for (const char* target : {"/view/", "/view/index.html", "/view/../Help.txt", "/view/view.js/x",
                             "/view/dygraph.js", "/view/dygraph.min.css", "/view/favicon.ico", "/favicon.ico/x",
                             "/assets/icon-192.ico"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
  // "/" still describes the JSON routes only.
  EXPECT_EQ(get("/").body["endpoints"].size(), 5u);
}

// The chart library: the resources' own copy (the Windows installation's),
// else the system's package; the icon from the resources only. A file past
// its bound counts as missing, and a missing one is an error naming it, while
// the page itself is served all the same: its tiles need neither.
TEST_F(Api, TheChartLibraryAndTheIconComeFromWhereTheyAreInstalled) {
  // One byte above each bound is the smallest size that must count as missing.
  const std::string too_big_library(ViewFiles::kMaxChartLibraryBytes + 1, 'x');
  const std::string too_big_icon(ViewFiles::kMaxIconBytes + 1, 'x');
  constexpr const char* kNoLibrary =
      R"x({"error":"The trend chart is not installed: no dygraph.min.js (Debian's libjs-dygraphs)"})x";
  constexpr const char* kNoIcon = R"({"error":"The program's icon is not installed"})";
  const struct {
    const char* what;
    const char* target;
    const char* resource;                    // the file under the resources
    std::optional<std::string> in_resources;
    std::optional<std::string> in_library;   // the same name in the library's folder
    std::optional<std::string> served;       // or the error
    const char* error;
  } cases[] = {
      {"the installation's copy first", "/view/dygraph.min.js", "view/dygraph.min.js", "ours", "the system's",
       "ours", nullptr},
      {"else the system's", "/view/dygraph.min.js", "view/dygraph.min.js", std::nullopt, "the system's",
       "the system's", nullptr},
      {"a copy past the bound is none", "/view/dygraph.min.js", "view/dygraph.min.js", too_big_library,
       "the system's", "the system's", nullptr},
      {"the system's past the bound", "/view/dygraph.min.js", "view/dygraph.min.js", std::nullopt, too_big_library,
       std::nullopt, kNoLibrary},
      {"no library anywhere", "/view/dygraph.min.js", "view/dygraph.min.js", std::nullopt, std::nullopt,
       std::nullopt, kNoLibrary},
      {"the icon", "/favicon.ico", "assets/icon-192.ico", "icon", std::nullopt, "icon", nullptr},
      {"the icon past the bound", "/favicon.ico", "assets/icon-192.ico", too_big_icon, std::nullopt, std::nullopt,
       kNoIcon},
      {"no icon, whatever the library's folder holds", "/favicon.ico", "assets/icon-192.ico", std::nullopt,
       "icon", std::nullopt, kNoIcon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path in_resources = files.resources() / c.resource;
    // Clears what SetUp or the case before put there, so that nullopt really means no file;
    // remove() does not fail when there is none.
    std::filesystem::remove(in_resources);
    if (c.in_resources) test::write_file(in_resources, *c.in_resources);
    test::TempDir library;
    // The file takes the resource's own name, so the last case puts an icon-192.ico into the
    // library's folder and shows that the icon is not looked for there.
    if (c.in_library) test::write_file(library.path() / in_resources.filename(), *c.in_library);
    const auto app = create_api_app(store, std::nullopt, {}, library.path());  // reads its files afresh
    std::string error;
    const auto served = app->serve("127.0.0.1", 0, error);
    ASSERT_TRUE(served) << error;
    // The fixture's `client` still talks to the fixture's app, so this one is made with the new
    // server's port.
    HttpClient other("127.0.0.1", served->port());
    const auto res = other.get(c.target);
    ASSERT_TRUE(res) << res.error_text();
    if (c.served) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, *c.served);
    } else {
      EXPECT_EQ(res->status, 500);
      EXPECT_EQ(res->body, c.error);
    }
    for (const char* page : {"/view", "/view/view.js", "/watch"}) {
      const auto also = other.get(page);
      ASSERT_TRUE(also) << also.error_text();
      EXPECT_EQ(also->status, 200) << page;
    }
    served->stop();
  }
}

// A bridge installed without the page says so, on the page's routes only.
TEST_F(Api, AWatchViewNotInstalledIsAnErrorNotAnEmptyPage) {
  // The folder goes before the new app is made, so that app cannot have read anything of the page
  // beforehand.
  std::filesystem::remove_all(files.resources() / "view");
  const auto bare = create_api_app(store, std::nullopt, {});
  std::string error;
  const auto served = bare->serve("127.0.0.1", 0, error);
  ASSERT_TRUE(served) << error;
  HttpClient other("127.0.0.1", served->port());
  for (const char* target : {"/view", "/view/view.js"}) {
    const auto res = other.get(target);
    ASSERT_TRUE(res) << res.error_text();
    EXPECT_EQ(res->status, 500) << target;
    EXPECT_EQ(res->body, R"({"error":"The watch view is not installed"})") << target;
  }
  const auto watch = other.get("/watch");
  ASSERT_TRUE(watch) << watch.error_text();
  EXPECT_EQ(watch->status, 200);
  served->stop();
}

// Absent and empty differ: nullopt when the field is not there, an empty string when it has no
// value, with or without the =. The field's name is decoded before it is compared, so chan%6Eels
// is channels. %2B is a plus while a bare + is a space, %zz and %4 are no escapes and stay as
// written, and the fragment from # on is cut off.
TEST(QueryValue, FirstValueFormDecoded) {
  struct Case {
    const char* target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/watch/custom", std::nullopt},
      {"/watch/custom?other=1", std::nullopt},
      {"/watch/custom?channels", ""},
      {"/watch/custom?channels=", ""},
      {"/watch/custom?channels=A+B,%2B,C%20D", "A B,+,C D"},
      {"/watch/custom?x=1&channels=a&channels=b", "a"},
      {"/watch/custom?chan%6Eels=%zz%4", "%zz%4"},
      {"/watch/custom?channels=a#frag", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.target, "channels"), c.expected) << c.target;
}

// Polls share what was rendered until the records change; every kind of
// change must show in the next answer, as in one rendered afresh.
TEST(ApiRendering, EveryChangeOfTheRecordsShowsInTheNextAnswer) {
  test::IsolatedFiles files;
  files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="117" name="Alt0"/></channels>)x");
  const auto catalogue = std::make_shared<ChannelCatalogue>();
  catalogue->reload_channels();
  auto store = std::make_shared<ExpeditionDataStore>(catalogue);
  // This app lives through all the steps and so may answer from what it rendered before; the one
  // made in each step has nothing to fall back on and gives the measure.
  const auto app = create_api_app(store, std::nullopt, {});
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on one another, so their order matters: the renames need the Sail record, and
  // the second one needs BSP to exist as well. The first and the last change nothing, to show that
  // the answer is right then too.
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"a first record", [&] { store->update_channel("BSP", 6.5, 1); }},
      {"the same value again", [&] { store->update_channel("BSP", 6.5, 1); }},
      {"a new value", [&] { store->update_channel("BSP", 6.7, 1); }},
      {"a text record", [&] { store->update_channel_string("Sail", "J1"); }},
      {"an Alt record", [&] {
         store->set_alt_mapping(117, 1);
         store->update_all_alt_channels();
       }},
      {"a rename", [&] { store->rename_channel("Sail", "Headsail"); }},
      {"a rename onto a record", [&] { store->rename_channel("Headsail", "BSP"); }},
      {"nothing", [] {}},
  };
  for (const Step& step : steps) {
    step.change();
    const auto fresh = create_api_app(store, std::nullopt, {});  // has rendered nothing yet
    for (const char* path : {"/watch", "/channels"}) {
      const ApiAnswer cached = app->route(path, std::nullopt);
      const ApiAnswer expected = fresh->route(path, std::nullopt);
      const json got = json::parse(cached.text());
      const json want = json::parse(expected.text());
      // /watch carries the time of the answer, which may differ between the two apps, so only its
      // channels are compared; /channels has no such member and is compared whole.
      if (std::string_view(path) == "/watch") {
        EXPECT_EQ(got["channels"], want["channels"]) << step.what;
        EXPECT_EQ(cached.channels_sent, want["channels"].size()) << step.what;
      } else {
        EXPECT_EQ(got, want) << step.what;
      }
    }
  }
}

// A record not updated for the stale bound leaves /watch and /watch/custom
// (not /channels) until its next value; what derives from it goes with it. The
// shared rendering turns over when a record goes stale, not on every poll.
TEST(ApiRendering, StaleRecordsLeaveTheWatchAnswersUntilTheirNextValue) {
  test::IsolatedFiles files;
  files.write_user_catalogue(R"x(<channels><ch id="1" name="BSP"/><ch id="4" name="TWA"/>
    <ch id="13" name="HDG" bearing="B"/><ch id="17" name="Depth (m)"/><ch id="84" name="Line" nm_m="m"/>
    <ch id="117" name="Alt0"/></channels>)x");
  const auto catalogue = std::make_shared<ChannelCatalogue>();
  catalogue->reload_channels();
  // A plain double will do, as route() is called on this thread and no server runs.
  double now = 1000.0;
  auto store = std::make_shared<ExpeditionDataStore>(catalogue, [&now] { return now; });
  // These settings bring in records that no sentence names: Line BL beside Line m, and Depth (ft)
  // beside Depth (m). They have to go stale together with the value they come from.
  store->set_boatlength_settings(true, 15.0);
  store->set_depth_settings(true);
  store->set_bearing_settings(true, true, 10.0);
  ExpeditionSession session{catalogue};
  const auto feed = [&](std::string_view sentence) { parse_expedition_packet(sentence, *store, session); };
  const auto app = create_api_app(store, std::nullopt, {});
  const auto names = [](const ApiAnswer& answer) {
    std::vector<std::string> out;
    const json parsed = json::parse(answer.text());  // alive for the whole loop
    for (const auto& item : parsed["channels"].items()) out.push_back(item.key());
    return out;
  };
  using Names = std::vector<std::string>;
  // The order counts, as the names are compared as vectors. TWA is last because it comes in the
  // second sentence, after the first one's records and those derived from them.
  const Names everything = {"BSP", "Line m", "Line BL", "Depth (m)", "Depth (ft)", "HDG", "Alt0", "TWA"};
  struct Step {
    const char* what;
    std::function<void()> act;
    Names watch;
    Names custom;  // of BSP, Line BL, Alt0, TWA
    bool rerendered;
  };
  // The first sentence comes at 1000.0 and TWA at 1004.0, and a record is stale once its age
  // reaches 10 s: at 1009.9 all are there, at 1010.0 only TWA, and at 1014.0 TWA goes too. BSP and
  // Alt0 are fed again at 1013.0 and so outlast it. The bound of 0 brings the old records back,
  // which shows that stale ones are hidden and not deleted.
  const Step steps[] = {
      {"every record fresh",
       [&] {
         feed("#B1,1,6.5,84,0.1,17,3.0,13,350,117,1");
         now = 1004.0;
         feed("#B1,4,40");
       },
       everything, {"BSP", "Line BL", "Alt0", "TWA"}, true},
      {"a poll with nothing new", [&] { now = 1009.9; }, everything, {"BSP", "Line BL", "Alt0", "TWA"}, false},
      {"the first sentence's records and their derived ones go stale at 10 s", [&] { now = 1010.0; },
       {"TWA"}, {"TWA"}, true},
      {"polls meanwhile render nothing", [&] { now = 1013.0; }, {"TWA"}, {"TWA"}, false},
      {"BSP comes back with its next value, the Alt record with it",
       [&] { feed("#B1,1,6.6,117,1"); }, {"BSP", "Alt0", "TWA"}, {"BSP", "Alt0", "TWA"}, true},
      {"TWA goes stale in its turn", [&] { now = 1014.0; }, {"BSP", "Alt0"}, {"BSP", "Alt0"}, true},
      {"a bound of 0 keeps every record", [&] { store->set_stale_after(0); }, everything,
       {"BSP", "Line BL", "Alt0", "TWA"}, true},
      {"for ever", [&] { now = 1e9; }, everything, {"BSP", "Line BL", "Alt0", "TWA"}, false},
  };
  // Keeps the previous rendering alive, so a new one cannot be given its memory and pass for the
  // same by its pointer. Starting as null makes the first step count as rendered anew.
  std::shared_ptr<const Rendering> last;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    const ApiAnswer watch = app->route("/watch", std::nullopt);
    EXPECT_EQ(names(watch), step.watch);
    EXPECT_EQ(watch.channels_sent, step.watch.size());
    EXPECT_EQ(names(app->route("/watch/custom", std::string("BSP,Line BL,Alt0,TWA"))), step.custom);
    EXPECT_EQ(watch.shared != last, step.rerendered);
    last = watch.shared;
    // All eight records stay listed here in every step, stale or not.
    EXPECT_EQ(json::parse(app->route("/channels", std::nullopt).text()).size(), everything.size());
  }
}

TEST(ApiServe, ReportsAnAddressItCannotListenOn) {
  auto app =
      create_api_app(std::make_shared<ExpeditionDataStore>(std::make_shared<ChannelCatalogue>()), std::nullopt, {});
  std::string error;
  // `first` stays in scope to the end of the test and so keeps its port in use for the later
  // attempts on it.
  auto first = app->serve("127.0.0.1", 0, error);
  ASSERT_TRUE(first);
  // The reason alone: the caller names the address and port.
  EXPECT_FALSE(app->serve("127.0.0.1", first->port(), error));
  EXPECT_EQ(error, platform::socket_error_text(platform::address_in_use_error()));
  // Only an address this machine does not have (yet) is worth waiting for.
  struct Case {
    const char* host;
    int port;
    int code;
    bool address_not_available;
  };
  // The second host lies in a block reserved for documentation, so no machine should have it, and
  // listening there fails with a different error than a port in use. The flag is checked both
  // ways, since a caller that waited on a taken port would be waiting for the wrong thing.
  const Case cases[] = {
      {"127.0.0.1", first->port(), platform::address_in_use_error(), false},
      {"203.0.113.7", 5001, platform::address_not_available_error(), true},
  };
  for (const Case& c : cases) {
    // This form of serve() reports through a struct that adds the flag, where the calls above take
    // the reason alone as a string.
    http::ListenError failure;
    EXPECT_FALSE(app->serve(c.host, c.port, failure)) << c.host;
    EXPECT_EQ(failure.reason, platform::socket_error_text(c.code)) << c.host;
    EXPECT_EQ(failure.address_not_available, c.address_not_available) << c.host;
  }
}

}  // namespace
}  // namespace kv3
