// Golden replay: a hand-written Expedition session goes through the real
// listener over loopback into the store, and the records it leaves are
// compared with the expected ones kept beside it (tests/data/*.chk: name,
// display text, colour and display name per record, in store order).
#include <gtest/gtest.h>

#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/feed/tcp_listener.hpp"
#include "kv3_bridge/text.hpp"
#include "net_support.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

std::string records_text(const ExpeditionDataStore& store) {
  std::string out;
  for (const ChannelData& rec : store.get_all_channels())
    out += rec.name + "\t" + rec.display_value + "\t" + rec.color + "\t" + rec.display_name + "\n";
  return out;
}

TEST(GoldenReplay, SessionThroughTheLinkGivesTheExpectedRecords) {
  struct Case {
    const char* session;
    AppSettings settings;
  };
  AppSettings all_units;
  all_units.use_boatlengths = true;
  all_units.boatlength_m = "12";
  all_units.convert_bearings = true;
  all_units.convert_depth_feet = true;
  const Case cases[] = {{"session_basic", all_units}};

  for (const Case& c : cases) {
    test::IsolatedFiles files;
    files.write_user_catalogue(test::read_file_text(test::shipped_catalogue()));
    const auto catalogue = std::make_shared<ChannelCatalogue>();
    catalogue->reload_channels();
    auto store = std::make_shared<ExpeditionDataStore>(catalogue);
    apply_store_settings(*store, c.settings);
    test::Reports reports;
    test::FakeExpedition expedition;
    TCPListener listener(store, reports.callback());
    ASSERT_TRUE(listener.start("127.0.0.1", expedition.port()));
    ASSERT_TRUE(expedition.accept());

    const std::string dir = std::string(KV3_TEST_DATA_DIR) + "/";
    const std::string session = test::read_file_text(dir + c.session + ".txt");
    expedition.send(session);
    const std::string_view body = trim(session);
    const std::string last(trim(body.substr(body.rfind('\n') + 1)));
    ASSERT_TRUE(reports.wait_for("127.0.0.1", last)) << c.session;
    EXPECT_EQ(expedition.read_line(), "#S,GETCHANNELNAME,172*56\r\n");
    EXPECT_EQ(records_text(*store), test::read_file_text(dir + c.session + ".chk")) << c.session;
    listener.stop();
    EXPECT_TRUE(listener.wait_until_stopped(2.0));
  }
}

}  // namespace
}  // namespace kv3
