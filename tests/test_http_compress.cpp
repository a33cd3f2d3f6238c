#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>


#include "kv3_bridge/http/http_compress.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kLargeBody = 1u << 20;  // larger than deflate's 32 KB window and 64 KB pending buffer

const char* name(ContentCoding c) {
  switch (c) {
    case ContentCoding::identity: return "identity";
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::deflate: return "deflate";
  }
  return "?";
}

TEST(ChooseContentCoding, FollowsTheClientsWeightsForALargeBody) {
  struct Case {
    std::string_view header;
    ContentCoding expected;
  };
  const auto identity = ContentCoding::identity;
  const auto gzip = ContentCoding::gzip;
  const auto deflate = ContentCoding::deflate;
  const Case cases[] = {
      // No header (the empty value) and codings we cannot make.
      {"", identity},
      {" \t ", identity},
      {"br", identity},
      {"br, zstd, compress, x-compress", identity},
      {"identity", identity},
      // Plain lists: gzip wins ties, whatever the order.
      {"gzip", gzip},
      {"deflate", deflate},
      {"gzip, deflate", gzip},
      {"deflate, gzip", gzip},
      {"br, deflate", deflate},
      {"gzip, deflate, br, zstd", gzip},
      // Case and the old alias.
      {"GZIP", gzip},
      {"Deflate", deflate},
      {"x-gzip", gzip},
      {"X-Gzip;Q=0.8, deflate;q=0.9", deflate},
      // Weights.
      {"gzip;q=0.5, deflate;q=0.5", gzip},
      {"gzip;q=0.9, deflate;q=1", deflate},
      {"gzip;q=0.001, deflate;q=0.002", deflate},
      {"gzip;q=0.5", gzip},
      {"gzip;q=1.000", gzip},
      {"gzip;q=1.", gzip},
      {"gzip;q=0.", identity},
      {"gzip;q=0", identity},
      {"gzip;q=0.000", identity},
      {"gzip;Q=0", identity},
      {"gzip;q=0, deflate", deflate},
      {"gzip;q=0, deflate;q=0", identity},
      // Identity weighed against the codings; an unlisted identity never outranks one.
      {"identity, gzip", gzip},
      {"gzip;q=0.5, identity", identity},
      {"gzip;q=0.5, identity;q=0.5", gzip},
      {"identity;q=0", identity},
      {"identity;q=0, gzip", gzip},
      {"identity;q=0, gzip;q=0", identity},
      // The wildcard covers what is not named, and only that.
      {"*", gzip},
      {"*;q=0", identity},
      {"*;q=0, deflate", deflate},
      {"*, gzip;q=0", deflate},
      {"*;q=0.5, gzip;q=0.2", deflate},
      {"*;q=0.3, identity", identity},
      {"br, *;q=0.1", gzip},
      // White space where the grammar allows it, empty list elements.
      {"  gzip  ;  q=0.5  ,\tdeflate;q=0.6 ", deflate},
      {"gzip ; q=0", identity},
      {",,, gzip ,,", gzip},
      {"br,,deflate,", deflate},
      // A weight that cannot be read refuses its coding.
      {"gzip;q=", identity},
      {"gzip;q", identity},
      {"gzip;q=1.5", identity},
      {"gzip;q=2", identity},
      {"gzip;q=0.1234", identity},
      {"gzip;q=1.0001", identity},
      {"gzip;q=-1", identity},
      {"gzip;q=.5", identity},
      {"gzip;q=abc", identity},
      {"gzip;q = 1", identity},
      {"gzip;q =1", identity},
      {"gzip;q=\"1\"", identity},
      {"gzip;q=0.5x", identity},
      {"gzip;q=junk, deflate;q=0.1", deflate},
      {"*;q=junk", identity},
      // Other parameters mean nothing; of several weights, and of a coding named twice, the lower counts.
      {"gzip;level=9", gzip},
      {"gzip;;", gzip},
      {"gzip;q=0.5;q=0", identity},
      {"gzip;q=0, gzip", identity},
      {"gzip, x-gzip;q=0", identity},
      // Junk in place of a coding is skipped.
      {"g zip", identity},
      {"gzipp, gzi, gzip/1, gzip=1", identity},
      {"\"gzip\"", identity},
      {";q=1", identity},
      {"=,;", identity},
      {"gzip\x01", identity},
      {"\x80\xff, deflate", deflate},
      {"gzip\0"sv, identity},
      {"\0, gzip"sv, gzip},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_content_coding(c.header, kLargeBody), c.expected)
        << '"' << c.header << "\" chose " << name(choose_content_coding(c.header, kLargeBody));
  }
}

