// Console lines: what reaches a terminal or a console window from the feed.
#include <gtest/gtest.h>

#include <string>

#include "kv3_bridge/log_line.hpp"

namespace kv3 {
namespace {

using namespace std::string_literals;

TEST(ConsoleText, ControlCharactersAreShownAsEscapes) {
  struct Case {
    std::string text;
    std::string kept_line_feeds;  // as a console line shows it
    std::string one_line;         // with line feeds escaped too
  };
  const Case cases[] = {
      {"#0,1,6.5,2,-31.4*3F", "#0,1,6.5,2,-31.4*3F", "#0,1,6.5,2,-31.4*3F"},
      {"", "", ""},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"over\rwrite", "over\\rwrite", "over\\rwrite"},
      {"nul\0byte"s, "nul\\0byte", "nul\\0byte"},
      {"\0"s, "\\0", "\\0"},
      {"\x01\x07\x08\x0b\x0c\x1a\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1a\\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1a\\x1f"},
      {"rub\x7fout\x7f", "rub\\x7fout\\x7f", "rub\\x7fout\\x7f"},
      {"a\tb", "a\tb", "a\tb"},
      {"two\nlines\n", "two\nlines\n", "two\\nlines\\n"},
      {"\r\n", "\\r\n", "\\r\\n"},
      // C1 controls in UTF-8 (CSI, NEL, the first and the last), not their neighbours or other text.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\x80\xc2\x9f", "\\u009b2J \\u0085 \\u0080\\u009f", "\\u009b2J \\u0085 \\u0080\\u009f"},
      {"\xc2\xa0 caf\xc3\xa9 \xe2\x80\x9c", "\xc2\xa0 caf\xc3\xa9 \xe2\x80\x9c", "\xc2\xa0 caf\xc3\xa9 \xe2\x80\x9c"},
      {"cut \xc2", "cut \xc2", "cut \xc2"},
      // Backslashes stay: text escaped once passes again unchanged.
      {"C:\\data\\x1b", "C:\\data\\x1b", "C:\\data\\x1b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.kept_line_feeds) << testing::PrintToString(c.text);
    EXPECT_EQ(escape_controls(c.text, LineFeeds::escape), c.one_line) << testing::PrintToString(c.text);
    EXPECT_EQ(escape_controls(c.one_line, LineFeeds::escape), c.one_line) << testing::PrintToString(c.text);
    EXPECT_EQ(log_line("12:00:00.000", c.text), "[12:00:00.000] " + c.kept_line_feeds);
  }
}

// Long lines are scanned a word at a time: a control anywhere in them, at
// every offset from a word's start, is escaped as it is on its own.
TEST(ConsoleText, EscapesAControlAtAnyPlaceInALongLine) {
  const std::string specials[] = {std::string(1, '\0'), "\x1b", "\r", "\n", "\x7f", "\x1f", "\xc2\x85", "\xc2\x9f"};
  const std::string plain = "{\"BSP\":{\"value\":\"7.25\"}} ~\x7e\xc3\xa9\xc2\xa0 ";
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + special + plain.substr(at);
      const auto escaped = [](const std::string& t) { return escape_controls(t, LineFeeds::escape); };
      const std::string expected = escaped(plain.substr(0, at)) + escaped(special) + escaped(plain.substr(at));
      EXPECT_EQ(escaped(text), expected) << testing::PrintToString(text);
      EXPECT_NE(escaped(text), text) << testing::PrintToString(text);
    }
  }
}

TEST(ConsoleText, DroppedLinesAreCounted) {
  EXPECT_EQ(dropped_lines_message(1), "... 1 console line dropped");
  EXPECT_EQ(dropped_lines_message(1234), "... 1234 console lines dropped");
}

}  // namespace
}  // namespace kv3
