// Compressed HTTP answers: which content coding a request accepts, and the
// gzip (RFC 1952) or zlib (RFC 1950, HTTP's "deflate") stream of a body.
// Deflate and the check values are zlib's; the framing around them is ours,
// so the same bytes go out on every system.
//
// The server's part, for every answer whose body may be compressed:
//   const ContentCoding coding = choose_content_coding(accept_encoding, body.size());
//   if (coding != ContentCoding::identity) {
//     body = compress(coding, body);
//     set "Content-Encoding: " + content_encoding_token(coding)
//   }
//   set "Vary: Accept-Encoding" (the answer depends on it, whichever coding was chosen)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv3 {

enum class ContentCoding { identity, gzip, deflate };

// The token for the Content-Encoding field: "gzip", "deflate"; "" for identity,
// which is never sent as a field.
std::string_view content_encoding_token(ContentCoding coding) noexcept;

// Below this a body goes uncompressed: with its headers (about 200 bytes) it
// fits one TCP segment (MSS 1460 on Ethernet and Wi-Fi) either way, so
// compressing saves no packet and costs the fixed setup of deflate's 256 KB
// state: 15-20 us for 1-1.5 KB (bench_http_compress, BM_CompressPrefix).
inline constexpr std::size_t kMinCompressedBodySize = 1200;

// The level handed to deflate, 0 (stored) to 9 (smallest). On the 300-record
// /watch answer (21.6 KB) level 1 gives 3.65 KB in 0.07-0.1 ms, level 6 3.12 KB
// in 0.32-0.4 ms, level 9 3.05 KB in 0.8-0.83 ms (a busy shared host): the half
// kilobyte saved is less than a segment (three of 1460 bytes either way) for
// four times the CPU.
inline constexpr int kCompressionLevel = 1;

// The weights (q-values in thousandths, 0 = not acceptable) an Accept-Encoding
// value gives to the codings this program can produce. Several header lines are
// joined with commas by the caller; an absent header is the empty value. An
// identity named neither by itself nor by "*" weighs 1: acceptable, but below
// any coding the client names.
struct AcceptedCodings {
  std::uint16_t identity = 0;
  std::uint16_t gzip = 0;
  std::uint16_t deflate = 0;
};
AcceptedCodings parse_accept_encoding(std::string_view value) noexcept;

// The coding to answer a body of `body_size` bytes with: the compression the
// client weighs highest (gzip before deflate at equal weight) unless it weighs
// identity higher, or the body is below kMinCompressedBodySize and identity is
// acceptable. Identity when the client accepts nothing we make, also when it
// refused identity: sending something beats an error page for a watch.
ContentCoding choose_content_coding(std::string_view accept_encoding, std::size_t body_size) noexcept;

// A complete gzip or zlib stream of `body` (identity: `body` itself); a level
// outside 0-9 is taken as the nearer end. Throws std::bad_alloc, and
// std::logic_error should zlib's deflate ever stop without finishing.
std::string compress(ContentCoding coding, std::string_view body, int level = kCompressionLevel);

// An answer in two parts, for one shared by many requests: a short head made
// per request (sent stored, uncompressed) and a tail compressed once. The
// tail's raw deflate data (ending in the final block) and check values:
struct DeflatedPart {
  std::string deflate;
  std::uint32_t crc = 0;
  std::uint32_t adler = 1;
  std::size_t size = 0;  // before compression
  int level = kCompressionLevel;
};
DeflatedPart deflate_part(std::string_view data, int level = kCompressionLevel);
// What goes around: prefix (stream header and the head), then tail.deflate,
// then suffix (check value, and for gzip the size); together a complete
// stream of head + tail. Nothing for identity. Throws std::length_error for a
// tail longer than zlib can combine check values over (2 GB where a long has
// 32 bits, as on Windows).
void frame_part(ContentCoding coding, std::string_view head, const DeflatedPart& tail, std::string& prefix,
                std::string& suffix);

}  // namespace kv3
