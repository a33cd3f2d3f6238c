/*
 * Drives a channel data store on a hand-set clock over a small known catalogue, and checks the
 * records, status and refusals that come back. Each test gets a fresh fixture, whose set-up writes
 * the catalogue file and reloads it before a value is stored. A value goes in under a name with an
 * optional channel id; the id picks the catalogue entry, which with the current settings decides
 * text, colour and derived records. Results are read back by name, so tests set an option first,
 * then store the value, then look. Several tests build on earlier steps in the same store, so the
 * order of their statements matters.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kv3_bridge/bridge.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

// The raw string needs the delimiter x because the name "Depth (m)" contains a closing bracket
// followed by a quote, which would end a plain raw string early. Tests depend on these exact
// attributes: colours, precisions and ids are repeated in their expected values, and the rename
// test searches this text.
constexpr const char* kCatalogue = R"x(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <ch id="1" name="BSP"/>
  <ch id="4" name="TWA" colour="G"/>
  <ch id="13" name="HDG" bearing="B"/>
  <ch id="6" name="TWD" colour="Y" precision="2" bearing="B"/>
  <ch id="17" name="Depth (m)" colour="R"/>
  <ch id="351" name="Depth Aft" />
  <ch id="30" name="Volts" precision="0"/>
  <ch id="84" name="Dist Line" colour="Y" nm_m="m" precision="2"/>
  <ch id="93" name="MagVar"/>
  <ch id="205" name="Time Line" time="T" precision="2"/>
  <ch id="206" name="Burn" colour="Y" time="T"/>
  <ch id="207" name="BURN" colour="Y"/>
  <ch id="117" name="Alt0"/>
  <ch id="118" name="Alt1"/>
  <ch id="119" name="Alt2"/>
</channels>
)x";

// A store on a hand-set clock, over a small known catalogue.
class Store : public ::testing::Test {
 protected:
  // The catalogue object is built before this runs, so it must be reloaded once the file has been
  // written, or the store would not see these channels.
  void SetUp() override {
    files.write_user_catalogue(kCatalogue);
    catalogue->reload_channels();
  }
  // A missing record fails the test but does not end it: the empty record returned then shows up
  // as a mismatch too, and no empty optional is dereferenced.
  ChannelData get(std::string_view name) {
    auto rec = store.get_channel(name);
    EXPECT_TRUE(rec) << name;
    return rec.value_or(ChannelData{});
  }
  // Members are built in this order and destroyed in reverse, so the files exist before the
  // catalogue is constructed and until after the store is gone.
  test::IsolatedFiles files;
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  double now = 1000.0;
  // The clock reads the member at each call, so assigning to `now` moves the store's time without
  // sleeping. `now` has to be declared before the store that uses it.
  ExpeditionDataStore store{catalogue, [this] { return now; }};
};

// Before the first packet the optional fields are empty rather than zero, so "never heard" differs
// from "heard at time 0".
TEST_F(Store, FreshStatusAndTheFiveSecondWindow) {
  StoreStatus s = store.get_status();
  EXPECT_EQ(s.boat_id, std::nullopt);
  EXPECT_EQ(s.channel_count, 0u);
  EXPECT_EQ(s.last_packet_time, std::nullopt);
  EXPECT_EQ(s.seconds_since_update, std::nullopt);
  EXPECT_FALSE(s.connected);

  store.set_boat_id("BOAT1");
  ASSERT_TRUE(store.update_channel("BSP", 6.5, 1));
  now += 4.9;
  s = store.get_status();
  EXPECT_EQ(s.boat_id, "BOAT1");
  EXPECT_EQ(s.channel_count, 1u);
  EXPECT_EQ(s.last_packet_time, 1000.0);
  // Compared with a tolerance because 1004.9 - 1000.0 is not exactly 4.9 in a double.
  EXPECT_NEAR(*s.seconds_since_update, 4.9, 1e-9);
  EXPECT_TRUE(s.connected);
  // Set directly so that the age is exactly 5.0: the window excludes its end, and 5 seconds of
  // silence already counts as not connected.
  now = 1005.0;
  EXPECT_FALSE(store.get_status().connected);
}

// Two conditions decide `connected`: the link is not marked down, and the last value is less than
// five seconds old. Either kind of value, number or text, clears the down mark; time passing does
// not.
TEST_F(Store, ALinkKnownDownIsNotConnectedUntilTheNextValue) {
  struct Step {
    const char* what;
    std::function<void()> act;
    bool connected;
  };
  // The steps run in sequence on one store and one clock, so moving or removing one changes what
  // the later ones mean. The text value arrives at 1001.0, and the last two steps bring its age to
  // 4.9 and then to 5.0.
  const Step steps[] = {
      {"a value", [&] { store.update_channel("BSP", 6.5, 1); }, true},
      {"the link ends at once after it", [&] { store.set_link_down(); }, false},
      {"time passes inside the window", [&] { now += 1.0; }, false},
      {"the next value", [&] { store.update_channel("BSP", 6.6, 1); }, true},
      {"down again", [&] { store.set_link_down(); }, false},
      {"a text value", [&] { store.update_channel_string("Sail", "J1"); }, true},
      {"silent but up, inside the window", [&] { now += 4.9; }, true},
      {"silent past the window", [&] { now += 0.1; }, false},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(store.get_status().connected, step.connected) << step.what;
  }
}

// The record's fields are, in order, name, value, display text, time stored, colour and display
// name. The value keeps its full 45.4 while the text is rounded to "45", and the catalogue's "G"
// becomes "green".
TEST_F(Store, StoresTheRecordWithDisplayTextAndColour) {
  ASSERT_TRUE(store.update_channel("TWA", 45.4, 4));
  EXPECT_EQ(get("TWA"), (ChannelData{"TWA", 45.4, "45", 1000.0, "green", "TWA"}));
  // The magnetic variation is kept aside for bearing conversion and is also stored as an ordinary
  // record.
  ASSERT_TRUE(store.update_channel("MagVar", 12.5, 93));
  EXPECT_EQ(store.get_received_magvar(), 12.5);
  EXPECT_EQ(get("MagVar").display_value, "12.5");
}

// The first rule that applies wins, so several cases would print differently if two rules changed
// places.
TEST_F(Store, FormattingRulesInOrder) {
  struct Case {
    const char* name;
    double value;
    std::optional<std::int64_t> channel;
    const char* expected;
  };
  // Time is a fraction of a day, so 0.5 is "12h00"; 0.1 nautical miles is 185.2 m, shown as "185".
  // Name rules match part of a name, as in "Targ TWA", and serve channels the catalogue lacks,
  // such as 999. The "Other" rows use the general rule: no decimals from 100, one from 10, two
  // below, by absolute value. Size is judged before rounding, so 99.96 keeps one decimal and
  // prints "100.0". A negative zero prints "0" there, while the angle rule lets -0.4 print "-0".
  const Case cases[] = {
      {"Time Line", 0.5, 205, "12h00"},     // time beats the catalogue precision
      {"Dist Line m", 0.1, 84, "185"},      // metres, 0 decimals, beats precision
      {"Volts", 12.345, 30, "12"},          // catalogue default
      {"TWD", 45.4, 6, "45.40"},            // catalogue default beats the name rule
      {"Targ TWA", 45.4, std::nullopt, "45"},
      {"my Heading", 271.6, 999, "272"},
      {"Heel", -0.4, std::nullopt, "-0"},
      {"Polar %", 99.5, std::nullopt, "100"},
      {"TWS", 12.34, std::nullopt, "12.3"},
      {"SOG", 0.0, std::nullopt, "0.0"},    // rule 6 comes before the zero rule
      {"Trim", 1.26, std::nullopt, "1.3"},
      {"Other", 0.0, std::nullopt, "0"},
      {"Other", -0.0, std::nullopt, "0"},
      {"Other", 123.4, std::nullopt, "123"},
      {"Other", 12.34, std::nullopt, "12.3"},
      {"Other", 1.234, std::nullopt, "1.23"},
      {"Other", 99.96, std::nullopt, "100.0"},
      {"Other", 9.996, std::nullopt, "10.00"},
      {"Other", -150.0, std::nullopt, "-150"},
      {"Other", std::numeric_limits<double>::quiet_NaN(), std::nullopt, "nan"},
      {"Other", -std::numeric_limits<double>::infinity(), std::nullopt, "-inf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.format_value(c.name, c.value, c.channel), c.expected) << c.name << ' ' << c.value;
}

TEST_F(Store, PrecisionOverridesBeatTheCatalogueButNotTimeOrDistance) {
  // Precisions 5 and -1 are out of range and dropped without affecting the rest of the list; for
  // channel 30, given twice, the later entry wins.
  store.set_all_channel_precisions({{6, 0}, {205, 1}, {84, 1}, {30, 2}, {1, 5}, {4, -1}, {30, 1}});
  EXPECT_EQ(store.get_all_channel_precisions(), (ChannelPrecisions{{6, 0}, {205, 1}, {84, 1}, {30, 1}}));
  EXPECT_EQ(store.format_value("TWD", 45.4, 6), "45");
  EXPECT_EQ(store.format_value("Volts", 12.345, 30), "12.3");
  EXPECT_EQ(store.format_value("Time Line", 0.5, 205), "12h00");
  EXPECT_EQ(store.format_value("Dist Line m", 0.1, 84), "185");
  // The name rule gives one decimal, where the general rule would give two. The double nearest
  // 6.55 lies slightly below it, so it rounds down to "6.5".
  EXPECT_EQ(store.format_value("BSP", 6.55, 1), "6.5");  // a 5 was dropped: name rule
}

// Positive is red, negative green, and zero or NaN white, whatever the case of the name. The whole
// name must match: "Burns" falls back to the yellow of channel 206.
TEST_F(Store, BurnIsColouredBySignWhateverItsCatalogueColour) {
  for (const char* name : {"Burn", "BURN", "burn"}) {
    EXPECT_EQ(store.get_color(name, 0.5, 206), "red") << name;
    EXPECT_EQ(store.get_color(name, -0.5, 206), "green") << name;
    EXPECT_EQ(store.get_color(name, 0.0, 206), "white") << name;
    EXPECT_EQ(store.get_color(name, std::nan(""), 206), "white") << name;
  }
  EXPECT_EQ(store.get_color("Burns", 0.5, 206), "yellow");
  EXPECT_EQ(store.get_color("X", 0.5, std::nullopt), "white");
}

// The arguments are: convert to true, use the manual variation, and its value. Without a variation
// to add, the bearing and its name stay as they came, so nothing is labelled true that was not
// converted.
TEST_F(Store, BearingsToTrue) {
  store.set_bearing_settings(true, false, 0.0);
  ASSERT_TRUE(store.update_channel("HDG", 350, 13));  // no MagVar yet: unchanged
  EXPECT_EQ(get("HDG").display_name, "HDG");
  EXPECT_EQ(get("HDG").value, 350);

  ASSERT_TRUE(store.update_channel("MagVar", 15, 93));
  // 350 + 15 = 365, which wraps to 5. The display name gains a degree sign, written as its two
  // UTF-8 bytes, and "T"; the record's own name stays "HDG", so lookups still find it.
  ASSERT_TRUE(store.update_channel("HDG", 350, 13));
  EXPECT_EQ(get("HDG"), (ChannelData{"HDG", 5.0, "5", 1000.0, "white", "HDG \xC2\xB0T"}));

  store.set_bearing_settings(true, true, 0.0);  // manual 0.0 is still a MagVar
  ASSERT_TRUE(store.update_channel("HDG", -10, 13));
  EXPECT_EQ(get("HDG").value, 350.0);
  EXPECT_EQ(get("HDG").display_name, "HDG \xC2\xB0T");
  // Adding 360 to -1e-20 rounds to exactly 360.0 in a double, so the wrapped result can be 360
  // itself, while an input of 360 becomes 0.
  ASSERT_TRUE(store.update_channel("HDG", -1e-20, 13));
  EXPECT_EQ(get("HDG").value, 360.0);
  EXPECT_EQ(get("HDG").display_value, "360");
  ASSERT_TRUE(store.update_channel("HDG", 360, 13));
  EXPECT_EQ(get("HDG").value, 0.0);
  // The sign is checked apart because 0.0 == -0.0 compares equal; a negative zero would pass the
  // line above yet could print as "-0".
  EXPECT_FALSE(std::signbit(get("HDG").value));
  ASSERT_TRUE(store.update_channel("HDG", -360, 13));
  EXPECT_FALSE(std::signbit(get("HDG").value));

  store.set_bearing_settings(false, true, 10.0);
  ASSERT_TRUE(store.update_channel("HDG", 350, 13));
  EXPECT_EQ(get("HDG").display_name, "HDG");
}

// One update can store two records: the channel's own and one derived from it in another unit.
TEST_F(Store, DerivedBoatLengthAndFeetRecords) {
  store.set_boatlength_settings(true, 15.0);
  store.set_depth_settings(true);
  ASSERT_TRUE(store.update_channel("Dist Line m", 0.1, 84));
  EXPECT_EQ(get("Dist Line m"), (ChannelData{"Dist Line m", 0.1, "185", 1000.0, "yellow", "Dist Line m"}));
  // 0.1 nautical miles is 185.2 m, and 185.2 / 15 = 12.35, shown as "12.3". Only the text is in
  // boat lengths: the value stays 0.1, unlike the feet record below, whose value is converted as
  // well.
  EXPECT_EQ(get("Dist Line BL"), (ChannelData{"Dist Line BL", 0.1, "12.3", 1000.0, "yellow", "Dist Line BL"}));

  ASSERT_TRUE(store.update_channel("Depth (m)", 3.0, 17));
  EXPECT_EQ(get("Depth (ft)"), (ChannelData{"Depth (ft)", 3.0 * 3.28084, "9.8", 1000.0, "red", "Depth (ft)"}));
  EXPECT_EQ(get("Depth (m)").display_value, "3.00");

  // Without "(m)" in its name, the feet record takes the channel record's place.
  ASSERT_TRUE(store.update_channel("Depth Aft", 2.0, 351));
  EXPECT_EQ(get("Depth Aft").value, 2.0 * 3.28084);
  // 2.0 m is 6.56 ft. Feet show one decimal, where the general rule would give two.
  EXPECT_EQ(get("Depth Aft").display_value, "6.6");

  // A name without the " m" suffix gets no boat-length record.
  ASSERT_TRUE(store.update_channel("84", 0.1, 84));
  EXPECT_EQ(store.get_channel("8 BL"), std::nullopt);
  // The six are the two distance records, the two for "Depth (m)", the single one for "Depth Aft"
  // and "84".
  EXPECT_EQ(store.get_status().channel_count, 6u);
}

// Zero, negative and NaN lengths are replaced by 15, which avoids a division by zero or a
// meaningless count. A usable length is taken as given: 185.2 / 10 = 18.52.
TEST_F(Store, BoatLengthFallsBackTo15) {
  store.set_boatlength_settings(false, 0.0);
  for (double bad : {0.0, -3.0, std::nan("")}) {
    store.set_boatlength_settings(true, bad);
    ASSERT_TRUE(store.update_channel("Dist Line m", 0.1, 84));
    EXPECT_EQ(get("Dist Line BL").display_value, "12.3") << bad;
  }
  store.set_boatlength_settings(true, 10.0);
  ASSERT_TRUE(store.update_channel("Dist Line m", 0.1, 84));
  EXPECT_EQ(get("Dist Line BL").display_value, "18.5");
}

TEST_F(Store, UnformattableTimeStoresNothing) {
  // Values whose seconds overflow a double are no time either.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY), DBL_MAX, -1e304}) {
    // A day has 86400 seconds, so even -1e304 days comes to -8.64e308 seconds, beyond the range of
    // a double. A refused value leaves no record and does not count as a packet.
    EXPECT_FALSE(store.update_channel("Time Line", bad, 205));
    EXPECT_EQ(store.get_channel("Time Line"), std::nullopt);
    EXPECT_EQ(store.get_status().last_packet_time, std::nullopt);
  }
  ASSERT_TRUE(store.update_channel("Time Line", 0.5, 205));
  // A refusal also leaves a record already held as it was, so the last good time stays on show.
  EXPECT_FALSE(store.update_channel("Time Line", DBL_MAX, 205));
  EXPECT_EQ(get("Time Line").display_value, "12h00");
  // The MagVar capture happens before formatting.
  EXPECT_TRUE(store.update_channel("MagVar", std::nan(""), 93));
  // NaN never compares equal to itself, so it has to be tested with isnan.
  EXPECT_TRUE(std::isnan(*store.get_received_magvar()));
}

// A text record holds 0.0 as its number and the text itself as display value, and it moves the
// last packet time as a number does.
TEST_F(Store, TextRecords) {
  store.update_channel_string("Sail", "J1");
  EXPECT_EQ(get("Sail"), (ChannelData{"Sail", 0.0, "J1", 1000.0, "white", "Sail"}));
  EXPECT_EQ(store.get_status().last_packet_time, 1000.0);
}

// An Alt record keeps its own name but takes value, text, colour, time and display name from the
// channel mapped to it. Its time is that of the source, 1000, not that of the refresh at 1010.
TEST_F(Store, AltRecordsFollowTheMappedChannel) {
  ASSERT_TRUE(store.update_channel("Depth (m)", 4.25, 17));
  now = 1010.0;
  store.set_alt_mapping(117, 17);
  store.set_alt_mapping(118, 4242);  // no catalogue name
  store.set_alt_mapping(119, 205);   // not received yet
  store.update_all_alt_channels();
  EXPECT_EQ(get("Alt0"), (ChannelData{"Alt0", 4.25, "4.25", 1000.0, "red", "Depth (m)"}));
  EXPECT_EQ(store.get_channel("Alt1"), std::nullopt);
  EXPECT_EQ(store.get_channel("Alt2"), std::nullopt);
  EXPECT_EQ(store.get_status().last_packet_time, 1000.0);  // Alt refreshes are not packets

  // Converted bearings show the converted value without the suffix.
  store.set_bearing_settings(true, true, 10.0);
  // 355 + 10 = 365, which wraps to 5, shown as "5.00" by the catalogue's precision of 2.
  ASSERT_TRUE(store.update_channel("TWD", 355, 6));
  store.set_alt_mapping(117, 6);
  store.update_all_alt_channels();
  EXPECT_EQ(get("Alt0"), (ChannelData{"Alt0", 5.0, "5.00", 1010.0, "yellow", "TWD"}));
}

// Channel 999 has no time rule, so NaN can be stored under the name "Time Line". The refresh finds
// that record through channel 205 and formats it as a time, which fails.
TEST_F(Store, AltRecordWhoseValueCannotBeFormattedKeepsItsLastRecord) {
  ASSERT_TRUE(store.update_channel("Time Line", 0.5, 205));
  store.set_alt_mapping(117, 205);
  store.update_all_alt_channels();
  ASSERT_EQ(get("Alt0").display_value, "12h00");
  // A record under the time channel's name holding NaN, stored as another channel.
  ASSERT_TRUE(store.update_channel("Time Line", std::nan(""), 999));
  ASSERT_TRUE(store.update_channel("Depth (m)", 1.0, 17));
  store.set_alt_mapping(118, 17);
  store.update_all_alt_channels();
  EXPECT_EQ(get("Alt0").display_value, "12h00");
  // One Alt channel that cannot be formatted does not stop the refresh of those after it.
  EXPECT_EQ(get("Alt1").display_value, "1.00");
}

// Renaming an unknown name changes nothing. "User3" was stored first, so taking it out moves "BSP"
// to the front, and the lookup by name has to follow that shift.
TEST_F(Store, RenameMovesOnlyThatRecord) {
  ASSERT_TRUE(store.update_channel("User3", 1.5, 175));
  ASSERT_TRUE(store.update_channel("BSP", 6.5, 1));
  store.rename_channel("Nobody", "Foil");
  EXPECT_EQ(store.get_status().channel_count, 2u);
  store.rename_channel("User3", "Foil");
  EXPECT_EQ(store.get_channel("User3"), std::nullopt);
  EXPECT_EQ(get("Foil"), (ChannelData{"Foil", 1.5, "1.50", 1000.0, "white", "Foil"}));
  const auto all = store.get_all_channels();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "BSP");
  EXPECT_EQ(all[1].name, "Foil");
  EXPECT_EQ(get("BSP").value, 6.5);  // index still right after the move
}

TEST_F(Store, RenameKeepsTheOrderOfFirstStoring) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> order;
    double moved_value;
  };
  // A to D hold 1 to 4, so the value shows which record survived: C renamed to B puts 3 in B's
  // place, and the old B is gone.
  const Case cases[] = {
      {"A", "E", {"B", "C", "D", "E"}, 1},  // a new name is stored last
      {"C", "B", {"A", "B", "D"}, 3},       // onto a held name: that record's place
      {"D", "A", {"A", "B", "C"}, 4},
      {"Nobody", "A", {"A", "B", "C", "D"}, 1},
  };
  for (const Case& c : cases) {
    // Each case needs its own store, since a rename changes the order the next would start from.
    ExpeditionDataStore s{catalogue, [this] { return now; }};
    double value = 0;
    for (const char* name : {"A", "B", "C", "D"}) ASSERT_TRUE(s.update_channel(name, ++value, std::nullopt));
    s.rename_channel(c.from, c.to);
    std::vector<std::string> order;
    for (const ChannelData& rec : s.get_all_channels()) {
      order.push_back(rec.name);
      EXPECT_EQ(s.get_channel(rec.name), rec) << c.from << " -> " << c.to;  // the index follows every move
    }
    EXPECT_EQ(order, c.order) << c.from << " -> " << c.to;
    EXPECT_EQ(s.get_channel(c.to)->value, c.moved_value) << c.from << " -> " << c.to;
    EXPECT_EQ(s.get_channel(c.to)->display_name, c.to);
  }
}

// A channel renamed in the catalogue leaves no frozen record under its old
// name, nor under the names of what derives from it; other records stay.
TEST_F(Store, ARenameInTheCatalogueDropsTheOldRecordAndItsDerivedOnes) {
  // Both options are on so that derived records exist, giving seven records before the reload.
  store.set_boatlength_settings(true, 15.0);
  store.set_depth_settings(true);
  ASSERT_TRUE(store.update_channel("BSP", 6.5, 1));
  ASSERT_TRUE(store.update_channel("Dist Line m", 0.1, 84));
  ASSERT_TRUE(store.update_channel("Depth (m)", 3.0, 17));
  ASSERT_TRUE(store.update_channel("TWA", 40, 4));
  ASSERT_TRUE(store.update_channel("Volts", 12.5, 30));
  std::string xml = kCatalogue;
  // The quotes are part of the search text, so that a whole attribute value is matched. Each text
  // must occur in the catalogue: replacing at a position that was not found throws.
  for (const auto& [from, to] : {std::pair{"\"BSP\"", "\"Boat Spd\""}, {"\"Dist Line\"", "\"Line\""},
                                 {"\"Depth (m)\"", "\"Depth\""}, {" precision=\"0\"", ""}})
    xml.replace(xml.find(from), std::string_view(from).size(), to);
  const std::string_view twa = "<ch id=\"4\" name=\"TWA\" colour=\"G\"/>";
  xml.replace(xml.find(twa), twa.size(), "");
  files.write_user_catalogue(xml);
  // Must follow the write, since the reload compares the new names with those the records were
  // stored under.
  reload_catalogue(store);
  std::vector<std::string> names;
  for (const ChannelData& rec : store.get_all_channels()) names.push_back(rec.name);
  // TWA left the catalogue: its values now come under "4"; Volts only lost its precision.
  EXPECT_EQ(names, (std::vector<std::string>{"Volts"}));
  ASSERT_TRUE(store.update_channel("Boat Spd", 6.6, 1));
  EXPECT_EQ(get("Boat Spd").value, 6.6);
}

// Unknown names are skipped without leaving a gap, and case counts: "c" does not find "C".
TEST_F(Store, NamedRecordsComeInTheOrderAsked) {
  for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(store.update_channel(name, 1.0, std::nullopt));
  const std::string_view wanted[] = {"C", "nope", "A", "c"};
  std::vector<std::string> got;
  for (const ChannelData& rec : store.get_channels(wanted)) got.push_back(rec.name);
  EXPECT_EQ(got, (std::vector<std::string>{"C", "A"}));
}

// A store at its bound keeps and updates what it holds and makes nothing new.
TEST_F(Store, AFullStoreUpdatesOnlyWhatItHolds) {
  ASSERT_TRUE(store.update_channel("BSP", 6.5, 1));
  // Three records are held before the filling loop, so its names start at "r3", and "r5" and "r7"
  // used below exist.
  ASSERT_TRUE(store.update_channel("Dist Line m", 0.1, 84));  // boat lengths off: no record of them yet
  ASSERT_TRUE(store.update_channel("Depth (m)", 3.0, 17));
  for (std::size_t i = store.get_status().channel_count; i < ExpeditionDataStore::kMaxRecords; ++i)
    ASSERT_TRUE(store.update_channel("r" + std::to_string(i), 1.0, std::nullopt));
  // Switched on only once the store is full, so the next distance update needs a derived record
  // for which there is no room.
  store.set_boatlength_settings(true, 15.0);
  const std::string long_name(MAX_CHANNEL_NAME_BYTES + 1, 'x');

  struct Case {
    const char* what;
    std::function<StoreResult()> update;
    bool stored;
    Refusal refused;
  };
  // `stored` speaks for the channel's own record and `refused` for anything turned away, so both
  // can be set at once: "Dist Line m" takes 0.2 while its boat-length record is refused.
  const Case cases[] = {
      {"a held record", [&] { return store.update_channel("BSP", 7.0, 1); }, true, Refusal::none},
      {"a new record", [&] { return store.update_channel("New", 1.0, 999); }, false, Refusal::table_full},
      {"a held record with a new derived one", [&] { return store.update_channel("Dist Line m", 0.2, 84); }, true,
       Refusal::table_full},
      {"a new text record", [&] { return store.update_channel_string("Sail", "J1"); }, false, Refusal::table_full},
      {"a held text record", [&] { return store.update_channel_string("r5", "J1"); }, true, Refusal::none},
      {"a name too long", [&] { return store.update_channel(long_name, 1.0, 999); }, false, Refusal::name_too_long},
  };
  for (const Case& c : cases) {
    const StoreResult result = c.update();
    EXPECT_EQ(result.stored, c.stored) << c.what;
    EXPECT_EQ(result.refused, c.refused) << c.what;
  }
  EXPECT_EQ(get("BSP").value, 7.0);
  EXPECT_EQ(get("Dist Line m").value, 0.2);
  EXPECT_EQ(store.get_channel("Dist Line BL"), std::nullopt);
  EXPECT_EQ(store.get_channel("New"), std::nullopt);

  // A rename moves a record without making one, so a full store still renames.
  EXPECT_TRUE(store.rename_channel("r7", "Foil"));
  EXPECT_EQ(store.get_all_channels().back().name, "Foil");
  // A refused rename leaves the record under its old name with its value.
  EXPECT_FALSE(store.rename_channel("Foil", long_name));
  EXPECT_EQ(get("Foil").value, 1.0);

  store.set_alt_mapping(118, 17);  // Alt1 would be new
  // Alt0 is not held either, so both refreshes need a new record. The refusal returned names 117,
  // although 118 was mapped first.
  store.set_alt_mapping(117, 1);
  const auto refusal = store.update_all_alt_channels();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->alt_channel_num, 117);
  EXPECT_EQ(refusal->refused, Refusal::table_full);
  EXPECT_EQ(store.get_status().channel_count, ExpeditionDataStore::kMaxRecords);
}

}  // namespace
}  // namespace kv3
