#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

constexpr const char* kCatalogue = R"x(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <ch id="1" name="BSP"/>
  <ch id="4" name="TWA"/>
  <ch id="6" name="TWD" bearing="B"/>
  <ch id="9" name="Course" bearing="B"/>
  <ch id="17" name="Depth (m)"/>
  <ch id="93" name="MagVar"/>
  <ch id="117" name="Alt0"/>
  <ch id="30" name="Volts"/>
  <ch id="84" name="Dist Line" nm_m="m"/>
  <ch id="204" name="Time Gun" time="T"/>
  <ch id="351" name="Depth Aft"/>
  <ch id="172" name="User0"/>
</channels>
)x";

// Samples as a test writes them: nullopt for a second without one.
using Samples = std::vector<std::optional<float>>;

// The real parser into a store on a hand-set clock, as the link feeds it.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    files.write_user_catalogue(kCatalogue);
    catalogue->reload_channels();
  }
  void feed(double at, std::string_view sentence) {
    now = at;
    parse_expedition_packet(sentence, store, session, {}, {}, [this](std::string_view e) { errors.emplace_back(e); });
  }
  // n seconds of one record's samples ending at `end`; absent when it keeps none.
  std::optional<Samples> samples(std::string_view name, std::int64_t end, std::size_t n) {
    const std::string_view names[] = {name};
    const auto series = store.get_history(names, end, n);
    if (series.empty()) return std::nullopt;
    Samples out;
    for (const float v : series.front().samples) out.push_back(std::isnan(v) ? std::nullopt : std::optional(v));
    return out;
  }

  test::IsolatedFiles files;
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  ExpeditionSession session{catalogue};
  double now = 1000.0;
  ExpeditionDataStore store{catalogue, [this] { return now; }};
  std::vector<std::string> errors;
};

