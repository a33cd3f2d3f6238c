/*
 * Checks how a channel catalogue is loaded from XML, renamed, reset and written back, and how
 * times and distances are formatted. Most catalogue tests put a file into an isolated directory,
 * call reload_channels() and then query the names and flags, because a changed file shows up in
 * lookups only after a reload. Names learned through set_channel_name() form a second layer over
 * the file that survives reloads until forgotten. The later tests compare render_channels_xml()
 * output as exact text, then send the shipped catalogue through rows and back to show that reader
 * and writer agree.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include <pugixml.hpp>

#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/text.hpp"
#include "test_support.hpp"

namespace kv3 {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in namespace kv3 beside
// ChannelRename and outside the unnamed namespace. It makes a failed comparison of rename lists
// print entries such as 1: "BSP" -> "Boat Spd".
void PrintTo(const ChannelRename& r, std::ostream* os) {
  *os << r.channel_num << ": \"" << r.old_name << "\" -> \"" << r.new_name << "\"";
}

namespace {

std::string catalogue(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n" + std::string(body) + "\n</channels>\n";
}

// GoogleTest builds a fresh fixture for each TEST_F, so no file or learned name passes from one
// test to the next. The member order matters: files is constructed before channels and destroyed
// after it, so the isolated directories exist for the catalogue's whole life.
class Catalogue : public ::testing::Test {
 protected:
  test::IsolatedFiles files;
  ChannelCatalogue channels;  // the data directory's channels.xml
};

TEST_F(Catalogue, SeedsTheUserFileFromTheDefaultAndReadsIt) {
  files.install_default_catalogue(catalogue(R"x(<ch id="5" name="TWS"/>)x"));
  channels.reload_channels();
  EXPECT_TRUE(std::filesystem::exists(files.data_dir() / "channels.xml"));
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), test::read_file_text(files.default_catalogue()));
  EXPECT_EQ(channels.get_channel_name("5"), "TWS");
}

// A reload says which channels it renamed, so the store can drop their old records.
TEST_F(Catalogue, AReloadReturnsTheChannelsItRenamed) {
  files.write_user_catalogue(catalogue(R"x(<ch id="1" name="BSP"/><ch id="4" name="TWA"/><ch id="9" name="Heel"/>
    <ch id="84" name="Line"/><ch id="172" name="User0"/>)x"));
  // Each of the five counts as renamed because a channel without a name goes by its number: 1
  // changes from "1" to "BSP", and so on.
  EXPECT_EQ(channels.reload_channels().size(), 5u);  // from nothing: every channel was named by its number
  ASSERT_TRUE(channels.set_channel_name(172, "Foil"));
  // The file still says "User0" for 172, but the reported "Foil" takes precedence, so the visible
  // name did not change and nothing is listed.
  EXPECT_EQ(channels.reload_channels(), std::vector<ChannelRename>{});  // unchanged, reported name kept

  files.write_user_catalogue(catalogue(R"x(<ch id="1" name="Boat Spd"/><ch id="4" name="TWA"/>
    <ch id="84" name="Line" nm_m="m"/><ch id="172" name="User0"/><ch id="5" name="TWS"/>)x"));
  // The list compares visible names before and after, in ascending channel order. Channel 5 is new
  // and was "5", 9 left the file and falls back to "9", and 84 changes only because nm_m="m" adds
  // " m" to its name. Channel 4 is the same as before, and 172 is still covered by "Foil".
  EXPECT_EQ(channels.reload_channels(), (std::vector<ChannelRename>{{1, "BSP", "Boat Spd"},
                                                                    {5, "5", "TWS"},
                                                                    {9, "Heel", "9"},
                                                                    {84, "Line", "Line m"}}));
  channels.forget_reported_channel_names();
  // Forgetting the reported name does not lose the rename: the next reload still knows that 172
  // was last seen as "Foil" and reports the change to the file's "User0".
  EXPECT_EQ(channels.reload_channels(), (std::vector<ChannelRename>{{172, "Foil", "User0"}}));
}

// With no default to copy, a reload must not leave an empty or partial channels.xml behind; only
// the directory appears.
TEST_F(Catalogue, NoUserFileAndNoDefaultCreatesTheDirectoryOnly) {
  channels.reload_channels();
  EXPECT_TRUE(std::filesystem::is_directory(files.data_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(files.data_dir()));
  EXPECT_EQ(channels.catalogue_name(1), std::nullopt);
}

TEST_F(Catalogue, UnwritableDataDirectoryFallsBackToReadingTheDefault) {
  files.install_default_catalogue(catalogue(R"x(<ch id="5" name="TWS"/>)x"));
  // A plain file where the "Orlenby" folder belongs: the directory cannot be made.
  test::write_file(files.data_dir().parent_path(), "in the way");
  channels.reload_channels();
  // The blocking file must still be there afterwards: the fallback reads the default in place and
  // does not clear the way for a user copy.
  EXPECT_TRUE(std::filesystem::is_regular_file(files.data_dir().parent_path()));
  EXPECT_EQ(channels.get_channel_name("5"), "TWS");
}

// The default names channel 5 as well, so a nullopt for 5 shows both that the user file was
// rejected and that the default was not read in its stead. The fallback applies when the user file
// cannot be created, not when it cannot be parsed.
TEST_F(Catalogue, BrokenUserFileLeavesItEmptyWithoutFallback) {
  files.install_default_catalogue(catalogue(R"x(<ch id="5" name="TWS"/>)x"));
  // In order: a ch element that is never closed, an empty file, plain text, a lone byte E9 that is
  // invalid in the declared UTF-8, and well-formed XML whose declared encoding is not accepted.
  const char* broken[] = {
      "<channels><ch id=\"5\" name=\"X\"></channels>",
      "",
      "not xml at all",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><channels><ch id=\"5\" name=\"caf\xE9\"/></channels>",
      "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><channels><ch id=\"5\" name=\"X\"/></channels>",
  };
  for (const char* xml : broken) {
    files.write_user_catalogue(xml);
    channels.reload_channels();
    EXPECT_EQ(channels.catalogue_name(5), std::nullopt) << xml;
  }
}

TEST_F(Catalogue, ReadsEveryAttributeAsDocumented) {
  // Each element probes one parsing rule, and the ids are distinct so that the results cannot mix,
  // except for 9, which is repeated on purpose. The last id is 2^63, one more than a signed 64-bit
  // integer holds; it must not stop the rest of the file from loading.
  files.write_user_catalogue(catalogue(R"x(
  <ch id="abc" name="Skipped"/>
  <ch name="NoId"/>
  <ch id=" 42 " nm_m="m"/>
  <ch id="-3" name="Minus"/>
  <ch id="1" name="" colour="r" time="t" precision="1"/>
  <ch id="2" name="Two" colour="W" nm_m="yes" precision=" 1"/>
  <ch id="3" name="Three" colour="red" nm_m="M" precision="3"/>
  <ch id="4" name="Four" colour="-" bearing="b" precision="-"/>
  <ch id="6" name="Six" colour="Y" precision="2"/>
  <other id="7" name="NotACh"/>
  <group><ch id="8" name="Nested"/></group>
  <ch id="9" name="First" colour="G" time="T"/>
  <ch id="9" name="Second"/>
  <ch id="9223372036854775808" name="TooBig"/>)x"));
  channels.reload_channels();

  // Spaces around the id are ignored, a missing name becomes "Channel 42", and the metres flag
  // then adds " m". Compare channel 1 below, where a name that is present but empty stays empty.
  EXPECT_EQ(channels.catalogue_name(42), "Channel 42 m");
  EXPECT_TRUE(channels.is_metres_channel(42));
  EXPECT_EQ(channels.catalogue_name(-3), "Minus");
  EXPECT_EQ(channels.catalogue_name(1), "");
  EXPECT_EQ(channels.channel_color(1), "red");
  EXPECT_TRUE(channels.is_time_channel(1));
  EXPECT_EQ(channels.get_default_precision(1), 1);
  // Colours are looked up by one-letter code in either case. The code "W" and the full word "red"
  // on channel 3 both give an empty colour, not an error.
  EXPECT_EQ(channels.channel_color(2), "");
  EXPECT_FALSE(channels.is_metres_channel(2));
  // Precision is matched strictly, unlike the id: " 1" with its leading space gives no precision,
  // and neither do "3" or "-", while "1" and "2" are accepted.
  EXPECT_EQ(channels.get_default_precision(2), std::nullopt);
  EXPECT_EQ(channels.channel_color(3), "");
  EXPECT_EQ(channels.catalogue_name(3), "Three m");
  EXPECT_EQ(channels.get_default_precision(3), std::nullopt);
  EXPECT_TRUE(channels.is_bearing_channel(4));
  EXPECT_EQ(channels.get_default_precision(4), std::nullopt);
  EXPECT_EQ(channels.channel_color(6), "yellow");
  EXPECT_EQ(channels.get_default_precision(6), 2);
  EXPECT_EQ(channels.catalogue_name(7), std::nullopt);
  EXPECT_EQ(channels.catalogue_name(8), std::nullopt);
  // A repeated id replaces the name and keeps what the earlier element gave.
  EXPECT_EQ(channels.catalogue_name(9), "Second");
  EXPECT_EQ(channels.channel_color(9), "green");
  EXPECT_TRUE(channels.is_time_channel(9));
}

TEST_F(Catalogue, ReloadForgetsChannelsNoLongerInTheFile) {
  files.write_user_catalogue(catalogue(R"x(<ch id="9" name="Nine" colour="G" time="T" precision="1" bearing="B"/>)x"));
  channels.reload_channels();
  // 180 lies in the User range and is absent from both files, so its name can come only from this
  // call.
  channels.set_channel_name(180, "Foil");
  ASSERT_EQ(channels.catalogue_name(9), "Nine");
  files.write_user_catalogue(catalogue(R"x(<ch id="10" name="Ten"/>)x"));
  channels.reload_channels();
  EXPECT_EQ(channels.catalogue_name(9), std::nullopt);
  EXPECT_EQ(channels.channel_color(9), "");
  EXPECT_FALSE(channels.is_time_channel(9));
  EXPECT_FALSE(channels.is_bearing_channel(9));
  EXPECT_EQ(channels.get_default_precision(9), std::nullopt);
  // A name Expedition reported for a User channel outlives reloads until it is forgotten.
  EXPECT_EQ(channels.catalogue_name(180), "Foil");
  channels.forget_reported_channel_names();
  channels.reload_channels();
  EXPECT_EQ(channels.catalogue_name(180), std::nullopt);
}

TEST_F(Catalogue, HonoursTheDeclaredEncoding) {
  // "Café" in four encodings.
  std::string utf16le = "\xFF\xFE";
  // The braces matter: std::string{c, '\0'} is the two characters c and NUL, which is the
  // little-endian UTF-16 form of an ASCII character. With parentheses it would mean c copies of
  // NUL.
  for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><channels><ch id=\"5\" name=\"Caf"))
    utf16le += std::string{c, '\0'};
  // The explicit length keeps the zero byte, at which a plain C string would end. E9 00 is U+00E9
  // in little-endian order.
  utf16le += std::string("\xE9\x00", 2);
  for (char c : std::string("\"/></channels>")) utf16le += std::string{c, '\0'};
  const std::string cases[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><channels><ch id=\"5\" name=\"Caf\xC3\xA9\"/></channels>",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><channels><ch id=\"5\" name=\"Caf\xC3\xA9\"/></channels>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><channels><ch id=\"5\" name=\"Caf\xE9\"/></channels>",
      "<?xml version='1.0' encoding='windows-1252'?><channels><ch id=\"5\" name=\"Caf\xE9\"/></channels>",
      utf16le,
  };
  for (const std::string& xml : cases) {
    files.write_user_catalogue(xml);
    channels.reload_channels();
    // Whatever the file's encoding, names come out as UTF-8, so one expected value serves all
    // cases.
    EXPECT_EQ(channels.catalogue_name(5), "Caf\xC3\xA9") << xml;
  }
}

TEST_F(Catalogue, ResetCopiesTheDefaultWithoutReloading) {
  files.install_default_catalogue(catalogue(R"x(<ch id="5" name="TWS"/>)x"));
  files.write_user_catalogue(catalogue(R"x(<ch id="5" name="Mine"/>)x"));
  channels.reload_channels();
  EXPECT_TRUE(channels.reset_channels_to_defaults());
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), test::read_file_text(files.default_catalogue()));
  // The file on disk already holds the default here, yet lookups still answer from what was loaded
  // before the reset. A caller that wants the new names has to reload.
  EXPECT_EQ(channels.get_channel_name("5"), "Mine");
}

TEST_F(Catalogue, ResetWithoutADefaultFailsAndKeepsTheUserFile) {
  const std::string mine = catalogue(R"x(<ch id="5" name="Mine"/>)x");
  files.write_user_catalogue(mine);
  // The failure must come before the user file is touched, otherwise the user's own names would be
  // lost with nothing to replace them.
  EXPECT_FALSE(channels.reset_channels_to_defaults());
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), mine);
}

TEST_F(Catalogue, CataloguesOnFilesOfTheirOwnShareNothing) {
  files.install_default_catalogue(catalogue(R"x(<ch id="1" name="BSP"/>)x"));
  const std::string mine = catalogue(R"x(<ch id="1" name="Boat Speed"/>)x");
  files.write_user_catalogue(mine);
  // The folder "second" does not exist yet, so this also covers creating the parent directory of a
  // path given by the caller.
  const auto own_file = files.data_dir().parent_path() / "second" / "boat.xml";
  ChannelCatalogue other(own_file);
  channels.reload_channels();
  other.reload_channels();  // seeded from the default, in a folder made for it
  EXPECT_EQ(other.path(), own_file);
  EXPECT_EQ(test::read_file_text(own_file), test::read_file_text(files.default_catalogue()));
  EXPECT_EQ(channels.catalogue_name(1), "Boat Speed");
  EXPECT_EQ(other.catalogue_name(1), "BSP");

  // Names one learns, reported or not, and its bound on them are its own, across reloads too.
  std::size_t learned = 0;
  // Adds names for 1000, 1001 and so on until one is refused. The first condition ends the loop
  // even if no refusal ever comes, and the assertion below then fails instead of the test hanging.
  while (learned <= MAX_LEARNED_CHANNEL_NAMES && other.set_channel_name(1000 + static_cast<std::int64_t>(learned), "n"))
    ++learned;
  ASSERT_LT(learned, MAX_LEARNED_CHANNEL_NAMES);
  // The catalogue has just refused another ordinary name, yet a name for a User channel is still
  // accepted.
  ASSERT_TRUE(other.set_channel_name(172, "Foil"));
  // Uses the very id that the other catalogue refused, so success here shows that the bound is
  // counted per object.
  EXPECT_TRUE(channels.set_channel_name(1000 + static_cast<std::int64_t>(learned), "Mine"));
  other.reload_channels();
  channels.reload_channels();
  EXPECT_EQ(other.catalogue_name(172), "Foil");
  EXPECT_EQ(channels.catalogue_name(172), std::nullopt);
  // The other catalogue learned "n" for 1000; this one did not, so the lookup returns the text it
  // was given.
  EXPECT_EQ(channels.get_channel_name("1000"), "1000");

  // Each writes and resets its own file only.
  ASSERT_TRUE(other.write_channels_xml({{1, "Speed"}}));
  other.reload_channels();
  EXPECT_EQ(other.catalogue_name(1), "Speed");
  EXPECT_TRUE(other.reset_channels_to_defaults());
  other.reload_channels();
  EXPECT_EQ(other.catalogue_name(1), "BSP");
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), mine);
}

TEST_F(Catalogue, LookupsByTextAndRanges) {
  files.write_user_catalogue(catalogue(R"x(<ch id="17" name="Depth (m)"/><ch id="7" name="Seven"/>)x"));
  channels.reload_channels();
  EXPECT_EQ(channels.get_channel_name("abc"), "abc");
  EXPECT_EQ(channels.get_channel_name("17"), "Depth (m)");
  EXPECT_EQ(channels.get_channel_name(" 17 "), "Depth (m)");
  // The text is parsed as a number first, so "007" finds channel 7. When the number has no name
  // the original text comes back unchanged, which is why "0018" below does not turn into "18".
  EXPECT_EQ(channels.get_channel_name("007"), "Seven");
  EXPECT_EQ(channels.get_channel_name("18"), "18");
  EXPECT_EQ(channels.get_channel_name("0018"), "0018");
  channels.set_channel_name(18, "Eighteen");
  EXPECT_EQ(channels.get_channel_name("18"), "Eighteen");

  // Both ranges include their ends: 117 to 126 for Alt and 172 to 203 for User. The checks sit on
  // each edge and one step outside it.
  EXPECT_FALSE(is_alt_channel(116));
  EXPECT_TRUE(is_alt_channel(117));
  EXPECT_TRUE(is_alt_channel(126));
  EXPECT_FALSE(is_alt_channel(127));
  EXPECT_FALSE(is_user_channel(171));
  EXPECT_TRUE(is_user_channel(172));
  EXPECT_TRUE(is_user_channel(203));
  EXPECT_FALSE(is_user_channel(204));
}

TEST(FormatTime, WritesDaysHoursOrMinutes) {
  struct Case {
    double days;
    const char* expected;
  };
  // The two largest units that apply are shown: days and hours from one day up, hours and minutes
  // from one hour up, otherwise minutes and seconds. Fields are cut, not rounded: 2.99 days is 2
  // days and 23.76 hours, giving "2d23". A tiny negative value keeps its sign as "-0m00", but
  // negative zero has none.
  const Case cases[] = {
      {0.5, "12h00"},   {1.25, "1d06"},      {2.99, "2d23"},  {0.001, "1m26"},
      {0.01, "14m23"},  {-0.01, "-14m23"},   {0.0, "0m00"},   {-0.0, "0m00"},
      {-1e-9, "-0m00"}, {1e6, "1000000d00"},
      // Just below a whole day or hour the fields stay in range.
      {std::nextafter(1.0, 0.0), "23h59"}, {std::nextafter(2.0, 0.0), "1d23"},
      // Hours beside day counts whose seconds no longer fit in 53 bits.
      {1e15 + 0.25, "1000000000000000d06"}, {0x1p51 + 0.5, "2251799813685248d12"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_time(c.days), c.expected) << c.days;
}

TEST(FormatTime, HugeValuesKeepTheirDaysOrAreSkipped) {
  // The largest value whose seconds still fit in a double.
  constexpr double kLastDays = 0x1.845c8a0ce5128p+1007;
  const double first_too_big = std::nextafter(kLastDays, INFINITY);
  struct Case {
    double days;
    bool formats;
  };
  // The limit applies to the value in seconds, not in days: 1e304 is a finite double, but times
  // 86400 it is about 8.6e308, above DBL_MAX. 1e300 still fits. NaN and the infinities are refused
  // as well.
  const Case cases[] = {
      {1e300, true},           {-1e300, true},           {kLastDays, true}, {-kLastDays, true},
      {first_too_big, false},  {-first_too_big, false},  {1e304, false},    {-1e304, false},
      {DBL_MAX, false},        {-DBL_MAX, false},        {std::nan(""), false},
      {INFINITY, false},       {-INFINITY, false},
  };
  for (const Case& c : cases) {
    // The starting text shows that append_time() adds to the string, and that a refused value
    // leaves it exactly as it was, with no stray sign or digits.
    std::string out = "kept";
    ASSERT_EQ(append_time(out, c.days), c.formats) << c.days;
    if (!c.formats) {
      EXPECT_EQ(out, "kept") << c.days;
      continue;
    }
    // The day count is the value's own whole part, digit for digit.
    EXPECT_EQ(out, "kept" + std::string(c.days < 0 ? "-" : "") + format_fixed(std::fabs(c.days), 0) + "d00") << c.days;
  }
}

TEST(DistanceConversions, MetresAndBoatLengths) {
  EXPECT_DOUBLE_EQ(nm_to_metres(0.1), 185.2);
  EXPECT_DOUBLE_EQ(nm_to_boatlengths(0.1, 15.0), 185.2 / 15.0);
  // A boat length of zero or less cannot be divided by, so the result is the plain distance in
  // metres: 0.1 nm is 185.2.
  EXPECT_DOUBLE_EQ(nm_to_boatlengths(0.1, 0.0), 185.2);
  EXPECT_DOUBLE_EQ(nm_to_boatlengths(0.1, -2.0), 185.2);
}

// ---- written form ----

TEST(WrittenForm, RowsAndHeaderAsDocumented) {
  // The rows cover the writer's choices: "-" leaves the attribute out, names are trimmed and
  // escaped, and the flags become fixed letters. The repeated 117 shows that rows are neither
  // merged nor sorted, and that the Alt comment is written before each Alt row.
  const std::vector<ChannelRow> rows = {
      {5, "X", "R", false, false, false, "1"},
      {6, "  Boat & Co  ", "-", false, false, false, "-"},
      {7, "Say \"hi\" <now> it's", "G", true, true, true, "2"},
      {117, "Alt0", "-", false, false, false, "-"},
      {117, "Again", "r", false, false, false, "3"},
  };
  // Mixes LF, CRLF, a blank line and an indented root tag. Only the lines before the tag survive,
  // blank ones dropped and all endings made CRLF; the old channel 1 is replaced by the rows.
  const std::string old_file = "<?xml version=\"1.0\"?>\n<!-- mine -->\r\n\r\n  <channels>\n<ch id=\"1\"/></channels>";
  EXPECT_EQ(render_channels_xml(old_file, rows),
            "<?xml version=\"1.0\"?>\r\n<!-- mine -->\r\n<channels>\r\n"
            "  <ch id=\"5\" name=\"X\" colour=\"R\" precision=\"1\"/>\r\n"
            "  <ch id=\"6\" name=\"Boat &amp; Co\"/>\r\n"
            "  <ch id=\"7\" name=\"Say &quot;hi&quot; &lt;now&gt; it's\" colour=\"G\" nm_m=\"m\" time=\"T\" "
            "precision=\"2\" bearing=\"B\"/>\r\n"
            "  <!-- Alt channels (117-126) are mapping channels - value = channel ID they map to -->\r\n"
            "  <ch id=\"117\" name=\"Alt0\"/>\r\n"
            "  <!-- Alt channels (117-126) are mapping channels - value = channel ID they map to -->\r\n"
            "  <ch id=\"117\" name=\"Again\" colour=\"r\" precision=\"3\"/>\r\n"
            "</channels>\r\n");
}

TEST(WrittenForm, HeaderRules) {
  struct Case {
    const char* old_text;
    const char* expected_start;
  };
  // The writer searches for the literal text "<channels>" and does not parse the old file. If the
  // text is not found, the old header is dropped for a standard UTF-8 one, as in the first case,
  // where "latin1" disappears.
  const Case cases[] = {
      // The root tag carries attributes: the exact text never occurs.
      {"<?xml version=\"1.0\" encoding=\"latin1\"?>\n<channels version=\"2\"></channels>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<channels>\r\n"},
      // Nothing before the tag: the file begins with an empty line.
      {"<channels></channels>", "\r\n<channels>\r\n"},
      // The first occurrence counts, also inside a comment.
      {"<!-- a <channels> b -->\n<channels></channels>", "<!-- a\r\n<channels>\r\n"},
      // Lone CRs in the header are line ends too.
      {"<?xml version=\"1.0\"?>\r<!-- x -->\r<channels>", "<?xml version=\"1.0\"?>\r\n<!-- x -->\r\n<channels>\r\n"},
  };
  for (const Case& c : cases) {
    const std::string out = render_channels_xml(c.old_text, {});
    EXPECT_TRUE(out.starts_with(c.expected_start)) << c.old_text << "\n--- got:\n" << out;
    EXPECT_TRUE(out.ends_with("<channels>\r\n</channels>\r\n")) << out;
  }
}

TEST(WrittenForm, OddCodesFromTheFileStayReadable) {
  test::IsolatedFiles files;
  const ChannelCatalogue channels;
  // Writing needs a current file to take the header from, so a minimal one is put in place first.
  files.write_user_catalogue("<channels/>");
  ASSERT_TRUE(channels.write_channels_xml({{5, "X", "a\"b&", false, false, false, "<1>"}}));
  // Reads the result with pugixml directly, because the catalogue's own lookups return nothing for
  // codes they do not know and so could not show whether these were escaped correctly.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((files.data_dir() / "channels.xml").c_str()));
  const auto ch = doc.child("channels").child("ch");
  EXPECT_STREQ(ch.attribute("colour").value(), "a\"b&");
  EXPECT_STREQ(ch.attribute("precision").value(), "<1>");
}

TEST(WrittenForm, RefusesAMissingOrNonUtf8CurrentFile) {
  test::IsolatedFiles files;
  const ChannelCatalogue channels;
  EXPECT_FALSE(channels.write_channels_xml({{5, "X"}}));
  EXPECT_FALSE(std::filesystem::exists(files.data_dir() / "channels.xml"));
  // The header is carried over from the current file, so accepting this one would put a Latin-1
  // declaration above rows written in UTF-8. The refusal has to leave the bytes untouched.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><channels><ch id=\"5\" name=\"\xE9\"/></channels>";
  files.write_user_catalogue(latin1);
  EXPECT_FALSE(channels.write_channels_xml({{5, "X"}}));
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), latin1);
}

// The shipped catalogue is in the written form already: reading it into rows
// and writing them back gives the same bytes, and it has what the rest of the
// program relies on.
TEST(DefaultCatalogue, RoundTripsByteForByte) {
  test::IsolatedFiles files;
  const ChannelCatalogue channels;
  const std::string shipped = test::read_file_text(test::shipped_catalogue());
  // The shipped text also serves as the current file, since the writer takes the header from there
  // and not from the rows.
  files.write_user_catalogue(shipped);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(shipped.c_str()));
  std::vector<ChannelRow> rows;
  for (const auto ch : doc.document_element().children("ch")) {
    ChannelRow row;
    row.id = *parse_int(ch.attribute("id").value());
    row.name = ch.attribute("name").value();
    // A missing attribute must become "-", the mark for leaving it out; an empty string would not
    // say that.
    row.colour = ch.attribute("colour") ? ch.attribute("colour").value() : "-";
    // The flags record only that the attribute is present. The writer emits the fixed values "m",
    // "T" and "B", so the shipped file has to use exactly those for the bytes to match.
    row.nm_m = ch.attribute("nm_m");
    row.time = ch.attribute("time");
    row.bearing = ch.attribute("bearing");
    row.precision = ch.attribute("precision") ? ch.attribute("precision").value() : "-";
    rows.push_back(row);
  }
  ASSERT_TRUE(channels.write_channels_xml(rows));
  // Comments are not part of the rows, so the match also requires the Alt comments in the shipped
  // file to be the ones the writer generates.
  EXPECT_EQ(test::read_file_text(files.data_dir() / "channels.xml"), shipped);
}

TEST(DefaultCatalogue, HasWhatTheProgramReliesOn) {
  test::IsolatedFiles files;
  ChannelCatalogue channels;
  files.write_user_catalogue(test::read_file_text(test::shipped_catalogue()));
  channels.reload_channels();
  EXPECT_EQ(channels.catalogue_name(17), "Depth (m)");
  EXPECT_NE(channels.catalogue_name(351)->find("(m)"), std::string::npos);
  // Tests only that the optional holds a name; an empty name would pass too. The same goes for the
  // two range loops below, which include both end channels.
  EXPECT_TRUE(channels.catalogue_name(MAGVAR_CHANNEL));
  for (std::int64_t n = ALT_CHANNEL_START; n <= ALT_CHANNEL_END; ++n) EXPECT_TRUE(channels.catalogue_name(n)) << n;
  for (std::int64_t n = USER_CHANNEL_START; n <= USER_CHANNEL_END; ++n) EXPECT_TRUE(channels.catalogue_name(n)) << n;
  EXPECT_EQ(channels.catalogue_name(1), "BSP");
  EXPECT_EQ(channels.catalogue_name(5), "TWS");
  EXPECT_EQ(channels.catalogue_name(4), "TWA");
  EXPECT_EQ(channels.catalogue_name(206), "Burn");
  EXPECT_TRUE(channels.is_time_channel(206));
  EXPECT_TRUE(channels.is_metres_channel(84));
  // The suffix comes from the metres flag checked just above, which adds " m" to the name on
  // loading.
  EXPECT_TRUE(channels.catalogue_name(84)->ends_with(" m"));
  EXPECT_TRUE(channels.is_bearing_channel(13));
}

}  // namespace
}  // namespace kv3