TEST(ChooseContentCoding, SmallBodiesStayUncompressedUnlessIdentityIsRefused) {
  struct Case {
    std::string_view header;
    std::size_t size;
    ContentCoding expected;
  };
  const Case cases[] = {
      {"gzip", 0, ContentCoding::identity},
      {"gzip", kMinCompressedBodySize - 1, ContentCoding::identity},
      {"gzip", kMinCompressedBodySize, ContentCoding::gzip},
      {"deflate, identity;q=0.001", 10, ContentCoding::identity},
      {"gzip, identity;q=0", 10, ContentCoding::gzip},
      {"*;q=0, deflate", 0, ContentCoding::deflate},
      {"*;q=0", 0, ContentCoding::identity},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_content_coding(c.header, c.size), c.expected) << '"' << c.header << "\" " << c.size;
}

TEST(ParseAcceptEncoding, ReadsWeightsInThousandths) {
  struct Case {
    std::string_view header;
    AcceptedCodings expected;
  };
  const Case cases[] = {
      {"", {1, 0, 0}},
      {"gzip;q=0.5", {1, 500, 0}},
      {"deflate;q=0.12, x-gzip;q=0.7, identity;q=0.005", {5, 700, 120}},
      {"*;q=0.25", {250, 250, 250}},
      {"*;q=0.25, gzip;q=1, identity;q=0", {0, 1000, 250}},
  };
  for (const Case& c : cases) {
    const AcceptedCodings got = parse_accept_encoding(c.header);
    EXPECT_EQ(got.identity, c.expected.identity) << c.header;
    EXPECT_EQ(got.gzip, c.expected.gzip) << c.header;
    EXPECT_EQ(got.deflate, c.expected.deflate) << c.header;
  }
}

// Headers of a megabyte: thousands of entries, one endless token, only
// separators. Read in one pass, so these finish as fast as a short one.
TEST(ChooseContentCoding, ReadsPathologicalHeadersWhole) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "br;q=0.5, ";
  EXPECT_EQ(choose_content_coding(many + "gzip", kLargeBody), ContentCoding::gzip);
  EXPECT_EQ(choose_content_coding(many, kLargeBody), ContentCoding::identity);
  EXPECT_EQ(choose_content_coding(std::string(kLargeBody, 'a'), kLargeBody), ContentCoding::identity);
  for (const char c : {',', ';', '=', ' ', '\0', '\xff'}) {
    EXPECT_EQ(choose_content_coding(std::string(kLargeBody, c) + ",gzip", kLargeBody), ContentCoding::gzip) << int{c};
    EXPECT_EQ(choose_content_coding("gzip;" + std::string(kLargeBody, c), kLargeBody), ContentCoding::gzip) << int{c};
  }
  std::string weights = "gzip";
  for (int i = 0; i < 100000; ++i) weights += ";q=1";
  EXPECT_EQ(choose_content_coding(weights, kLargeBody), ContentCoding::gzip);

  // Random bytes from the header's own alphabet: any answer, but always one of the three.
  std::mt19937 rng(12345);
  constexpr std::string_view alphabet = "gzipdeflatx-*;q=0.15 ,\t\"";
  for (int round = 0; round < 2000; ++round) {
    std::string header(rng() % 64, ' ');
    for (char& c : header) c = alphabet[rng() % alphabet.size()];
    const ContentCoding got = choose_content_coding(header, kLargeBody);
    EXPECT_TRUE(got == ContentCoding::identity || got == ContentCoding::gzip || got == ContentCoding::deflate);
  }
}

TEST(ContentEncodingToken, NamesTheCodingsThatAreSent) {
  EXPECT_EQ(content_encoding_token(ContentCoding::gzip), "gzip");
  EXPECT_EQ(content_encoding_token(ContentCoding::deflate), "deflate");
  EXPECT_EQ(content_encoding_token(ContentCoding::identity), "");
}

using test::be32;
using test::le32;

constexpr std::size_t kGzipTrailer = 8, kZlibTrailer = 4;

// What the end of a stream carries: gzip's CRC-32 and size, zlib's Adler-32.
struct GzipTrailer {
  std::uint32_t crc;
  std::size_t size;
};
GzipTrailer gzip_trailer(std::string_view stream) {
  const std::string_view trailer = stream.substr(stream.size() - kGzipTrailer);
  return {le32(trailer), le32(trailer.substr(4))};
}
std::uint32_t zlib_trailer(std::string_view stream) { return be32(stream.substr(stream.size() - kZlibTrailer)); }

std::string watch_like_body() {
  std::string body = R"({"boat_id":"0","connected":true,"channels":{)";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) body += ',';
    const std::string name = "Channel " + std::to_string(i);
    body += '"' + name + R"(":{"value":")" + std::to_string(i * 7 % 360) + "." + std::to_string(i % 100) +
            R"(","color":"#FFFFFF","display_name":")" + name + "\"}";
  }
  return body + "}}";
}