TEST_F(History, EachSecondKeepsItsLastValueAfterTheConversions) {
  store.set_stale_after(3);
  store.set_bearing_settings(true, true, 10.0);  // TWD to true with 10 degrees east
  store.set_depth_settings(true);
  feed(999.0, "#0,117,1");                     // Alt0 shows BSP
  feed(1000.1, "#0,1,6.0,6,355");
  feed(1000.9, "#0,1,6.2,6,356,17,3.0");       // the last in its second counts
  feed(1001.5, "#0,1,6.4");
  // 1002 and 1003 bring nothing; at 1006 BSP has been stale for two seconds.
  feed(1006.2, "#0,1,7.0,6,358");
  feed(1007.999, "#0,1,7.5");

  const struct {
    std::string_view name;
    Samples expected;  // seconds 1000 .. 1008
  } cases[] = {
      {"BSP", {6.2f, 6.4f, {}, {}, {}, {}, 7.0f, 7.5f, {}}},
      {"TWD", {6.0f, {}, {}, {}, {}, {}, 8.0f, {}, {}}},  // 356 + 10 and 358 + 10, modulo 360
      {"Depth (m)", {3.0f, {}, {}, {}, {}, {}, {}, {}, {}}},
      {"Depth (ft)", {static_cast<float>(3.0 * METRES_TO_FEET), {}, {}, {}, {}, {}, {}, {}, {}}},
      // An Alt record samples its source's values at their own times.
      {"Alt0", {6.2f, 6.4f, {}, {}, {}, {}, 7.0f, 7.5f, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(samples(c.name, 1009, 9), c.expected) << c.name;
  // Before the first value and after the end asked for: no samples.
  EXPECT_EQ(samples("BSP", 1001, 3), (Samples{{}, {}, 6.2f}));
  // A name without a record, and a text record, keep no history.
  store.update_channel_string("Sail", "J2");
  EXPECT_EQ(samples("Nothing", 1009, 9), std::nullopt);
  EXPECT_EQ(samples("Sail", 1009, 9), std::nullopt);
  EXPECT_TRUE(errors.empty());
}

// What a tile shows is what the history, and every reading of the record, holds.
TEST_F(History, EveryNumberIsTheTilesNumberInItsUnit) {
  store.set_boatlength_settings(true, 19.4);
  store.set_bearing_settings(true, true, -2.5);
  store.set_depth_settings(true);
  feed(1000.5, "#0,84,0.607,204,0.00342,6,350,17,3.1,351,4.2,1,6.54,172,0.5,117,204");
  const struct {
    std::string_view name;
    std::string_view unit;
  } cases[] = {
      {"Dist Line m", "m"}, {"Dist Line BL", "BL"}, {"Time Gun", "s"},    {"TWD", "\xC2\xB0T"},
      {"Depth (m)", "m"},   {"Depth (ft)", "ft"},   {"Depth Aft", "ft"}, {"BSP", "kn"},
      {"User0", ""},        {"Alt0", "s"},  // Alt0 shows Time Gun
  };
  std::vector<std::string_view> names;
  for (const auto& c : cases) names.push_back(c.name);
  const auto shown = store.get_shown_channels(names);
  const auto series = store.get_history(names, 1001, 1);
  ASSERT_EQ(shown.size(), std::size(cases));
  ASSERT_EQ(series.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& [rec, reading] = shown[i];
    EXPECT_TRUE(test::tile_shows(rec.display_value, reading.value)) << rec.display_value << " " << reading.value;
    EXPECT_EQ(reading.unit, cases[i].unit);
    EXPECT_EQ(series[i].unit, cases[i].unit);
    EXPECT_EQ(series[i].samples[0], static_cast<float>(reading.value));
  }
  // The tile's number, not the feed's: nautical miles and days are no use on a chart.
  EXPECT_DOUBLE_EQ(shown[0].second.value, 0.607 * 1852);
  EXPECT_DOUBLE_EQ(shown[2].second.value, 0.00342 * 24 * 60 * 60);
  EXPECT_EQ(shown[0].first.value, 0.607);  // the watch's value as it always was
}

// A setting that changes a record's unit starts its history again: a chart never mixes two.
TEST_F(History, AUnitSettingChangedStartsTheHistoryAgain) {
  store.set_boatlength_settings(true, 15.0);
  feed(1000.5, "#0,84,0.1,6,350,351,4.0,1,6.5");
  store.set_boatlength_settings(true, 10.0);
  store.set_bearing_settings(true, true, 5.0);
  store.set_depth_settings(true);
  feed(1001.5, "#0,84,0.1,6,350,351,4.0,1,6.6");
  const struct {
    std::string_view name;
    Samples expected;  // seconds 1000, 1001
  } cases[] = {
      {"Dist Line BL", {{}, static_cast<float>(0.1 * 1852 / 10.0)}},  // a new boat length
      {"TWD", {{}, 355.0f}},                                          // to true
      {"Depth Aft", {{}, static_cast<float>(4.0 * METRES_TO_FEET)}},  // to feet, under its own name
      {"Dist Line m", {185.2f, 185.2f}},                              // metres either way
      {"BSP", {6.5f, 6.6f}},
  };
  for (const auto& c : cases) EXPECT_EQ(samples(c.name, 1002, 2), c.expected) << c.name;
}

TEST_F(History, AnglesAreMarkedByTheCatalogueOrTheirName) {
  feed(1000.5, "#0,1,6,4,-40,6,300,9,200,30,12.4");
  const std::string_view names[] = {"BSP", "TWA", "TWD", "Course", "Volts"};
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& s : store.get_history(names, 1001, 1)) got.emplace_back(s.name, s.angle);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"BSP", false}, {"TWA", true}, {"TWD", true}, {"Course", true}, {"Volts", false}}));
}

