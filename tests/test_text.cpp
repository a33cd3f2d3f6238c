/*
 * Pins down the text helpers that turn text into numbers and numbers into text, and that trim,
 * compare and clean strings. Tables of literal cases fix the accepted grammar and the rounding,
 * with an empty optional standing for rejected input. Two randomized tests then hold the number
 * parser and the fixed-point formatter to the standard library's from_chars and to_chars, which
 * serve as the reference. Their generators have fixed seeds, so a failure comes back on the next
 * run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>

#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

TEST(Trim, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\r\n\v\f\x1c\x1f x y \r\n"), "x y");
  // The multi-byte spaces are no-break, em and ideographic space in front, line separator and
  // next-line behind.
  EXPECT_EQ(trim("\xC2\xA0\xE2\x80\x83\xE3\x80\x80#0,1,2\xE2\x80\xA8\xC2\x85"), "#0,1,2");
  EXPECT_EQ(trim("\xC2\xB0T"), "\xC2\xB0T");  // a degree sign is no space
  // A cut-off sequence that merely begins like a Unicode space must stay as it is.
  EXPECT_EQ(trim("\xE2\x80"), "\xE2\x80");
  EXPECT_EQ(trim("   "), "");
  // The literal is split because a hex escape takes in every hex digit that follows, so the 4 and
  // 2 would join \xA0.
  EXPECT_EQ(parse_int("\xC2\xA0" "42\xE3\x80\x80"), 42);
}

TEST(ParseInt, AcceptsOnlySignedDecimalDigitsWithinInt64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Both int64 limits parse and the next value beyond each is refused, so overflow neither wraps
  // nor clamps.
  const Case cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"\t-3\r\n", -3},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1A", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"4 2", std::nullopt},
      {"+-1", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
  };
  for (const Case& c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ParseDouble, AcceptsDecimalNumbersAndTheNonFiniteWords) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range decimals are still numbers: too large gives a signed infinity, too small gives
  // zero. Only malformed text is refused.
  const Case cases[] = {
      {"6.5", 6.5},
      {" 1e2", 100.0},
      {"-3.", -3.0},
      {".5", 0.5},
      {"+.5e-1", 0.05},
      {"1E+3", 1000.0},
      {"  -0.0  ", -0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.0000000000000000000000000001e-300", 0.0},
      {"123456789e999999999999999999", inf},
      {"4.9e-324", 4.9e-324},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"1,5", std::nullopt},
      {"infinit", std::nullopt},
      {"infinityx", std::nullopt},
      {"nan(1)", std::nullopt},
      {"--1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_double(c.text);
    // Compared first, and fatally, so that the dereferences below run only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(*got, *c.expected) << '"' << c.text << '"';
      // -0.0 == 0.0 holds, so the comparison above would miss a lost minus sign.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected)) << '"' << c.text << '"';
    }
  }
  // NaN is unequal even to itself, so these words cannot sit in the table above.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN", " nan "}) {
    const auto got = parse_double(nan);
    ASSERT_TRUE(got) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

// Short inputs take a fast path; it must give the correctly rounded double too.
TEST(ParseDouble, AgreesWithTheLibraryOnRandomDecimals) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    // Up to 16 digits, which reaches past 2^53 = 9007199254740992, where not every integer is a
    // double any more.
    std::string text = std::to_string(rng() % 10000000000000000ULL);
    // Position 0 and the end are both possible, giving forms like ".123" and "123.".
    const std::size_t point = rng() % (text.size() + 1);
    if (rng() % 4 != 0) text.insert(point, ".");
    // Exponents run from -30 to 29, so no case overflows or underflows.
    if (rng() % 3 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const auto got = parse_double(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(*got, expected) << text;
  }
}

TEST(FormatFixed, RoundsTheExactValueWithTiesToEven) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2.675, 2, "2.67"},  // 2.675 is a hair below in binary
      {0.125, 2, "0.12"},  // exact tie: to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {45.4, 0, "45"},
      {99.96, 1, "100.0"},
      {9.996, 2, "10.00"},
      {-0.4, 0, "-0"},
      {-0.04, 1, "-0.0"},
      {-0.0, 2, "-0.00"},
      {0.0, 0, "0"},
      {1e21, 0, "1000000000000000000000"},
      {inf, 1, "inf"},
      {-inf, 0, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), 0, "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected) << c.value;
  // The largest double has 309 integer digits; the point and two decimals add 3.
  EXPECT_EQ(format_fixed(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
}

// The integer fast path against the library's exact formatter, on random
// values of every magnitude and on exact ties.
TEST(FormatFixed, AgreesWithTheExactReferenceEverywhere) {
  std::mt19937_64 rng(7);
  // Each buffer must hold the longest text checked here: sign, 309 digits, point and three
  // decimals, 314 characters.
  char ours[kFixedBufferSize];
  char reference[kFixedBufferSize];
  // A failed ASSERT leaves only this lambda, so the loops go on to the next value.
  auto check = [&](double v, int n) {
    const std::size_t len = write_fixed(ours, v, n);
    const auto res = std::to_chars(reference, reference + sizeof reference, v, std::chars_format::fixed, n);
    ASSERT_EQ(std::string_view(ours, len), std::string_view(reference, res.ptr)) << v << " with " << n;
  };
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the exponent evenly over its whole range; the infinities and NaNs among
    // them are skipped.
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    check(v, static_cast<int>(i % 4));
    // Moves the binary exponent to between -20 and 59, as raw random bits seldom give numbers of
    // everyday size.
    const double scaled = std::ldexp(v, -std::ilogb(v) + static_cast<int>(i % 80) - 20);
    check(scaled, static_cast<int>(i % 4));
    // Eighths are exact in binary and have at most three decimals, so cutting to 0, 1 or 2 meets
    // true ties, such as 0.125 at two.
    check(static_cast<double>(static_cast<std::int64_t>(rng() % 200000) - 100000) / 8.0, static_cast<int>(i % 3));
  }
  for (double v : {0.5, 1.5, 2.5, -0.5, 0.125, 0.375, 1e15 + 0.5, 9007199254740991.0, 5e-324, 1e-300})
    for (int n = 0; n <= 3; ++n) check(v, n);
}

TEST(Utf8, ValidatesAndDropsInvalidBytes) {
  EXPECT_TRUE(is_valid_utf8("plain \xC2\xB0T \xF0\x9F\x98\x80"));
  // In order: overlong slash, surrogate, code point above U+10FFFF, truncated sequence, lone
  // continuation byte, and a byte UTF-8 never uses.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  std::string out;
  // The truncated E2 82 goes, but the c after it must survive. The literal is split because b and
  // c are hex digits.
  append_valid_utf8(out, "a\xFF" "b\xE2\x82" "c\xC2\xB0");
  EXPECT_EQ(out, "abc\xC2\xB0");
}

TEST(CaseFolding, MatchesAsciiFragmentsAnywhere) {
  EXPECT_TRUE(icontains("Targ TWA", "twa"));
  EXPECT_TRUE(icontains("HEADING", "heading"));
  // A fragment longer than the text cannot match, even where the text is its beginning.
  EXPECT_FALSE(icontains("TW", "twa"));
  EXPECT_TRUE(iequals("BuRn", "burn"));
  EXPECT_FALSE(iequals("burns", "burn"));
  EXPECT_TRUE(istarts_with("#s,channelname,1", "#S,CHANNELNAME,"));
}

}  // namespace
}  // namespace kv3