std::string random_bytes(std::size_t size) {
  std::mt19937 rng(2024);  // the engine's sequence is the same everywhere
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFFu);
  return s;
}

std::string repetitive_bytes(std::size_t size) {
  constexpr std::string_view pattern = "\"BSP\":{\"value\":\"7.25\"},";
  std::string s;
  s.reserve(size);
  while (s.size() < size) s += pattern.substr(0, std::min(pattern.size(), size - s.size()));
  return s;
}

struct Body {
  const char* what;
  std::string bytes;
};

std::vector<Body> bodies() {
  return {{"empty", ""},
          {"one byte", "x"},
          {"short text", "The quick brown fox jumps over the lazy dog"},
          // Its deflate data (levels 1-9) ends closer to its last code than a code table root is wide.
          {"a header", "gzip;q=0.5, deflate;q=.06, identity;q=0, *;q=0.1,%X-GZIP;Q=1.000"},
          {"a watch answer", watch_like_body()},
          {"1 MB random", random_bytes(kLargeBody)},
          {"1 MB repetitive", repetitive_bytes(kLargeBody)},
          {"1 MB zeros", std::string(kLargeBody, '\0')}};
}

// Levels: the chosen one, stored only, zlib's default, the smallest, and one out of range.
constexpr int kLevels[] = {kCompressionLevel, 0, 6, 9, 42};

TEST(Compress, GzipHasItsFramingAndInflatesToTheBody) {
  constexpr std::size_t kHeader = 10, kTrailer = kGzipTrailer;
  for (const Body& body : bodies()) {
    for (const int level : kLevels) {
      SCOPED_TRACE(std::string(body.what) + ", level " + std::to_string(level));
      const std::string out = compress(ContentCoding::gzip, body.bytes, level);
      ASSERT_GE(out.size(), kHeader + kTrailer);
      EXPECT_EQ(out.substr(0, 4), "\x1f\x8b\x08\x00"sv);  // magic, deflate, no optional fields
      const GzipTrailer trailer = gzip_trailer(out);
      EXPECT_EQ(trailer.crc, test::crc32(body.bytes));
      EXPECT_EQ(trailer.size, body.bytes.size());
      const auto inflated = test::decode_content(content_encoding_token(ContentCoding::gzip), out);
      ASSERT_TRUE(inflated);
      EXPECT_TRUE(*inflated == body.bytes);
    }
  }
}

TEST(Compress, ZlibHasItsFramingAndInflatesToTheBody) {
  constexpr std::size_t kHeader = 2, kTrailer = kZlibTrailer;
  for (const Body& body : bodies()) {
    for (const int level : kLevels) {
      SCOPED_TRACE(std::string(body.what) + ", level " + std::to_string(level));
      const std::string out = compress(ContentCoding::deflate, body.bytes, level);
      ASSERT_GE(out.size(), kHeader + kTrailer);
      const auto cmf = static_cast<unsigned char>(out[0]);
      const auto flg = static_cast<unsigned char>(out[1]);
      EXPECT_EQ(cmf, 0x78u);  // deflate with a 32 KB window
      EXPECT_EQ((cmf * 256u + flg) % 31u, 0u);
      EXPECT_EQ(flg & 0x20u, 0u);  // no preset dictionary
      EXPECT_EQ(zlib_trailer(out), test::adler32(body.bytes));
      const auto inflated = test::decode_content(content_encoding_token(ContentCoding::deflate), out);
      ASSERT_TRUE(inflated);
      EXPECT_TRUE(*inflated == body.bytes);
    }
  }
}

TEST(Compress, IdentityIsTheBodyAndAWatchAnswerShrinksSeveralFold) {
  const std::string body = watch_like_body();
  EXPECT_EQ(compress(ContentCoding::identity, body), body);
  EXPECT_LT(compress(ContentCoding::gzip, body).size(), body.size() / 5);
  EXPECT_LT(compress(ContentCoding::deflate, body).size(), body.size() / 5);
}

// The trailers of a head framed before a part compressed once.
struct FramedTrailers {
  GzipTrailer gzip;
  std::uint32_t adler;
};
FramedTrailers framed_trailers(std::string_view head, std::string_view tail) {
  const DeflatedPart part = deflate_part(tail);
  std::string prefix, gzip_suffix, zlib_suffix;
  frame_part(ContentCoding::gzip, head, part, prefix, gzip_suffix);
  frame_part(ContentCoding::deflate, head, part, prefix, zlib_suffix);
  EXPECT_EQ(gzip_suffix.size(), kGzipTrailer);
  EXPECT_EQ(zlib_suffix.size(), kZlibTrailer);
  return {gzip_trailer(gzip_suffix), zlib_trailer(zlib_suffix)};
}