TEST_F(History, TheRingKeepsItsLengthAcrossWrapsLengthChangesAndClockSteps) {
  store.set_history_minutes(1);
  // Three minutes of one value a second: value = the second's offset.
  for (int s = 0; s < 180; ++s) feed(1000.5 + s, "#0,1," + std::to_string(s));
  Samples last_minute;
  for (int s = 120; s < 180; ++s) last_minute.emplace_back(static_cast<float>(s));
  EXPECT_EQ(samples("BSP", 1180, 60), last_minute);
  // What the ring no longer holds is no sample, not an old value in its place.
  Samples edge(10, std::nullopt);
  for (int s = 120; s < 130; ++s) edge.emplace_back(static_cast<float>(s));
  EXPECT_EQ(samples("BSP", 1130, 20), edge);

  // Longer: the minute held stays, the rest fills as values come.
  store.set_history_minutes(2);
  feed(1180.5, "#0,1,180");
  Samples two_minutes(59, std::nullopt);
  for (int s = 120; s <= 180; ++s) two_minutes.emplace_back(static_cast<float>(s));
  EXPECT_EQ(samples("BSP", 1181, 120), two_minutes);

  // A gap longer than the ring leaves nothing of before it.
  feed(1500.5, "#0,1,1");
  Samples only_latest(119, std::nullopt);
  only_latest.emplace_back(1.0f);
  EXPECT_EQ(samples("BSP", 1501, 120), only_latest);

  // The clock nudged back a second: the value is the latest second's. Stepped
  // back further: the samples' times no longer hold and the ring starts again.
  feed(1499.7, "#0,1,2");
  EXPECT_EQ(samples("BSP", 1501, 2), (Samples{{}, 2.0f}));
  feed(1400.2, "#0,1,3");
  EXPECT_EQ(samples("BSP", 1501, 2), (Samples{{}, {}}));
  EXPECT_EQ(samples("BSP", 1401, 2), (Samples{{}, 3.0f}));

  // Off: nothing kept, no memory held; on again, it starts from nothing.
  store.set_history_minutes(0);
  feed(1401.5, "#0,1,4");
  EXPECT_EQ(samples("BSP", 1402, 1), std::nullopt);
  EXPECT_EQ(store.history_bytes(), 0u);
  store.set_history_minutes(1);
  feed(1402.5, "#0,1,5");
  EXPECT_EQ(samples("BSP", 1403, 3), (Samples{{}, {}, 5.0f}));
  EXPECT_EQ(store.history_bytes(), 60 * sizeof(float));

  // A gap after the ring has wrapped: its seconds hold no sample, not the
  // values of a minute before.
  for (int s = 0; s < 90; ++s) feed(2000.5 + s, "#0,4," + std::to_string(s));
  feed(2100.5, "#0,4,100");
  Samples gap{89.0f};
  gap.resize(11, std::nullopt);
  gap.emplace_back(100.0f);
  EXPECT_EQ(samples("TWA", 2101, 12), gap);
}

TEST_F(History, AtMostTheBoundOfChannelsWithOneReportAndADroppedRecordFreesItsPlace) {
  const std::size_t bound = ChannelHistory::kMaxChannels;
  // Unknown numbers make records named by their number.
  for (std::size_t i = 0; i < bound + 20; ++i) feed(1000.5, "#0," + std::to_string(5000 + i) + ",1.5");
  feed(1001.5, "#0,5000,2.5," + std::to_string(5000 + bound) + ",3.5");
  EXPECT_EQ(store.history_channels(), bound);
  EXPECT_EQ(store.get_all_channels().size(), bound + 20);  // every record is still served
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "History full (512 channels): channel " + std::to_string(5000 + bound) +
                           " and any further channel keep no trend (reported once per Start)");
  EXPECT_EQ(samples("5000", 1002, 2), (Samples{1.5f, 2.5f}));
  EXPECT_EQ(samples(std::to_string(5000 + bound), 1002, 2), std::nullopt);
  // Memory follows what is held: two seconds take one block per channel.
  EXPECT_EQ(store.history_bytes(), bound * ChannelHistory::kBlockSeconds * sizeof(float));

  // The catalogue names channel 5000 now: its old record goes, with its
  // history, and the place it held is free for the next channel to come.
  files.write_user_catalogue(std::string(kCatalogue).replace(std::string(kCatalogue).find("</channels>"), 0,
                                                              "<ch id=\"5000\" name=\"Named\"/>"));
  store.forget_renamed(catalogue->reload_channels());
  EXPECT_EQ(samples("5000", 1002, 2), std::nullopt);
  EXPECT_EQ(store.history_channels(), bound - 1);
  feed(1002.5, "#0,5000,4.5");
  EXPECT_EQ(samples("Named", 1003, 3), (Samples{{}, {}, 4.5f}));
  EXPECT_EQ(store.history_channels(), bound);
  EXPECT_EQ(errors.size(), 1u);  // once per Start
}

}  // namespace
}  // namespace kv3
