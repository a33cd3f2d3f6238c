/*
 * Checks the path a setting takes from the bytes of config.json to the running program and back.
 * load_config lays the file over the defaults as a JSON object, settings_from_config turns that
 * into typed fields with a list of problems, and config_from_settings and save_config lead the way
 * back. load_config and save_config take no path, so a test that touches the disk first constructs
 * a test::IsolatedFiles and keeps it in scope. Most tests are tables of cases run in a loop, with
 * SCOPED_TRACE naming the failing row. The later ones cover the MQTT broker, topic prefix and
 * password file readers, then a JSON conformance suite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/text.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/platform/platform.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using test::kDefaultFile;
using test::with_line_ends;

// Creates the data directory first, because a fresh IsolatedFiles starts without one, and writes
// the bytes unchanged so a case decides its own line ends and encoding. The path comes back for
// callers that later compare the file with what they wrote.
std::filesystem::path write_config(const test::IsolatedFiles& files, std::string_view bytes) {
  std::filesystem::create_directories(files.data_dir());
  const auto path = files.data_dir() / "config.json";
  test::write_file(path, bytes);
  return path;
}

// Throws on malformed JSON, so a mistake in a test's own literal fails that test instead of
// passing a discarded value on.
Settings parse(std::string_view json) { return Settings::parse(json); }

// u8string gives UTF-8 on every platform, where path::string would give the native narrow
// encoding. Its char8_t elements do not convert to std::string by themselves, hence the copy
// through iterators.
std::string path_text_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Reading must have no side effect on disk: the check is on the parent of the data directory, so a
// load that created even the outer folder would fail.
TEST(ConfigFile, MissingFileGivesTheDefaultsAndCreatesNothing) {
  test::IsolatedFiles files;
  // Compared with the literal default text and not with default_config(), which ties the built-in
  // defaults to the documented file.
  EXPECT_EQ(load_config(), parse(kDefaultFile));
  EXPECT_EQ(load_config_file().file, ConfigFileState::missing);
  EXPECT_FALSE(std::filesystem::exists(files.data_dir().parent_path()));
}

// A first save has to create two levels of folders, since the parent of the data directory is
// missing too. The bytes are compared whole, so member order, indentation and the platform's line
// ends all count.
TEST(ConfigFile, SaveCreatesTheDirectoryAndWritesTheExactDefaultFile) {
  test::IsolatedFiles files;
  ASSERT_FALSE(std::filesystem::exists(files.data_dir().parent_path()));
  ASSERT_TRUE(save_config(default_config()));
  const std::string written = test::read_file_text(files.data_dir() / "config.json");
  EXPECT_EQ(written, with_line_ends(kDefaultFile, platform::native_line_end()));
  EXPECT_EQ(load_config(), default_config());

  // Replacing a longer file leaves nothing of it behind.
  write_config(files, std::string(4096, ' ') + "{}");
  // The file being replaced is 4096 spaces and "{}", 4098 bytes. A save that overwrote in place
  // without cutting the file would leave trailing spaces, and the comparison below would differ.
  ASSERT_TRUE(save_config(default_config()));
  EXPECT_EQ(test::read_file_text(files.data_dir() / "config.json"), written);
}

// Blocks the path at three depths in turn. A save that cannot succeed returns false and does not
// throw, and loading from the same blocked place still gives the defaults.
TEST(ConfigFile, SaveReportsALocationThatCannotBeWritten) {
  // Each entry pairs a trace name with a function that puts the obstacle in place. The functions
  // take the IsolatedFiles as an argument because the loop makes a new one per case. In the last
  // entry the inner folder x makes config.json a non-empty directory, which a plain remove cannot
  // delete.
  const std::vector<std::pair<const char*, std::function<void(const test::IsolatedFiles&)>>> blocked = {
      {"a parent folder is a file",
       [](const test::IsolatedFiles& f) { test::write_file(f.data_dir().parent_path(), "x"); }},
      {"the data folder is a file",
       [](const test::IsolatedFiles& f) {
         // Only the parent is created as a folder, so that the data directory's own name is free
         // to be taken by a file.
         std::filesystem::create_directories(f.data_dir().parent_path());
         test::write_file(f.data_dir(), "x");
       }},
      {"config.json is a folder",
       [](const test::IsolatedFiles& f) { std::filesystem::create_directories(f.data_dir() / "config.json" / "x"); }},
  };
  for (const auto& [name, block] : blocked) {
    SCOPED_TRACE(name);
    test::IsolatedFiles files;
    block(files);
    EXPECT_FALSE(save_config(default_config()));
    EXPECT_EQ(load_config(), default_config());
  }
}

// settings_text is checked here without a disk: two-space indentation, the chosen line end between
// lines, and pure ASCII output.
TEST(SettingsText, WritesTheDocumentedLayout) {
  Settings two_overrides = default_config();
  // 17 comes before 93 here and in the expected text, as members are written in the order they
  // were inserted.
  two_overrides["channel_precision"] = parse(R"({"17": 1, "93": 0})");
  const struct {
    const char* name;
    Settings config;
    std::string_view line_end;
    std::string expected;
  } cases[] = {
      {"defaults with CR LF", default_config(), "\r\n", with_line_ends(kDefaultFile, "\r\n")},
      {"two overrides",
       two_overrides,
       "\n",
       std::string(kDefaultFile).replace(kDefaultFile.find("{}"), 2, "{\n    \"17\": 1,\n    \"93\": 0\n  }")},
      {"empty object", Settings::object(), "\r\n", "{}"},
      {"non-ASCII as lower-case escapes and surrogate pairs",
       Settings{{"a", "\xC3\xA9\xC3\x89"}, {"b", "\xF0\x9F\x98\x80"}},
       "\n",
       "{\n  \"a\": \"\\u00e9\\u00c9\",\n  \"b\": \"\\ud83d\\ude00\"\n}"},
      {"quote, backslash and control characters",
       Settings{{"a", "\"\\\n\t\x01/"}},
       "\r\n",
       "{\r\n  \"a\": \"\\\"\\\\\\n\\t\\u0001/\"\r\n}"},
      {"broken UTF-8 from a field",
       Settings{{"a", "x\xFFy"}},
       "\n",
       "{\n  \"a\": \"x\\ufffdy\"\n}"},
  };
  // The line end applies to the layout alone. In the control character case a line feed inside a
  // value comes out as the two characters \n even though the lines end in CR LF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings_text(c.config, c.line_end), c.expected);
  }
}

// A case states its result as a change to the defaults, so whatever the file leaves out is checked
// to have kept its default value.
TEST(ConfigFile, LaysTheFileOverTheDefaults) {
  const struct {
    const char* name;
    std::string_view file;
    std::function<void(Settings&)> change;
  } cases[] = {
      {"only api_port", R"({"api_port": "6000"})", [](Settings& s) { s["api_port"] = "6000"; }},
      {"members in another order keep the defaults' order",
       R"({"channel_precision": {"93": 0}, "expedition_ip": "boat.local"})",
       [](Settings& s) {
         // Assigning to a key that exists leaves it in its place. The file names channel_precision
         // first, yet the expected object has the defaults' order.
         s["expedition_ip"] = "boat.local";
         s["channel_precision"] = parse(R"({"93": 0})");
       }},
      {"any kind replaces the value whole, null included",
       R"({"auto_start": "yes", "boatlength_m": null, "expedition_port": 5010, "api_ip": {"x": [1]}})",
       [](Settings& s) {
         // Loading does not convert or check kinds: a text in place of a flag, or null in place of
         // a number, passes through as it stands. settings_from_config decides later what such a
         // value means.
         s["auto_start"] = "yes";
         s["boatlength_m"] = nullptr;
         s["expedition_port"] = 5010;
         s["api_ip"] = parse(R"({"x": [1]})");
       }},
      {"extra members are kept, after the documented ones",
       R"({"zeta": 1, "api_port": "1", "alpha": [true]})",
       [](Settings& s) {
         // zeta is added before alpha because extra members follow in file order, not in
         // alphabetical order.
         s["api_port"] = "1";
         s["zeta"] = 1;
         s["alpha"] = parse("[true]");
       }},
      {"a repeated key: the later value counts",
       R"({"extra": 1, "api_port": "1", "extra": 2, "api_port": "2"})",
       [](Settings& s) {
         s["api_port"] = "2";
         s["extra"] = 2;
       }},
      {"any line ends and upper-case escapes",
       "{\r\n\t\"api_ip\" : \"\\u00C9\",\r\"api_port\":\"7\"\n}\r\n",
       [](Settings& s) {
         s["api_ip"] = "\xC3\x89";
         s["api_port"] = "7";
       }},
      {"an empty object", "{}", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IsolatedFiles files;
    write_config(files, c.file);
    Settings expected = default_config();
    c.change(expected);
    EXPECT_EQ(load_config(), expected);
    // An empty object also counts as a used file, although it changes nothing.
    EXPECT_EQ(load_config_file().file, ConfigFileState::used);
  }
}

// Each says where it went wrong, in lines and characters as an editor counts
// them (a character beyond ASCII is one column, CR LF ends a line).
TEST(ConfigFile, FilesThatAreNotAUtf8JsonObjectGiveTheDefaultsSayWhereAndStayUntouched) {
  // The object is one level and the arrays add kMaxConfigNesting more, so this is exactly one
  // level too deep. The first '[' stands in column 7, after the six characters that open the
  // object, and the offending one is the thousandth, in column 7 + 1000 - 1 = 1006.
  const std::string deep = "{\"a\": " + std::string(kMaxConfigNesting, '[') + std::string(kMaxConfigNesting, ']') + "}";
  const struct {
    const char* name;
    std::string bytes;
    ConfigFileState file;  // what the log is told
    std::size_t line, column;
    // Compared as a prefix, because the JSON parser's own message may go on after the part that
    // matters here.
    std::string fault;  // the start of what was found there
  } cases[] = {
      {"array", R"([{"api_port": "1"}])", ConfigFileState::not_object, 1, 1, "an array, not a JSON object"},
      {"string", "\r\n  \"api_port\"", ConfigFileState::not_object, 2, 3, "a string, not a JSON object"},
      {"number", "5001", ConfigFileState::not_object, 1, 1, "a number, not a JSON object"},
      {"null", "null", ConfigFileState::not_object, 1, 1, "null, not a JSON object"},
      {"boolean", "true", ConfigFileState::not_object, 1, 1, "a boolean, not a JSON object"},
      {"empty", "", ConfigFileState::not_object, 1, 1, "the file is empty"},
      {"white space only", " \r\n\t", ConfigFileState::not_object, 1, 1, "the file is empty"},
      {"cut short", "{\r\n  \"api_port\": \"5001\", ", ConfigFileState::not_object, 2, 23,
       "syntax error while parsing object key - unexpected end of input; expected string literal"},
      {"trailing text", R"({"api_port": "1"} x)", ConfigFileState::not_object, 1, 19, "syntax error while parsing value"},
      {"trailing comma", "{\n  \"api_ip\": \"\u00e9t\u00e9\",\n}", ConfigFileState::not_object, 3, 1,
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"comment", "// settings\n{\"api_port\": \"1\"}", ConfigFileState::not_object, 1, 1,
       "syntax error while parsing value - invalid literal"},
      {"single quotes", "{'api_port': '1'}", ConfigFileState::not_object, 1, 2, "syntax error while parsing object key"},
      {"invalid UTF-8 byte", "{\"api_ip\":\n \"\u00e9\xFF\"}", ConfigFileState::not_utf8, 2, 4, "byte 0xFF is not UTF-8 text"},
      {"overlong UTF-8", "{\"api_ip\": \"\xC0\xAF\"}", ConfigFileState::not_utf8, 1, 13, "byte 0xC0 is not UTF-8 text"},
      {"UTF-8 encoded surrogate", "{\"api_ip\": \"\xED\xA0\x80\"}", ConfigFileState::not_utf8, 1, 13,
       "byte 0xED is not UTF-8 text"},
      {"Latin-1 text", "{\"api_ip\": \"caf\xE9\"}", ConfigFileState::not_utf8, 1, 16, "byte 0xE9 is not UTF-8 text"},
      {"byte-order mark", "\xEF\xBB\xBF{\"api_port\": \"1\"}", ConfigFileState::not_utf8, 1, 1, "a byte-order mark"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), ConfigFileState::not_utf8, 1, 1, "byte 0xFF is not UTF-8 text"},
      {"lone escaped surrogate", R"({"api_ip": "\ud800"})", ConfigFileState::not_object, 1, 19,
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF"},
      {"NUL byte, then more", std::string("{\"api_port\": \"1\"}\0}", 19), ConfigFileState::not_utf8, 1, 18,
       "a NUL byte"},
      {"nested too deep", deep, ConfigFileState::too_deep, 1, 7 + kMaxConfigNesting - 1,
       "arrays and objects nested deeper than 1000 levels"},
  };
  // Each case checks the verdict, the place, both ways of wording it and the untouched file. The
  // structured fields and the log texts must agree, since the texts are compared with strings
  // built from the expected line and column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::IsolatedFiles files;
    const auto path = write_config(files, c.bytes);
    const LoadedConfig loaded = load_config_file();
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_EQ(loaded.file, c.file);
    EXPECT_FALSE(loaded.usable());
    EXPECT_EQ(loaded.line, c.line);
    EXPECT_EQ(loaded.column, c.column);
    EXPECT_TRUE(loaded.fault.starts_with(c.fault)) << loaded.fault;
    const std::string place = "line " + std::to_string(c.line) + ", column " + std::to_string(c.column) + ": ";
    EXPECT_EQ(config_fault_text(loaded), place + loaded.fault);
    EXPECT_EQ(config_file_text(loaded, "P"), "P: " + place + loaded.fault);
    // The bytes on disk are unchanged, so the user can still repair a file that was refused.
    EXPECT_EQ(test::read_file_text(path), c.bytes);
  }

  test::IsolatedFiles files;
  std::filesystem::create_directories(files.data_dir() / "config.json");
  EXPECT_EQ(load_config(), default_config());
  const LoadedConfig folder = load_config_file();
  EXPECT_EQ(folder.file, ConfigFileState::unreadable);
  EXPECT_EQ(folder.line, 0u);
  EXPECT_EQ(config_fault_text(folder),
            "could not be read: " + std::make_error_code(std::errc::is_a_directory).message());
}

// A file that could not be used is kept beside config.json, under a name no
// other file has: nothing is ever replaced, whatever is in the way.
TEST(ConfigFile, AnUnreadableFileIsKeptAsideUnderAFreeName) {
  test::IsolatedFiles files;
  // A fixed time makes the file name repeatable. The stamp is still computed, not written out,
  // because it is in local time and depends on the zone of the machine.
  const std::time_t when = 1767350096;
  std::tm local{};
  ASSERT_TRUE(platform::local_time(when, local));
  // The stamp, eight digits, a hyphen and six digits, takes 15 characters and the closing NUL,
  // well within the buffer.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::filesystem::path aside = unreadable_config_path(when);
  EXPECT_EQ(aside, files.data_dir() / ("config.json.unreadable-" + std::string(stamp)));

  // Works on a copy of the path and appends with +=, which extends the file name; operator/ would
  // add a new path component.
  const auto name = [&](const char* suffix) {
    std::filesystem::path p = aside;
    p += suffix;
    return p;
  };
  // Sets up two collisions. The plain name is taken by a file and "-2" by a folder, so the search
  // has to go on to "-3".
  write_config(files, "{\"first\": ");
  test::write_file(aside, "taken");
  std::filesystem::create_directories(name("-2"));  // a folder of that name, too
  KeptConfig kept = keep_unreadable_config(aside);
  ASSERT_TRUE(kept.result) << kept.result.reason;
  EXPECT_EQ(kept.path, name("-3"));
  // The refused bytes arrive unchanged under the new name and both obstacles are as they were.
  // config.json itself is gone afterwards, so the file was moved and not copied.
  EXPECT_EQ(test::read_file_text(name("-3")), "{\"first\": ");
  EXPECT_EQ(test::read_file_text(aside), "taken");
  EXPECT_TRUE(std::filesystem::is_directory(name("-2")));
  EXPECT_FALSE(std::filesystem::exists(files.data_dir() / "config.json"));

  // Nothing there any more: nothing to keep, and no failure.
  kept = keep_unreadable_config(aside);
  // An empty path beside a successful result is how a caller tells "nothing to keep" from "kept
  // under this name".
  EXPECT_TRUE(kept.result);
  EXPECT_TRUE(kept.path.empty());
}

// The counterpart of the "nested too deep" case: the deepest file that is accepted must also
// survive conversion to text, saving and loading again.
TEST(ConfigFile, NestingUpToTheLimitIsKeptAndWritable) {
  test::IsolatedFiles files;
  // With a limit of 1000 this gives 999 arrays inside the object, 1000 levels in total.
  const int inner = kMaxConfigNesting - 1;  // the top-level object is the first level
  const std::string deep = std::string(inner, '[') + std::string(inner, ']');
  write_config(files, "{\"boatlength_m\": " + deep + "}");
  const Settings loaded = load_config();
  ASSERT_TRUE(loaded["boatlength_m"].is_array());
  // A text setting that holds an array is read as its compact JSON, so the brackets come back
  // exactly as they were put in.
  EXPECT_EQ(settings_from_config(loaded).boatlength_m, deep);
  ASSERT_TRUE(save_config(loaded));
  EXPECT_EQ(load_config(), loaded);
}

// Saving escapes what is beyond ASCII and loading undoes it. The test looks at the file's bytes as
// well as the reloaded value, since a file of raw UTF-8 would pass the round trip alone.
TEST(ConfigFile, NonAsciiTextRoundTripsThroughAnAsciiFile) {
  test::IsolatedFiles files;
  Settings config = default_config();
  config["expedition_ip"] = "b\xC3\xA9tel";          // é
  config["boatlength_m"] = "\xF0\x9F\x9A\xA4 12";    // speedboat emoji, beyond U+FFFF
  // The literal is split before the 3 because a \x escape takes in all hex digits that follow;
  // joined, it would be read as the single escape \x923.
  config["manual_magvar"] = "\xE2\x88\x92" "3\xC2\xB0";  // minus sign, degree sign
  ASSERT_TRUE(save_config(config));
  const std::string text = test::read_file_text(files.data_dir() / "config.json");
  // The cast matters where char is signed: a byte above 0x7F would be negative there, and less
  // than 0x80, so the check could not fail.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_NE(text.find(R"("b\u00e9tel")"), std::string::npos);
  EXPECT_NE(text.find(R"("\ud83d\udea4 12")"), std::string::npos);
  EXPECT_EQ(load_config(), config);
}

// What the application does at construction and close: read the file, push the
// overrides into the store, write back what the fields and the store hold.
TEST(ConfigFile, CloseWritesEverySettingAndOnlyTheOverridesTheStoreKept) {
  // The file mixes kinds of input with different fates: values kept word for word, an unknown
  // member, and overrides that are refused at two different stages.
  test::IsolatedFiles files;
  write_config(files, R"({
    "api_port": " 6000 ",
    "boatlength_m": "twelve",
    "window_geometry": "325x425",
    "channel_precision": {"93": 0, "speed": 1, "94": 5, "95": true, " +017 ": 2, "96": 1.0}
  })");
  const Settings loaded = load_config();
  // The unknown member is still there after loading. It has no field in AppSettings, so it is
  // absent from the file expected after the save.
  EXPECT_EQ(loaded["window_geometry"], "325x425");

  AppSettings settings = settings_from_config(loaded);
  ExpeditionDataStore store(std::make_shared<ChannelCatalogue>());
  // Two filters act in turn. settings_from_config drops "speed", whose key is no integer, and "95"
  // and "96", whose values are not JSON integers. The store then drops 94, whose precision 5 it
  // does not accept. What remains is 93 with 0 and 17 with 2, the latter from the key " +017 ".
  store.set_all_channel_precisions(settings.channel_precision);
  // Reading the overrides back from the store is what keeps the refused one out of the saved file;
  // saving the settings as first read would write 94 again.
  settings.channel_precision = store.get_all_channel_precisions();
  ASSERT_TRUE(save_config(config_from_settings(settings)));

  std::string expected(kDefaultFile);
  // The lengths passed to replace are those of the old text with its quotes, six characters for
  // both values. The spaces around 6000 and the word twelve are expected unchanged, as these
  // fields are kept as text and not checked on the way through.
  expected.replace(expected.find("\"5001\""), 6, "\" 6000 \"");
  expected.replace(expected.find("\"15.0\""), 6, "\"twelve\"");
  expected.replace(expected.find("{}"), 2, "{\n    \"93\": 0,\n    \"17\": 2\n  }");
  EXPECT_EQ(test::read_file_text(files.data_dir() / "config.json"),
            with_line_ends(expected, platform::native_line_end()));
}

using TextField = std::string AppSettings::*;
using FlagField = bool AppSettings::*;
// Pairs a JSON key with a pointer to its member, so a table of values can be run against each
// field listed. A swapped key and member in the conversion code shows up as a failure under that
// key.
const std::pair<const char*, TextField> kTextFields[] = {
    {"expedition_ip", &AppSettings::expedition_ip}, {"expedition_port", &AppSettings::expedition_port},
    {"api_ip", &AppSettings::api_ip},               {"api_port", &AppSettings::api_port},
    {"boatlength_m", &AppSettings::boatlength_m},   {"manual_magvar", &AppSettings::manual_magvar},
};
// The flags' counterpart of the table above; the flag test also uses it to see that setting one
// leaves the others alone.
const std::pair<const char*, FlagField> kFlagFields[] = {
    {"auto_start", &AppSettings::auto_start},
    {"use_boatlengths", &AppSettings::use_boatlengths},
    {"convert_bearings", &AppSettings::convert_bearings},
    {"use_manual_magvar", &AppSettings::use_manual_magvar},
    {"convert_depth_feet", &AppSettings::convert_depth_feet},
};

// A text setting accepts a JSON value of any kind and turns it into text: strings as they are,
// null as "", arrays and objects as compact JSON with non-ASCII characters left in UTF-8.
TEST(SettingsFromConfig, TextSettingsOfAnyKind) {
  // Numbers read as the Python program printed them (str()).
  const struct {
    // Whole numbers keep all their digits up to the largest unsigned 64-bit value. Floating-point
    // numbers keep a ".0" and switch to an exponent from 1e16 upwards and below 0.0001: 1e15 gives
    // 1000000000000000.0, 1e16 gives 1e+16, 0.0001 stays and 0.00001 gives 1e-05. "-0" is an
    // integer and loses its sign, while "-0.0" keeps it.
    const char* json;
    const char* text;
  } cases[] = {
      {R"(" 5010 ")", " 5010 "},
      {R"("")", ""},
      {"5010", "5010"},
      {"-3", "-3"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"15.0", "15.0"},
      {"15", "15"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"0e5", "0.0"},
      {"2.5e1", "25.0"},
      {"123456789.125", "123456789.125"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e+16"},
      {"1e20", "1e+20"},
      {"1.5e300", "1.5e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"-1.5e-7", "-1.5e-07"},
      {"5e-324", "5e-324"},
      {"null", ""},
      {"true", "true"},
      {"false", "false"},
      {R"([1, "a", {"b": null}])", R"([1,"a",{"b":null}])"},
      {R"({"ip": "\u00e9"})", "{\"ip\":\"\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    for (const auto& [key, field] : kTextFields) {
      SCOPED_TRACE(std::string(key) + " = " + c.json);
      Settings config = default_config();
      config[key] = parse(c.json);
      EXPECT_EQ(settings_from_config(config).*field, c.text);
    }
  }
}

// There is no notion of truthiness: 1, "true" and [true] leave a flag off, just as null does.
TEST(SettingsFromConfig, OnlyJsonTrueSetsAFlag) {
  const struct {
    const char* json;
    bool value;
  } cases[] = {
      {"true", true}, {"false", false}, {R"("yes")", false}, {R"("true")", false},
      {"1", false},   {"null", false},  {"[true]", false},   {R"({"on": true})", false},
  };
  for (const auto& c : cases) {
    for (const auto& [key, field] : kFlagFields) {
      SCOPED_TRACE(std::string(key) + " = " + c.json);
      Settings config = default_config();
      config[key] = parse(c.json);
      const AppSettings settings = settings_from_config(config);
      EXPECT_EQ(settings.*field, c.value);
      // The other flags have to be off, which also relies on the defaults having all of them off.
      for (const auto& [other_key, other] : kFlagFields) {
        if (other != field) {
          EXPECT_FALSE(settings.*other) << other_key;
        }
      }
    }
  }
}

// The result is an ordered list of channel and precision pairs. Entries that do not qualify are
// skipped one by one, so a bad entry does not cost the good ones beside it.
TEST(SettingsFromConfig, ChannelPrecisionKeepsIntegerKeysWithIntegerValues) {
  // Whether a precision makes sense is not decided at this stage, which is why 94 with 5 is kept.
  // 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits, so it has to be
  // skipped. In the last case "+93" overwrites the value of "93" in its first place, and "093"
  // changes nothing because its value is a text.
  const struct {
    const char* name;
    const char* json;
    ChannelPrecisions expected;
  } cases[] = {
      {"not an object: array", "[[93, 0]]", {}},
      {"not an object: text", R"("93:0")", {}},
      {"not an object: null", "null", {}},
      {"valid, bad key, out of range, boolean",
       R"({"93": 0, "speed": 1, "94": 5, "95": true})",
       {{93, 0}, {94, 5}}},
      {"key forms read as integers in file order",
       R"({" 93 ": 1, "+17": 2, "-4": 0, "007": 1, "9223372036854775807": 2})",
       {{93, 1}, {17, 2}, {-4, 0}, {7, 1}, {9223372036854775807, 2}}},
      {"keys that are not integer text",
       R"({"1.0": 1, "": 1, "0x10": 1, "1e2": 1, "9 3": 1, "99999999999999999999": 1, "+": 1})",
       {}},
      {"values that are not JSON integers",
       R"({"1": 1.0, "2": "1", "3": null, "4": false, "5": [1], "6": {"v": 1}})",
       {}},
      {"values beyond an int are skipped, not wrapped",
       R"({"1": 4294967296, "2": -2147483649, "3": 18446744073709551615, "4": 2147483647, "5": -2147483648})",
       {{4, 2147483647}, {5, -2147483648}}},
      {"the same channel twice: later value, first place",
       R"({"93": 1, "17": 2, "+93": 0, "093": "x"})",
       {{93, 0}, {17, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings config = default_config();
    config["channel_precision"] = parse(c.json);
    EXPECT_EQ(settings_from_config(config).channel_precision, c.expected);
  }

  // Built in code rather than parsed, a large positive value is a signed integer.
  Settings config = default_config();
  // The JSON library stores a parsed positive integer as unsigned, so the cases above do not reach
  // the signed branch with a value over the int range. An std::int64_t put in directly does.
  config["channel_precision"] = Settings{{"1", std::int64_t{4294967296}}, {"2", std::int64_t{2}}};
  EXPECT_EQ(settings_from_config(config).channel_precision, (ChannelPrecisions{{2, 2}}));
}

// Goes from JSON to fields and back. A member forgotten in either direction would come back with
// its default or be lost.
TEST(SettingsFromConfig, RoundTripsThroughEveryMember) {
  EXPECT_EQ(config_from_settings(settings_from_config(default_config())), default_config());
  // Starting from an empty object, missing members are filled in by settings_from_config itself,
  // without load_config having laid the defaults underneath.
  EXPECT_EQ(config_from_settings(settings_from_config(Settings::object())), default_config());

  // The members stand in the order in which they are written, because the comparison covers the
  // order too.
  const Settings custom = parse(R"({
    "expedition_ip": "10.0.0.2", "expedition_port": "x", "api_ip": "", "api_port": "80",
    "auto_start": true, "use_boatlengths": true, "boatlength_m": "9.5", "convert_bearings": true,
    "use_manual_magvar": true, "manual_magvar": "-2.5", "convert_depth_feet": true,
    "channel_precision": {"-4": 2, "93": 0}, "stale_after_seconds": 2.5, "history_minutes": 0,
    "api_allow_origin": "http://192.168.1.50:8080", "mqtt_broker": "mqtts://[::1]:8884",
    "mqtt_username": "boat", "mqtt_password_file": "/etc/kv3/mqtt-password", "mqtt_topic_prefix": "team/boat",
    "mqtt_interval_seconds": 0.5, "record": true, "record_max_mb": 50
  })");
  EXPECT_EQ(config_from_settings(settings_from_config(custom)), custom);
}

// "", "*" or one origin as a browser sends it; anything else allows no other origin and says why.
TEST(SettingsFromConfig, ReadsTheAllowedOriginOrReportsWhyItAllowsNone) {
  const struct {
    std::string json;
    const char* expected;  // nullptr: reported, and "" in force
  } cases[] = {
      {R"("")", ""},
      {R"("*")", "*"},
      {R"(" * ")", "*"},
      {R"("http://192.168.1.50:8080")", "http://192.168.1.50:8080"},
      {R"("HTTPS://Boat.Local")", "https://boat.local"},
      {R"("http://boat:80")", "http://boat"},
      {R"("https://boat:443")", "https://boat"},
      {R"("https://boat:80")", "https://boat:80"},
      {R"("http://[fe80::1]:8080")", "http://[fe80::1]:8080"},
      {R"("http://192.168.1.50:8080/")", nullptr},
      {R"("http://192.168.1.50/view")", nullptr},
      {R"("http://a?b")", nullptr},
      {R"("http://user@boat")", nullptr},
      {R"("192.168.1.50:8080")", nullptr},
      {R"("ftp://boat")", nullptr},
      {R"("http://")", nullptr},
      {R"("http://boat:")", nullptr},
      {R"("http://boat:0")", nullptr},
      {R"("http://boat:65536")", nullptr},
      {R"("http://bo at")", nullptr},
      {R"("http://[zz]")", nullptr},
      {R"("http://*")", nullptr},
      {"\"http://" + std::string(kMaxOriginLength, 'a') + "\"", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {R"(["*"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Settings config = default_config();
    config["api_allow_origin"] = parse(c.json);
    const AppSettings s = settings_from_config(config);
    if (c.expected) {
      EXPECT_EQ(s.api_allow_origin, c.expected);
      EXPECT_TRUE(s.problems.empty());
      // The normal form is what gets saved, so " * " in the file turns into "*" at the next save.
      EXPECT_EQ(config_from_settings(s)["api_allow_origin"], c.expected);
    } else {
      EXPECT_EQ(s.api_allow_origin, "");
      // One bad value gives one problem, and the message names the key first and the accepted
      // forms last, with the value in between.
      ASSERT_EQ(s.problems.size(), 1u);
      EXPECT_TRUE(s.problems[0].starts_with("api_allow_origin is ")) << s.problems[0];
      EXPECT_TRUE(s.problems[0].ends_with(
          R"(, not "", "*" or one origin like "http://192.168.1.50:8080": no other origin may read the API)"))
          << s.problems[0];
      // The value quoted in the message can be as long as the user made it; this bounds the whole
      // sentence.
      EXPECT_LE(s.problems[0].size(), 3 * kMaxOriginLength);
    }
  }
}

// The number settings: stale_after_seconds, seconds from 0 to 3600 (10 unless
// set), and history_minutes, whole minutes from 0 to 240 (60 unless set), each
// also as a number's text and written back as a number; anything else keeps
// the default and says why.
TEST(SettingsFromConfig, ReadsTheNumberSettingsOrReportsWhyTheyKeepTheirDefault) {
  // Describes one setting for the shared table: its JSON name, how to read its field, and the end
  // of the sentence used to refuse a value.
  struct Key {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. It returns double so
    // that whole-number and fractional settings can share one table.
    double (*read)(const AppSettings&);
    const char* refusal;  // after the value
  };
  const Key stale{"stale_after_seconds", [](const AppSettings& s) { return s.stale_after_seconds; },
                  ", not a number of seconds from 0 to 3600: 10 is used"};
  const Key history{"history_minutes", [](const AppSettings& s) { return double(s.history_minutes); },
                    ", not a whole number of minutes from 0 to 240: 60 is used"};
  const Key interval{"mqtt_interval_seconds", [](const AppSettings& s) { return s.mqtt_interval_seconds; },
                     ", not a number of seconds from 0.1 to 60: 1 is used"};
  const Key record_max{"record_max_mb", [](const AppSettings& s) { return double(s.record_max_mb); },
                       ", not a whole number of megabytes from 1 to 1048576: 1024 is used"};
  // Rows refer to the keys above by reference. 4294967356 is 2 to the power of 32 plus 60, which
  // would wrap to a valid 60, the same as the default. The value alone could not show the
  // difference, so the reported column does. A number in quotes is read with spaces around it
  // ignored, but "nan" and "inf" are refused.
  const struct {
    const Key& key;
    const char* json;
    double expected;
    bool reported;
  } cases[] = {
      {stale, "0", 0, false},           {stale, "2.5", 2.5, false},       {stale, "3600", 3600, false},
      {stale, "\" 15 \"", 15, false},   {stale, "3600.5", 10, true},      {stale, "-1", 10, true},
      {stale, "\"ten\"", 10, true},     {stale, "true", 10, true},        {stale, "null", 10, true},
      {stale, "[5]", 10, true},         {stale, "\"nan\"", 10, true},
      {history, "0", 0, false},         {history, "1", 1, false},         {history, "240", 240, false},
      {history, "60.0", 60, false},     {history, "-0", 0, false},        {history, "\" 30 \"", 30, false},
      {history, "\"240\"", 240, false}, {history, "-1", 60, true},        {history, "241", 60, true},
      {history, "1.5", 60, true},       {history, "240.5", 60, true},     {history, "\"1.5\"", 60, true},
      {history, "\"abc\"", 60, true},   {history, "\"\"", 60, true},      {history, "true", 60, true},
      {history, "null", 60, true},      {history, "[60]", 60, true},      {history, "1e300", 60, true},
      {history, "4294967356", 60, true}, {history, "18446744073709551616", 60, true},
      {history, "\"nan\"", 60, true},
      {interval, "0.1", 0.1, false},    {interval, "60", 60, false},      {interval, "2.5", 2.5, false},
      {interval, "\" 5 \"", 5, false}, {interval, "1.0", 1, false},      {interval, "0.09", 1, true},
      {interval, "0", 1, true},         {interval, "-1", 1, true},        {interval, "60.5", 1, true},
      {interval, "\"fast\"", 1, true}, {interval, "\"\"", 1, true},    {interval, "true", 1, true},
      {interval, "null", 1, true},      {interval, "[1]", 1, true},       {interval, "1e300", 1, true},
      {interval, "\"nan\"", 1, true},  {interval, "\"inf\"", 1, true},
      {record_max, "1", 1, false},      {record_max, "1048576", 1048576, false}, {record_max, "\"200\"", 200, false},
      {record_max, "0", 1024, true},    {record_max, "1048577", 1024, true},     {record_max, "2.5", 1024, true},
      {record_max, "-5", 1024, true},   {record_max, "\"lots\"", 1024, true},  {record_max, "null", 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key.name) + " = " + c.json);
    Settings config = default_config();
    config[c.key.name] = parse(c.json);
    const AppSettings s = settings_from_config(config);
    EXPECT_EQ(c.key.read(s), c.expected);
    // A whole number is written as an integer.
    EXPECT_EQ(config_from_settings(s)[c.key.name].dump(), seconds_text(c.expected));
    // A refused value has also been replaced in what is written back, since the line above
    // compares with the default in that case.
    if (c.reported) {
      ASSERT_EQ(s.problems.size(), 1u);
      // The value as JSON writes it: 1e300 is told as 1e+300.
      EXPECT_EQ(s.problems[0], c.key.name + (" is " + parse(c.json).dump()) + c.key.refusal);
    } else {
      EXPECT_TRUE(s.problems.empty());
    }
  }
  // A megabyte of text is told as its start: the log line stays a line, and valid UTF-8.
  for (const Key* key : {&stale, &history, &interval, &record_max}) {
    // The opening quote counts towards the cut: one byte for it, two for the first letter and 596
    // for the x's make 599, so the second two-byte letter starts at byte 600.
    SCOPED_TRACE(key->name);
    Settings config = default_config();
    // The cut falls inside the second "\u00e9", whose two bytes are the 600th and 601st.
    config[key->name] = "\u00e9" + std::string(596, 'x') + "\u00e9" + std::string(1 << 20, 'x');
    const AppSettings s = settings_from_config(config);
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_LT(s.problems[0].size(), 1000u);
    // Cutting between the two bytes of that letter would leave half a character and make the line
    // invalid UTF-8.
    EXPECT_TRUE(is_valid_utf8(s.problems[0]));
    EXPECT_TRUE(s.problems[0].starts_with(key->name + std::string(" is \"\u00e9xxx"))) << s.problems[0].substr(0, 60);
    // The split letter is dropped whole, so the dots follow directly after the last x.
    EXPECT_NE(s.problems[0].find("xxx..., not a "), std::string::npos) << s.problems[0].substr(580);
  }
}

// The MQTT text settings: a string each (null is ""), checked as the window
// checks them, written back as read; anything else keeps the default and says
// what is allowed and what is used instead.
TEST(SettingsFromConfig, ReadsTheMqttTextSettingsOrReportsWhyTheyKeepTheirDefault) {
  // The default prefix contains the name of the machine the test runs on, so the expected sentence
  // is put together at run time.
  const std::string host_default = default_topic_prefix(platform::host_name());
  const std::string broker_allowed =
      R"( (allowed: "" for off, host, host:port, mqtts://host:port or [IPv6 address]:port): publishing is off)";
  const std::string user_allowed = " (allowed: up to 256 bytes without NUL): no user name is sent";
  const std::string file_allowed = " (allowed: the path of the file holding the password): no password is sent";
  const std::string prefix_allowed =
      R"( (allowed: "" for kv3/<host name>, or up to 128 bytes without '+', '#' or a '/' at either end): the default )" +
      host_default + " is used";
  // Each of these is one byte over its limit. The limits themselves, 256 and 128 bytes, appear as
  // accepted cases for the user name and the prefix.
  const std::string long_user(kMaxMqttUsernameBytes + 1, 'u');
  const std::string long_path(kMaxMqttPasswordPathBytes + 1, 'f');
  const std::string long_prefix(kMaxMqttTopicPrefixBytes + 1, 't');
  // Uses the program's own shown_value for long texts, so the expected message follows the same
  // quoting and shortening rules as the real one.
  const auto quoted = [](const std::string& text) { return shown_value(Settings(text)); };
  // Unlike the text settings tested earlier, these do not accept a number or a flag as text: a
  // broker of 1883 is refused as "not a text". Spaces around a broker are removed, while those
  // inside a user name or a prefix are kept. The problem text is compared in full, with the value
  // first, then the reason, then what is allowed and what happens instead.
  const struct {
    const char* key;
    std::string json;
    std::string expected;
    std::string problem;  // empty: none
  } cases[] = {
      {"mqtt_broker", R"("")", "", ""},
      {"mqtt_broker", "null", "", ""},
      {"mqtt_broker", R"("boat.local:1883")", "boat.local:1883", ""},
      {"mqtt_broker", R"(" 10.0.0.5 ")", "10.0.0.5", ""},
      {"mqtt_broker", R"("mqtts://broker.example.com")", "mqtts://broker.example.com", ""},
      {"mqtt_broker", R"("[::1]:1883")", "[::1]:1883", ""},
      {"mqtt_broker", R"("x:99999")", "", R"(mqtt_broker "x:99999": port must be 1 to 65535)" + broker_allowed},
      {"mqtt_broker", R"("ws://boat")", "",
       R"(mqtt_broker "ws://boat": the scheme must be mqtt:// or mqtts://)" + broker_allowed},
      {"mqtt_broker", "1883", "", "mqtt_broker 1883: not a text" + broker_allowed},
      {"mqtt_broker", R"(["boat"])", "", R"(mqtt_broker ["boat"]: not a text)" + broker_allowed},
      {"mqtt_username", R"("boat")", "boat", ""},
      {"mqtt_username", R"("Crew One")", "Crew One", ""},
      {"mqtt_username", "null", "", ""},
      {"mqtt_username", '"' + std::string(kMaxMqttUsernameBytes, 'u') + '"', std::string(kMaxMqttUsernameBytes, 'u'),
       ""},
      {"mqtt_username", '"' + long_user + '"', "",
       "mqtt_username " + quoted(long_user) + ": is longer than 256 bytes" + user_allowed},
      {"mqtt_username", R"("a\u0000b")", "",
       R"(mqtt_username "a\u0000b": must not hold a NUL character)" + user_allowed},
      {"mqtt_username", "true", "", "mqtt_username true: not a text" + user_allowed},
      {"mqtt_password_file", R"("/etc/kv3/mqtt-password")", "/etc/kv3/mqtt-password", ""},
      {"mqtt_password_file", R"("C:\\ProgramData\\pw.txt")", "C:\\ProgramData\\pw.txt", ""},
      {"mqtt_password_file", R"("pw.txt")", "pw.txt", ""},
      {"mqtt_password_file", '"' + long_path + '"', "",
       "mqtt_password_file " + quoted(long_path) + ": is longer than 4096 bytes" + file_allowed},
      {"mqtt_password_file", R"("pw\u0000.txt")", "",
       R"(mqtt_password_file "pw\u0000.txt": must not hold a NUL character)" + file_allowed},
      {"mqtt_password_file", "{}", "", "mqtt_password_file {}: not a text" + file_allowed},
      {"mqtt_topic_prefix", R"("team/boat")", "team/boat", ""},
      {"mqtt_topic_prefix", R"("a b/\u00fc")", "a b/\xC3\xBC", ""},
      {"mqtt_topic_prefix", '"' + std::string(kMaxMqttTopicPrefixBytes, 't') + '"',
       std::string(kMaxMqttTopicPrefixBytes, 't'), ""},
      {"mqtt_topic_prefix", R"("kv3/+")", "",
       R"(mqtt_topic_prefix "kv3/+": must not hold '+' or '#', MQTT's wildcards)" + prefix_allowed},
      {"mqtt_topic_prefix", R"("#")", "",
       R"(mqtt_topic_prefix "#": must not hold '+' or '#', MQTT's wildcards)" + prefix_allowed},
      {"mqtt_topic_prefix", R"("/kv3")", "",
       R"(mqtt_topic_prefix "/kv3": must not begin or end with '/')" + prefix_allowed},
      {"mqtt_topic_prefix", R"("kv3/")", "",
       R"(mqtt_topic_prefix "kv3/": must not begin or end with '/')" + prefix_allowed},
      {"mqtt_topic_prefix", R"("kv3\u0000")", "",
       R"(mqtt_topic_prefix "kv3\u0000": must not hold a NUL character)" + prefix_allowed},
      {"mqtt_topic_prefix", '"' + long_prefix + '"', "",
       "mqtt_topic_prefix " + quoted(long_prefix) + ": is longer than 128 bytes" + prefix_allowed},
      {"mqtt_topic_prefix", "7", "", "mqtt_topic_prefix 7: not a text" + prefix_allowed},
  };
  const std::pair<const char*, TextField> fields[] = {
      {"mqtt_broker", &AppSettings::mqtt_broker},
      {"mqtt_username", &AppSettings::mqtt_username},
      {"mqtt_password_file", &AppSettings::mqtt_password_file},
      {"mqtt_topic_prefix", &AppSettings::mqtt_topic_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.json.substr(0, 80));
    Settings config = default_config();
    config[c.key] = parse(c.json);
    const AppSettings s = settings_from_config(config);
    // Searching with a string_view compares the characters of the keys; comparing the const char
    // pointers would depend on where the literals are stored.
    const auto field = std::ranges::find(fields, std::string_view(c.key), [](const auto& f) { return f.first; });
    // Stops the test before the iterator is used if a row names a key that is not in the table
    // above.
    ASSERT_NE(field, std::end(fields));
    EXPECT_EQ(s.*(field->second), c.expected);
    // For a refused value this expects "", so the next save replaces the bad text in the file.
    EXPECT_EQ(config_from_settings(s)[c.key], c.expected);
    if (c.problem.empty()) {
      // The message is only evaluated when the check fails, and then the list is not empty, so
      // indexing it is fine.
      EXPECT_TRUE(s.problems.empty()) << s.problems[0];
    } else {
      ASSERT_EQ(s.problems.size(), 1u);
      EXPECT_EQ(s.problems[0], c.problem);
    }
  }
}

// Every form of mqtt_broker, and for each bad one the sentence naming the key and the value.
TEST(MqttBrokerText, ReadsEveryFormAndSaysWhatIsWrong) {
  const std::string longest_host(kMaxMqttHostBytes, 'h');
  // The port defaults to 1883, or to 8883 with mqtts. The scheme is read in either case, while the
  // host keeps its capitals. A port has at most five digits: "00080" is 80 but "000080" is
  // refused. A bare "fe80::1:1883" is refused because its last part could be the port or part of
  // the address, which is why IPv6 needs brackets.
  const struct {
    std::string text;
    std::optional<MqttBroker> broker;
    std::string why;  // after `mqtt_broker "<text>": `; empty for a broker or for ""
  } cases[] = {
      {"boat.local:1883", MqttBroker{"boat.local", 1883, false}, ""},
      {"boat.local", MqttBroker{"boat.local", 1883, false}, ""},
      {"10.0.0.5:1884", MqttBroker{"10.0.0.5", 1884, false}, ""},
      {"my_broker-2.lan:1", MqttBroker{"my_broker-2.lan", 1, false}, ""},
      {"boat:65535", MqttBroker{"boat", 65535, false}, ""},
      {"  boat:00080\t", MqttBroker{"boat", 80, false}, ""},
      {"mqtt://boat:1883", MqttBroker{"boat", 1883, false}, ""},
      {"mqtt://boat", MqttBroker{"boat", 1883, false}, ""},
      {"mqtts://boat", MqttBroker{"boat", 8883, true}, ""},
      {"MQTTS://Boat:8884", MqttBroker{"Boat", 8884, true}, ""},
      {"[::1]:1883", MqttBroker{"::1", 1883, false}, ""},
      {"[::1]", MqttBroker{"::1", 1883, false}, ""},
      {"[fe80::1%eth0]:1883", MqttBroker{"fe80::1%eth0", 1883, false}, ""},
      {"mqtts://[2001:db8::5]", MqttBroker{"2001:db8::5", 8883, true}, ""},
      {"[::ffff:10.0.0.5]:1", MqttBroker{"::ffff:10.0.0.5", 1, false}, ""},
      {longest_host, MqttBroker{longest_host, 1883, false}, ""},
      {"", std::nullopt, ""},
      {" \t ", std::nullopt, ""},
      {"x:99999", std::nullopt, "port must be 1 to 65535"},
      {"x:65536", std::nullopt, "port must be 1 to 65535"},
      {"x:0", std::nullopt, "port must be 1 to 65535"},
      {"x:", std::nullopt, "port must be 1 to 65535"},
      {"x:abc", std::nullopt, "port must be 1 to 65535"},
      {"x:-1", std::nullopt, "port must be 1 to 65535"},
      {"x:+80", std::nullopt, "port must be 1 to 65535"},
      {"x: 80", std::nullopt, "port must be 1 to 65535"},
      {"x:000080", std::nullopt, "port must be 1 to 65535"},
      {"x:99999999999999999999", std::nullopt, "port must be 1 to 65535"},
      {"[::1]:0", std::nullopt, "port must be 1 to 65535"},
      {":1883", std::nullopt, "host must not be empty"},
      {"mqtts://", std::nullopt, "host must not be empty"},
      {"[]:1883", std::nullopt, "host must not be empty"},
      {"bo at:1883", std::nullopt, "host must not contain spaces"},
      {"boat/x", std::nullopt, "host must not contain slashes (no path)"},
      {"mqtt://boat:1883/topic", std::nullopt, "host must not contain slashes (no path)"},
      {"boat\\x", std::nullopt, "host must not contain slashes (no path)"},
      {"user@boat", std::nullopt, "no user name here: mqtt_username holds it"},
      {"::1", std::nullopt, "an IPv6 address goes in brackets, as [::1]:1883"},
      {"fe80::1:1883", std::nullopt, "an IPv6 address goes in brackets, as [::1]:1883"},
      {"[::1", std::nullopt, "an IPv6 address needs its closing ']'"},
      {"[boat]:1883", std::nullopt, "an address in brackets is an IPv6 address, as [::1]:1883"},
      {"[::1 ]", std::nullopt, "an address in brackets is an IPv6 address, as [::1]:1883"},
      {"[::1]1883", std::nullopt, "after the ']' comes ':' and the port"},
      {"ws://boat", std::nullopt, "the scheme must be mqtt:// or mqtts://"},
      {"://boat", std::nullopt, "the scheme must be mqtt:// or mqtts://"},
      {"bo#at", std::nullopt, "host may hold only letters, digits, '.', '-' and '_'"},
      {"b\xC3\xA9" "at", std::nullopt, "host may hold only letters, digits, '.', '-' and '_'"},
      {longest_host + "h", std::nullopt, "host is longer than 253 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // Starts with leftover text so that a success which forgot to clear the error would be
    // noticed. An empty setting gives no broker and no error, which is how "off" differs from
    // "wrong".
    std::string error = "left from before";
    const std::optional<MqttBroker> broker = parse_mqtt_broker(c.text, error);
    EXPECT_EQ(broker, c.broker);
    if (c.why.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, "mqtt_broker " + shown_value(Settings(c.text)) + ": " + c.why);
    }
  }
}

// The default prefix is made of the host name; a prefix set is used as it is.
TEST(MqttTopicPrefix, TheDefaultIsKv3AndTheHostNameAsATopicLevel) {
  // Capitals become lower case, a space becomes '-', and '+', '#' and '/' become '_', since they
  // have a meaning in MQTT topics. The long name is cut so that the whole prefix fits its limit: 4
  // bytes for "kv3/" and 124 of the 300 letters make 128.
  const struct {
    std::string host;
    std::string prefix;
  } cases[] = {
      {"BOAT-PC", "kv3/boat-pc"},
      {"Nav Station 2", "kv3/nav-station-2"},
      {"nav.example.org", "kv3/nav.example.org"},
      {"a+b#c/d", "kv3/a_b_c_d"},
      {"", "kv3/bridge"},
      {std::string(300, 'H'), "kv3/" + std::string(kMaxMqttTopicPrefixBytes - 4, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(default_topic_prefix(c.host), c.prefix);
    std::string error;
    // A generated prefix has to pass the same check as one typed in by the user, including the one
    // cut to the maximum length.
    EXPECT_TRUE(parse_mqtt_topic_prefix(default_topic_prefix(c.host), error)) << error;
  }
  AppSettings s;
  EXPECT_EQ(effective_topic_prefix(s), default_topic_prefix(platform::host_name()));
  s.mqtt_topic_prefix = "team/boat";
  EXPECT_EQ(effective_topic_prefix(s), "team/boat");
}

// A relative password file is found in the data directory, where a service's files are.
TEST(MqttPassword, ARelativePathIsTakenFromTheDataDirectory) {
  test::IsolatedFiles files;
  AppSettings s;
  // With no file set the path stays empty. Joining an empty name to the data directory would
  // otherwise name the directory itself.
  EXPECT_EQ(mqtt_password_path(s), std::filesystem::path());
  s.mqtt_password_file = "mqtt-password.txt";
  EXPECT_EQ(mqtt_password_path(s), get_config_dir() / "mqtt-password.txt");
  const std::filesystem::path absolute = files.data_dir().parent_path() / "pw";
  // The setting holds UTF-8, so the path is stored through its UTF-8 form to keep it intact where
  // the native encoding differs.
  const std::u8string text = absolute.u8string();
  s.mqtt_password_file.assign(text.begin(), text.end());
  EXPECT_EQ(mqtt_password_path(s), absolute);
}

// One line of at most 4 KiB, its line end taken off. An error names the file
// and the reason, and holds nothing of what the file holds.
TEST(MqttPassword, ReadsOneLineWithinTheBoundAndNeverTellsWhatTheFileHolds) {
  test::IsolatedFiles files;
  std::filesystem::create_directories(files.data_dir());
  const std::string secret = "Zq9!xK";  // no sentence of an error holds this
  // Exactly one line end is removed, LF or CR LF; spaces stay because they may belong to the
  // password. The bound applies to the file and not to the password: 4096 bytes followed by a line
  // feed are refused, although the password alone would fit.
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::string> password;
    std::string why;  // when refused
  } cases[] = {
      {"one line", secret, secret, ""},
      {"a line feed", secret + "\n", secret, ""},
      {"CR LF", secret + "\r\n", secret, ""},
      {"spaces are the password's", " " + secret + " \t", " " + secret + " \t", ""},
      {"at the bound", std::string(kMaxMqttPasswordFileBytes - secret.size(), 'p') + secret,
       std::string(kMaxMqttPasswordFileBytes - secret.size(), 'p') + secret, ""},
      {"one byte over", std::string(kMaxMqttPasswordFileBytes + 1 - secret.size(), 'p') + secret, std::nullopt,
       "is larger than 4096 bytes: a password file holds the password alone"},
      {"the bound and a line feed", std::string(kMaxMqttPasswordFileBytes - secret.size(), 'p') + secret + "\n",
       std::nullopt, "is larger than 4096 bytes: a password file holds the password alone"},
      {"a megabyte", secret + std::string(1 << 20, 'p'), std::nullopt,
       "is larger than 4096 bytes: a password file holds the password alone"},
      {"empty", "", std::nullopt, "is empty"},
      {"a line end alone", "\n", std::nullopt, "is empty"},
      {"two line ends", secret + "\n\n", std::nullopt,
       "holds more than one line: a password file holds the password alone"},
      {"two lines", secret + "\n" + secret, std::nullopt,
       "holds more than one line: a password file holds the password alone"},
      {"a carriage return inside", secret + "\r" + secret, std::nullopt,
       "holds more than one line: a password file holds the password alone"},
      {"a NUL byte", secret + std::string(1, '\0') + secret, std::nullopt,
       "holds a NUL byte, which no password can"},
  };
  const std::filesystem::path path = files.data_dir() / "mqtt password.txt";
  // The path contains a space, and the message shows it quoted in the same way as any other
  // setting value.
  const std::string named = "mqtt_password_file " + shown_value(Settings(path_text_utf8(path))) + ": ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(path, c.bytes);
    // As in the broker test, leftover text shows whether a successful read clears the error.
    std::string error = "left from before";
    EXPECT_EQ(read_mqtt_password(path, error), c.password);
    if (c.password) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_EQ(error, named + c.why);
    // Rules out that a message quotes part of the file, for example the first line of a file that
    // is refused for having two.
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
  // Files that cannot be read at all.
  const struct {
    const char* what;
    std::filesystem::path path;
    std::string why_start;
  } unreadable[] = {
      {"missing", files.data_dir() / "none.txt", "cannot be read: "},
      {"a folder", files.data_dir(), "is a folder, not a file"},
      {"no path", {}, "no file named"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(read_mqtt_password(c.path, error));
    const std::string head = "mqtt_password_file " + shown_value(Settings(path_text_utf8(c.path))) + ": ";
    if (c.why_start.ends_with(' ')) {  // the system's words follow
      EXPECT_TRUE(error.starts_with(head + c.why_start)) << error;
      EXPECT_GT(error.size(), head.size() + c.why_start.size()) << error;
    } else {
      EXPECT_EQ(error, head + c.why_start);
    }
  }
}

// Every parser conformance case: an object the parser accepts is laid over the
// defaults, everything else gives the defaults, and nothing throws or crashes.
TEST(JsonTestSuite, EveryParsingCaseGivesTheDefaultsOrTheFileLaidOverThem) {
  const auto dir = std::filesystem::path(KV3_TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";
  std::vector<std::filesystem::path> paths;
  // An empty folder would make the loop below pass without checking anything, hence the assertion.
  // Directory order is unspecified, and sorting gives the same sequence on each run.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  ASSERT_FALSE(paths.empty()) << dir;
  std::sort(paths.begin(), paths.end());

  const Settings defaults = default_config();
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const std::string bytes = test::read_file_text(path);
    test::IsolatedFiles files;
    write_config(files, bytes);
    Settings loaded;
    // Some files hold broken encodings or extreme nesting, so an escaping exception is treated as
    // a failure of its own and ends the test at that file.
    ASSERT_NO_THROW(loaded = load_config());

    // The suite marks files by prefix: y_ must be accepted, n_ must be rejected, and i_ is left to
    // the implementation. A rejected i_ file is therefore no failure, as long as it gives the
    // defaults.
    const bool must_accept = name.starts_with("y_");
    const bool may_accept = must_accept || name.starts_with("i_");
    // Parsed a second time without exceptions, directly from the bytes, to have something to
    // compare with; a failure gives a discarded value, which is not an object.
    const Settings file = Settings::parse(bytes, nullptr, false);
    if (must_accept) {
      EXPECT_FALSE(file.is_discarded()) << "the parser rejects a valid file";
    }
    // For an i_ file, a result that differs from the defaults shows that it was accepted, and then
    // it must be laid over them correctly. Valid files whose top level is not an object, such as
    // an array, go to the other branch and must give the plain defaults.
    if (may_accept && file.is_object() && (must_accept || loaded != defaults)) {
      for (const auto& [key, value] : file.items()) EXPECT_EQ(loaded[key], value) << key;
      for (const auto& [key, value] : defaults.items()) {
        if (!file.contains(key)) {
          EXPECT_EQ(loaded[key], value) << key;
        }
      }
      // The size check catches members that appear in the result but come from neither side. A
      // file with one documented key and two unknown ones adds 2 to the number of defaults.
      std::size_t extra = 0;
      for (const auto& [key, value] : file.items()) extra += defaults.contains(key) ? 0 : 1;
      EXPECT_EQ(loaded.size(), defaults.size() + extra);
    } else {
      EXPECT_EQ(loaded, defaults);
    }
  }
}

}  // namespace
}  // namespace kv3