// Published values (the megabyte of all-ones bytes from zlib: it drives both
// Adler sums fastest towards overflow), whole and from a head and a part.
TEST(Compress, TrailersCarryThePublishedCheckValues) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t crc, adler;
  };
  const Case cases[] = {
      {"empty", "", 0, 1},
      {"digits", "123456789", 0xCBF43926u, 0x091E01DEu},
      {"Wikipedia", "Wikipedia", 0xADAAC02Eu, 0x11E60398u},
      {"fox", "The quick brown fox jumps over the lazy dog", 0x414FA339u, 0x5BDC0FDAu},
      {"1 MB of 0xff", std::string(1000000, '\xff'), 0x13FBDA0Du, 0x3843E1BEu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GzipTrailer whole = gzip_trailer(compress(ContentCoding::gzip, c.text));
    EXPECT_EQ(whole.crc, c.crc);
    EXPECT_EQ(whole.size, c.text.size());
    EXPECT_EQ(zlib_trailer(compress(ContentCoding::deflate, c.text)), c.adler);
    for (const std::size_t cut : {std::size_t{0}, c.text.size() / 3, c.text.size()}) {
      const std::string_view text = c.text;
      const FramedTrailers framed = framed_trailers(text.substr(0, cut), text.substr(cut));
      EXPECT_EQ(framed.gzip.crc, c.crc) << cut;
      EXPECT_EQ(framed.gzip.size, c.text.size()) << cut;
      EXPECT_EQ(framed.adler, c.adler) << cut;
    }
  }
}

TEST(Compress, CheckValuesCombineFromThePartsAndTheirSizes) {
  const std::string random = random_bytes(3000);
  // A part far larger than the Adler modulus and than 2^32 bits.
  const std::string zeros = "abc" + std::string(1 << 20, '\0');
  struct Case {
    const std::string& text;
    std::size_t cut;
  };
  const Case cases[] = {{random, 0},    {random, 1},    {random, 7}, {random, 1000},
                        {random, 2999}, {random, 3000}, {zeros, 3}};
  for (const Case& c : cases) {
    const std::string_view text = c.text;
    const FramedTrailers framed = framed_trailers(text.substr(0, c.cut), text.substr(c.cut));
    EXPECT_EQ(framed.gzip.crc, test::crc32(text)) << c.cut;
    EXPECT_EQ(framed.gzip.size, text.size()) << c.cut;
    EXPECT_EQ(framed.adler, test::adler32(text)) << c.cut;
  }
}

// The tests' decoder is what checks every answer's framing and check values:
// anything off in them is refused, not inflated as far as it goes.
TEST(DecodeContent, RefusesStreamsWithAnythingOff) {
  const std::string body = watch_like_body();
  const auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  for (const ContentCoding coding : {ContentCoding::gzip, ContentCoding::deflate}) {
    SCOPED_TRACE(name(coding));
    const std::string good = compress(coding, body);
    const std::string_view token = content_encoding_token(coding);
    ASSERT_EQ(test::decode_content(token, good), body);
    const std::size_t trailer = coding == ContentCoding::gzip ? kGzipTrailer : kZlibTrailer;
    const std::string bad[] = {
        flip(good, good.size() - trailer),  // the check value
        flip(good, good.size() - 1),        // gzip's size, zlib's check value
        flip(good, 1),                      // the header
        flip(good, good.size() / 2),        // the deflate data
        good.substr(0, good.size() - 1),    // cut short
        good + '\0',                        // something after the stream
        "",
    };
    for (const std::string& b : bad) EXPECT_FALSE(test::decode_content(token, b)) << b.size();
  }
  // gzip's optional fields (here FNAME), which we never send; codings we never make.
  std::string named = compress(ContentCoding::gzip, body);
  named[3] = '\x08';
  named.insert(10, std::string("name\0", 5));
  EXPECT_FALSE(test::decode_content("gzip", named));
  EXPECT_FALSE(test::decode_content("br", compress(ContentCoding::gzip, body)));
  EXPECT_FALSE(test::decode_content("identity", body));
}

// A head sent stored before a part compressed once is a valid stream of both.
TEST(Compress, FramesAStoredHeadBeforeAPartCompressedOnce) {
  const std::string tail = watch_like_body();
  const DeflatedPart part = deflate_part(tail);
  const std::string long_head(70000, 'h');  // more than one stored block holds
  for (const std::string& head : {std::string(), std::string("{\"timestamp\":1.5,"), long_head}) {
    for (const ContentCoding coding : {ContentCoding::gzip, ContentCoding::deflate}) {
      SCOPED_TRACE(std::string(name(coding)) + ", head of " + std::to_string(head.size()));
      std::string prefix, suffix;
      frame_part(coding, head, part, prefix, suffix);
      const auto decoded = test::decode_content(content_encoding_token(coding), prefix + part.deflate + suffix);
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(*decoded == head + tail);
    }
  }
}

}  // namespace
}  // namespace kv3
