/*
 * Feeds text to the parser of Expedition sentences and looks at what it leaves behind: records in
 * a real store, names in a real catalogue, and the commands, log lines and errors caught by
 * callbacks. A fixture loads a small catalogue before each test and shares it between the session
 * and the store, so a learned name shows up in both. The session remembers what was already
 * requested or reported, which is why some tests reset it to act as a new Start and why the order
 * of sentences within a test matters. The last tests need no fixture and cover the command
 * checksum and random bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

// The gaps matter as much as the entries: 999 and 270 have no name here, so their records are
// stored under the number's text, while 117 and 175 appear as Alt0 and User3.
constexpr const char* kCatalogue = R"x(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <ch id="1" name="BSP"/>
  <ch id="2" name="AWA"/>
  <ch id="17" name="Depth (m)"/>
  <ch id="117" name="Alt0"/>
  <ch id="175" name="User3"/>
  <ch id="180" name="User8"/>
  <ch id="205" name="Time Line" time="T"/>
</channels>
)x";

// The parser against a real store, a recording command sender and a log.
class Parser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be in place before the reload, since the reload is what reads it. Session
    // and store already hold this same catalogue object, so they see the channels without being
    // built again.
    files.write_user_catalogue(kCatalogue);
    catalogue->reload_channels();
  }
  std::string parse(std::string_view sentence) { return parse_into(store, sentence); }
  std::string parse_into(ExpeditionDataStore& into, std::string_view sentence) {
    return std::string(parse_expedition_packet(sentence, into, session, send, log, error));
  }
  std::optional<std::string> shown(std::string_view name) {
    const auto rec = store.get_channel(name);
    if (!rec) return std::nullopt;
    return rec->display_value;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& rec : store.get_all_channels()) out.push_back(rec.name);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The files come first so that they
  // outlive everything reading them, and the catalogue must precede the session and the store,
  // whose initialisers take it.
  test::IsolatedFiles files;
  std::shared_ptr<ChannelCatalogue> catalogue = std::make_shared<ChannelCatalogue>();
  ExpeditionSession session{catalogue};
  ExpeditionDataStore store{catalogue};
  std::vector<std::string> sent;
  std::vector<std::string> logged;
  SendCommand send = [this](std::string_view c) {
    sent.emplace_back(c);
    return true;
  };
  LogLine log = [this](std::string_view t) { logged.emplace_back(t); };
  std::vector<std::string> errors;
  LogLine error = [this](std::string_view t) { errors.emplace_back(t); };
};

// An external sentence with one pair (channel, 1) per channel number in [first, end).
std::string external_sentence(std::int64_t first, std::int64_t end) {
  // For the range 5 to 7 this gives "E,5,1,6,1"; an empty range gives just "E".
  std::string s = "E";
  for (std::int64_t ch = first; ch < end; ++ch) s += "," + std::to_string(ch) + ",1";
  return s;
}

TEST_F(Parser, EachBoundSkipsWhatPassesItWithOneErrorPerStart) {
  constexpr std::size_t kUserChannels = USER_CHANNEL_END - USER_CHANNEL_START + 1;
  const auto cap = static_cast<std::int64_t>(ExpeditionDataStore::kMaxRecords);
  // Exactly 256 characters, 254 zeros and two digits, so it sits on the name bound; one more zero
  // in front makes 257 and still reads as 42.
  const std::string zeros_42_256 = std::string(254, '0') + "42";  // reads as channel 42
  struct Case {
    const char* bound;
    std::vector<std::string> fill;  // up to the bound: all of it kept, nothing reported
    std::string past;               // skipped and reported
    std::string past_again;         // skipped, not reported
    std::string error;
    std::function<void(ExpeditionDataStore&)> check;  // at the end
    int history_minutes = ExpeditionDataStore::kDefaultHistoryMinutes;
  };
  // The User channels come first and the remaining places go to other numbers, so the fill holds
  // MAX_LEARNED_CHANNEL_NAMES names in total. With a place counted for each User channel, a full
  // table refuses 400000 but still lets 175 be renamed.
  std::vector<std::string> names_to_the_bound;
  for (std::int64_t ch = USER_CHANNEL_START; ch <= USER_CHANNEL_END; ++ch)
    names_to_the_bound.push_back("#S,CHANNELNAME," + std::to_string(ch) + ",x,U" + std::to_string(ch));
  for (std::size_t i = 0; i < MAX_LEARNED_CHANNEL_NAMES - kUserChannels; ++i)
    names_to_the_bound.push_back("#S,CHANNELNAME," + std::to_string(300000 + i) + ",x,N" + std::to_string(i));

  const Case cases[] = {
      {"records",
       {external_sentence(100000, 100000 + cap)},
       "E,200000,1",
       "#0,A,J1,200001,1",
       "Channel table full (10000 records): channel 200000 skipped (reported once per Start)",
       [&](ExpeditionDataStore& s) {
         parse_into(s, "E,100000,3");
         EXPECT_EQ(s.get_status().channel_count, ExpeditionDataStore::kMaxRecords);
         EXPECT_EQ(s.get_channel("200000"), std::nullopt);
         EXPECT_EQ(s.get_channel("Sail"), std::nullopt);
         EXPECT_EQ(s.get_channel("100000")->value, 3.0);  // what is held is still updated
       },
       0},  // the history's own bound is below this one
      {"channels with history",
       {external_sentence(100000, 100000 + static_cast<std::int64_t>(ChannelHistory::kMaxChannels))},
       "E,200000,1",
       "E,200001,1",
       "History full (512 channels): channel 200000 and any further channel keep no trend (reported once per Start)",
       [&](ExpeditionDataStore& s) {
         EXPECT_EQ(s.history_channels(), ChannelHistory::kMaxChannels);
         EXPECT_EQ(s.get_channel("200001")->value, 1.0);  // the record is kept and served all the same
       }},
      {"learned names",
       names_to_the_bound,
       "#S,CHANNELNAME,400000,x,Late",
       "#S,CHANNELNAME,400001,x,Later",
       "Channel name table full (10000 names): name of channel 400000 skipped (reported once per Start)",
       [&](ExpeditionDataStore& s) {
         parse_into(s, "#S,CHANNELNAME,175,x,Renamed");
         EXPECT_EQ(catalogue->get_channel_name("400000"), "400000");
         EXPECT_EQ(catalogue->get_channel_name("300000"), "N0");
         EXPECT_EQ(catalogue->get_channel_name("175"), "Renamed");  // User channels always have room
       }},
      {"name length of a channel",
       {"E," + zeros_42_256 + ",1"},
       "E,0" + zeros_42_256 + ",1",
       "E,5" + std::string(1 << 20, ' ') + ",1",
       "Channel name longer than 256 bytes: channel 42 skipped (reported once per Start)",
       [&](ExpeditionDataStore& s) {
         EXPECT_EQ(s.get_status().channel_count, 1u);
         // 42 is not in the catalogue, so the record keeps the channel text as it was written,
         // zeros included, and is found under that.
         EXPECT_EQ(s.get_channel(zeros_42_256)->value, 1.0);
       }},
      {"name length of a reported name",
       {"E,175,1", "#S,CHANNELNAME,175,x," + std::string(256, 'a')},
       "#S,CHANNELNAME,175,x," + std::string(257, 'b'),
       "#S,CHANNELNAME,180,x," + std::string(1 << 20, 'c'),
       "Channel name longer than 256 bytes: name of channel 175 skipped (reported once per Start)",
       [&](ExpeditionDataStore& s) {
         EXPECT_EQ(catalogue->get_channel_name("175"), std::string(256, 'a'));
         EXPECT_EQ(catalogue->get_channel_name("180"), "User8");
         EXPECT_EQ(s.get_channel(std::string(256, 'a'))->value, 1.0);
         EXPECT_EQ(s.get_status().channel_count, 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    session.reset_channel_name_requests();  // a Start: requests and reported names forgotten, catalogue read again
    // Needed between cases: the learned-names case leaves 180 called U180, while the last case
    // expects User8 back from the file.
    catalogue->reload_channels();
    ExpeditionDataStore fresh{catalogue};
    // Zero minutes in the records case keeps history out of it; otherwise its 10000 channels would
    // pass the history's 512 first and raise that error during the fill.
    fresh.set_history_minutes(c.history_minutes);
    errors.clear();
    logged.clear();
    for (const auto& sentence : c.fill) parse_into(fresh, sentence);
    EXPECT_EQ(errors, std::vector<std::string>{});
    // The fill can log lines of its own, for example for accepted names, so the later check
    // compares against this count and not against zero.
    const std::size_t info_lines = logged.size();

    parse_into(fresh, c.past);
    parse_into(fresh, c.past_again);
    EXPECT_EQ(errors, std::vector<std::string>{c.error});
    EXPECT_EQ(logged.size(), info_lines);  // nothing skipped passes for applied

    // The session forgets what it reported while the store and the learned names stay full. The
    // same sentence is therefore skipped again, and its error comes a second time with the same
    // text.
    session.reset_channel_name_requests();  // as at a Start
    parse_into(fresh, c.past);
    EXPECT_EQ(errors, (std::vector<std::string>{c.error, c.error}));
    c.check(fresh);
  }
}

TEST_F(Parser, AFloodOfDistinctChannelsLeavesTheTableAtItsBound) {
  ExpeditionDataStore flooded{catalogue};
  // BSP takes the first of the 10000 places, leaving 9999 for the flood. These go to 1000000 up to
  // 1009998, which is why that number is the last record below.
  parse_into(flooded, "#0,1,6.5");
  constexpr std::int64_t kChannels = 1'000'000;
  constexpr std::int64_t kPerSentence = 1000;
  for (std::int64_t first = 1'000'000; first < 1'000'000 + kChannels; first += kPerSentence)
    parse_into(flooded, external_sentence(first, first + kPerSentence));
  EXPECT_EQ(flooded.get_status().channel_count, ExpeditionDataStore::kMaxRecords);
  EXPECT_EQ(errors.size(), 2u);  // one for the history's bound, one for the table's
  const auto records = flooded.get_all_channels();
  EXPECT_EQ(records.front().name, "BSP");  // the first stored are the ones kept
  EXPECT_EQ(records.back().name, "1009998");
  parse_into(flooded, "#0,1,7.5");
  EXPECT_EQ(flooded.get_channel("BSP")->display_value, "7.5");
}

TEST_F(Parser, DataSentenceStoresPairsAndAnswersTheTrimmedSentence) {
  // The answer loses the outer spaces but keeps the checksum part, which is cut off just for
  // reading the pairs.
  EXPECT_EQ(parse("  #BOAT1,1,6.5,2,7.1*3A  "), "#BOAT1,1,6.5,2,7.1*3A");
  EXPECT_EQ(store.get_status().boat_id, "BOAT1");
  EXPECT_EQ(shown("BSP"), "6.5");
  EXPECT_EQ(shown("AWA"), "7");
}

TEST_F(Parser, SentenceShapes) {
  struct Case {
    const char* sentence;
    std::vector<std::string> stored;  // record names afterwards, in order
    // nullopt means that no boat id was set; the sentence "#,,", in contrast, does set one, the
    // empty text.
    std::optional<std::string> boat_id;
  };
  const Case cases[] = {
      {"#BOAT1,1", {}, std::nullopt},                     // too short: ignored whole
      {"#BOAT1,1,6.5,2", {"BSP"}, "BOAT1"},               // unpaired last field
      {"#BOAT1,A,J1,M,Mark 3", {"Sail", "SailMark"}, "BOAT1"},
      {"#BOAT1,N,Code 0,a,1", {"SailNext"}, "BOAT1"},     // sail letters are case-sensitive
      {"#BOAT1,270,5,269,1,271,2", {}, "BOAT1"},          // ignored numbers
      {"E,270,5", {"270"}, std::nullopt},                 // ... but not in external sentences
      {"E,A,J1", {}, std::nullopt},
      {"E,", {}, std::nullopt},
      {"#BOAT1,5,abc,x,5,1,6.5", {"BSP"}, "BOAT1"},       // bad pairs skipped, the rest kept
      {"#BOAT1,1, 1e2", {"BSP"}, "BOAT1"},
      {"#BOAT1, 1 ,6.5", {"BSP"}, "BOAT1"},               // the channel text is read with its spaces
      {"#BOAT1,007,6.5", {"007"}, "BOAT1"},
      {"#BOAT1,205,nan,1,2", {"BSP"}, "BOAT1"},           // unformattable time skips that pair
      {"#S,STATUS,1,2", {}, "S"},                         // another #S sentence is a data sentence
      {"#BOAT1,1,0x10,2,1_0", {}, "BOAT1"},
      {"e,1,2", {}, std::nullopt},
      {"X,1,2", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"#", {}, std::nullopt},
      {"#,,", {}, ""},
      {"*#BOAT1,1,2", {}, std::nullopt},                  // everything after "*" is cut first
      {"#BOAT1,1,2*,2,3", {"BSP"}, "BOAT1"},
  };
  for (const Case& c : cases) {
    // A new store for each row, so a record or boat id left by one sentence cannot make the next
    // row pass.
    ExpeditionDataStore fresh{catalogue};
    EXPECT_EQ(parse_expedition_packet(c.sentence, fresh, session, send, log), c.sentence);
    std::vector<std::string> got;
    for (const auto& rec : fresh.get_all_channels()) got.push_back(rec.name);
    EXPECT_EQ(got, c.stored) << c.sentence;
    EXPECT_EQ(fresh.get_status().boat_id, c.boat_id) << c.sentence;
  }
}

TEST_F(Parser, SailTextIsKeptUnchanged) {
  parse("#BOAT1,A,J1,M,Mark 3");
  EXPECT_EQ(shown("Sail"), "J1");
  EXPECT_EQ(shown("SailMark"), "Mark 3");
}

TEST_F(Parser, AltPairsMapAndLog) {
  // The value of an Alt pair is a channel number, cut to a whole one: 17.9 points at 17. The
  // record Alt0 then carries the name and value of that channel, 4.2 from the pair before, not the
  // 17.9 itself.
  parse("#BOAT1,17,4.2,117,17.9");
  EXPECT_EQ(logged, std::vector<std::string>{"Alt channel 117 -> 17 (Depth (m))"});
  EXPECT_EQ(store.get_channel("Alt0")->display_name, "Depth (m)");
  EXPECT_EQ(store.get_channel("Alt0")->value, 4.2);
  EXPECT_EQ(store.get_channel("117"), std::nullopt);

  logged.clear();
  // Cutting goes toward zero, so -3.7 gives -3 and not -4. A number the catalogue does not know
  // stands as its own name in the log line.
  parse("#BOAT1,117,-3.7");
  parse("#BOAT1,117,99.5");
  parse("E,117,1");  // external: mapped, not logged
  EXPECT_EQ(logged, (std::vector<std::string>{"Alt channel 117 -> -3 (-3)", "Alt channel 117 -> 99 (99)"}));
  parse("#BOAT1,1,6.5");
  EXPECT_EQ(store.get_channel("Alt0")->display_name, "BSP");

  logged.clear();
  // None of these fits a 64-bit integer once cut, so no log line may follow. The least such
  // integer, -2^63, is still accepted just below.
  for (const char* bad : {"#BOAT1,117,nan", "#BOAT1,117,inf", "#BOAT1,117,1e300", "#BOAT1,117,-1e19"}) parse(bad);
  EXPECT_TRUE(logged.empty());
  parse("#BOAT1,117,-9223372036854775808");
  EXPECT_EQ(logged, std::vector<std::string>{"Alt channel 117 -> -9223372036854775808 (-9223372036854775808)"});
}

// Expedition repeats every Alt mapping in every snapshot: one line per change.
TEST_F(Parser, AnAltMappingIsLoggedWhenItChanges) {
  struct Snapshot {
    const char* sentence;
    std::vector<std::string> lines;
  };
  const Snapshot snapshots[] = {
      {"#BOAT1,117,17,118,1", {"Alt channel 117 -> 17 (Depth (m))", "Alt channel 118 -> 1 (BSP)"}},
      {"#BOAT1,117,17,118,1", {}},
      {"#BOAT1,117,17.6,118,1", {}},                    // the same channel once truncated
      {"#BOAT1,117,1,118,1", {"Alt channel 117 -> 1 (BSP)"}},
      {"#BOAT1,118,1", {}},                              // 117 left out of this one
      {"#BOAT1,117,1,118,1", {}},                        // and back unchanged
      {"#BOAT1,117,nan,118,17", {"Alt channel 118 -> 17 (Depth (m))"}},
  };
  // The rows form one sequence: store and session are kept between them, so the expected lines of
  // a row depend on the mappings left by the rows above. In the last one the nan yields no line
  // for 117 while 118 still moves from 1 to 17.
  for (const Snapshot& snapshot : snapshots) {
    logged.clear();
    parse(snapshot.sentence);
    EXPECT_EQ(logged, snapshot.lines) << snapshot.sentence;
  }
}

TEST_F(Parser, ChannelNameRepliesRenameCatalogueAndRecord) {
  parse("#BOAT1,175,1.5");
  EXPECT_EQ(sent, std::vector<std::string>{"#S,GETCHANNELNAME,175"});
  // Of the two names the reply carries, the last one is stored, and the "*12" is no part of it.
  EXPECT_EQ(parse("#S,CHANNELNAME,175,Long name,Foil*12"), "#S,CHANNELNAME,175,Long name,Foil*12");
  EXPECT_EQ(catalogue->get_channel_name("175"), "Foil");
  EXPECT_EQ(names(), std::vector<std::string>{"Foil"});
  EXPECT_EQ(logged, std::vector<std::string>{"User channel 175 name: Foil"});
  parse("#BOAT1,175,2.5");
  EXPECT_EQ(shown("Foil"), "2.50");

  // Same name again: logged, nothing moves.
  parse("#s,channelname,175,a,Foil");
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_EQ(names(), std::vector<std::string>{"Foil"});

  // Any channel number; one without a catalogue name renames the record under its number.
  parse("E,999,3");
  parse("#S,CHANNELNAME,999,x,Nine");
  EXPECT_EQ(names(), (std::vector<std::string>{"Foil", "Nine"}));
}

TEST_F(Parser, MalformedRepliesChangeNothing) {
  parse("#BOAT1,175,1.5");
  // Four ways to be malformed: the last name is missing, it is empty, the channel is no number, or
  // the "*" comes early and cutting there removes the last name.
  for (const char* reply : {"#S,CHANNELNAME,175,Long name", "#S,CHANNELNAME,175,Long name,",
                            "#S,CHANNELNAME,abc,Long,Foil", "#S,CHANNELNAME,175,Long*,Foil"}) {
    EXPECT_EQ(parse(reply), reply);
    EXPECT_EQ(catalogue->get_channel_name("175"), "User3") << reply;
    EXPECT_EQ(store.get_status().boat_id, "BOAT1") << reply;  // not taken as a data sentence
  }
  EXPECT_EQ(names(), std::vector<std::string>{"User3"});
  EXPECT_TRUE(logged.empty());
}

TEST_F(Parser, UserChannelNamesAreRequestedOncePerStart) {
  parse("#BOAT1,180,1");
  parse("#BOAT1,180,2,180,3");
  parse("#BOAT1,181,abc");  // the request comes before the value is read
  EXPECT_EQ(sent, (std::vector<std::string>{"#S,GETCHANNELNAME,180", "#S,GETCHANNELNAME,181"}));
  session.reset_channel_name_requests();
  parse("#BOAT1,180,1");
  EXPECT_EQ(sent.size(), 3u);

  // Without a TCP client nothing is sent and nothing recorded.
  session.reset_channel_name_requests();
  sent.clear();
  // With an empty callback the channel must not count as asked for; otherwise the next call, which
  // can send, would stay silent about 182.
  parse_expedition_packet("#BOAT1,182,1", store, session, {}, log);
  parse("#BOAT1,182,1");
  EXPECT_EQ(sent, std::vector<std::string>{"#S,GETCHANNELNAME,182"});

  // A failed send is not retried.
  SendCommand failing = [this](std::string_view c) {
    sent.emplace_back(c);
    return false;
  };
  parse_expedition_packet("#BOAT1,183,1", store, session, failing, log);
  parse_expedition_packet("#BOAT1,183,1", store, session, failing, log);
  EXPECT_EQ(sent.back(), "#S,GETCHANNELNAME,183");
  // One request for 182 from above and one for 183: the second call found 183 already marked
  // although its send had failed.
  EXPECT_EQ(sent.size(), 2u);
}

// Two links on one catalogue: what one asked for or reported, the other asks for and reports again.
TEST_F(Parser, EachSessionAsksAndReportsForItself) {
  ExpeditionSession other{catalogue};
  const std::string too_long = "#S,CHANNELNAME,175,x," + std::string(257, 'b');
  for (ExpeditionSession* link : {&session, &other}) {
    for (int twice = 0; twice < 2; ++twice) {
      parse_expedition_packet("#BOAT1,180,1", store, *link, send, log, error);
      parse_expedition_packet(too_long, store, *link, send, log, error);
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"#S,GETCHANNELNAME,180", "#S,GETCHANNELNAME,180"}));
  const std::string report =
      "Channel name longer than 256 bytes: name of channel 175 skipped (reported once per Start)";
  EXPECT_EQ(errors, (std::vector<std::string>{report, report}));
}

TEST(CommandChecksum, XorOfEveryCharacterInUpperCaseHex) {
  EXPECT_EQ(calculate_command_checksum("#S,GETCHANNELNAME,172"), "56");
  EXPECT_EQ(calculate_command_checksum("#S,GETCHANNELNAME,175"), "51");
  EXPECT_EQ(calculate_command_checksum("#S,GETCHANNELNAME,203"), "53");
  // Traced in hex, the running XOR over these eight characters goes 23, 64, 48, 79, 4B, 65, 56,
  // 62; the leading "#" counts too.
  EXPECT_EQ(calculate_command_checksum("#G,12.34"), "62");
  EXPECT_EQ(calculate_command_checksum(""), "00");
  EXPECT_EQ(calculate_command_checksum("\x0A"), "0A");
  EXPECT_EQ(build_command_line("#S,GETCHANNELNAME,172"), "#S,GETCHANNELNAME,172*56\r\n");
}

TEST(ParserRobustness, ArbitraryBytesNeverCrash) {
  const auto catalogue = std::make_shared<ChannelCatalogue>();  // never read: empty
  ExpeditionDataStore store{catalogue};
  ExpeditionSession session{catalogue};
  std::string s;
  // A fixed start makes the sequence the same on each run, so a failure can be repeated.
  unsigned seed = 12345;
  const char alphabet[] = "#E,*ASMN0123456789.-+e inf\x01\xFF\xC2\xB0";
  for (int i = 0; i < 20000; ++i) {
    s.clear();
    const int len = static_cast<int>((seed >> 8) % 40);
    for (int k = 0; k < len; ++k) {
      seed = seed * 1103515245 + 12345;
      // The minus one leaves out the string's closing NUL, which would otherwise be drawn too.
      s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
    }
    // Random text seldom starts like a data sentence; the prefix takes every third one past that
    // check and into the pairs.
    if (i % 3 == 0) s.insert(0, "#B,");
    const auto answer = parse_expedition_packet(s, store, session);
    EXPECT_LE(answer.size(), s.size());
  }
}

}  // namespace
}  // namespace kv3
