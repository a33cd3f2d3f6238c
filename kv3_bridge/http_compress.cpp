#include "kv3_bridge/http_compress.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include <boost/beast/zlib/deflate_stream.hpp>

namespace kv3 {
namespace {

namespace zlib = boost::beast::zlib;

constexpr std::uint16_t kFullWeight = 1000;
// An identity the header does not name stays acceptable (RFC 9110 §12.5.3),
// but below any coding the client did name.
constexpr std::uint16_t kUnlistedIdentityWeight = 1;

// Deflate's history: 32 KB, the most RFC 1951 allows, so every decoder takes it.
constexpr int kWindowBits = 15;
// zlib's default: 64 KB of hash chains; Beast's state is about 256 KB in all.
constexpr int kMemLevel = 8;
// The first output guess is a quarter of the body: JSON answers shrink five- to
// tenfold, so it rarely grows; incompressible bodies double it a few times.
constexpr std::size_t kFirstOutputDivisor = 4;
// Room for the stored-block overhead of tiny bodies in the first guess.
constexpr std::size_t kFirstOutputSlack = 64;

// Adler-32's modulus, the largest prime below 2^16.
constexpr std::uint32_t kAdlerBase = 65521;

constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 tchar.
constexpr bool is_tchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool iequal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths;
// anything else is unreadable.
std::optional<std::uint16_t> parse_qvalue(std::string_view s) noexcept {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  const bool one = s[0] == '1';
  s.remove_prefix(1);
  if (s.empty()) return one ? kFullWeight : 0;
  if (s[0] != '.' || s.size() > 4) return std::nullopt;
  std::uint16_t thousandths = 0;
  std::uint16_t scale = 100;
  for (const char c : s.substr(1)) {
    if (c < '0' || c > '9' || (one && c != '0')) return std::nullopt;
    thousandths = static_cast<std::uint16_t>(thousandths + (c - '0') * scale);
    scale = static_cast<std::uint16_t>(scale / 10);
  }
  return one ? kFullWeight : thousandths;
}

// The weight of one list element's parameters. A weight that cannot be read
// counts as 0, so a coding the client did not clearly accept is never sent; of
// several q parameters the lowest counts for the same reason.
std::uint16_t element_weight(std::string_view params) noexcept {
  std::uint16_t weight = kFullWeight;
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view param = trim_ows(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const auto eq = param.find('=');
    if (!iequal(trim_ows(param.substr(0, eq)), "q")) continue;  // other parameters mean nothing here
    // "q=" exactly: no white space around the equals sign either.
    const std::uint16_t q = eq == 1 ? parse_qvalue(param.substr(eq + 1)).value_or(0) : std::uint16_t{0};
    weight = std::min(weight, q);
  }
  return weight;
}

struct Listed {
  bool listed = false;
  std::uint16_t weight = 0;

  // A coding named twice counts at its lower weight: a refusal anywhere holds.
  void add(std::uint16_t w) noexcept {
    weight = listed ? std::min(weight, w) : w;
    listed = true;
  }
  std::uint16_t or_else(const Listed& any, std::uint16_t unlisted) const noexcept {
    return listed ? weight : any.listed ? any.weight : unlisted;
  }
};

// Reflected CRC-32, eight bytes per step with eight
// tables: 13 us on the 21.6 KB /watch answer against 67 us a byte at a time,
// which would nearly double the cost of compressing it.
constexpr std::uint32_t kCrcPolynomial = 0xEDB88320u;
constexpr std::size_t kCrcSlices = 8;
using CrcTables = std::array<std::array<std::uint32_t, 256>, kCrcSlices>;

constexpr CrcTables make_crc_tables() noexcept {
  CrcTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::size_t s = 1; s < kCrcSlices; ++s)
    for (std::size_t n = 0; n < 256; ++n) t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFFu];
  return t;
}
constexpr CrcTables kCrcTables = make_crc_tables();

void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

void append_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// Appends the raw deflate stream of `body` to `out`.
void deflate_into(std::string& out, std::string_view body, int level) {
  // 6 KB of stack and 256 KB of heap, made anew for each answer: no state is
  // shared between threads, and the setup is a few microseconds.
  zlib::deflate_stream stream;
  stream.reset(level, kWindowBits, kMemLevel, zlib::Strategy::normal);
  zlib::z_params zs;
  zs.next_in = body.data();
  zs.avail_in = body.size();
  std::size_t used = out.size();
  out.resize(used + body.size() / kFirstOutputDivisor + kFirstOutputSlack);
  for (;;) {
    zs.next_out = out.data() + used;
    zs.avail_out = out.size() - used;
    boost::beast::error_code ec;
    stream.write(zs, zlib::Flush::finish, ec);
    used = out.size() - zs.avail_out;
    if (ec == zlib::error::end_of_stream) break;
    // With room to write, finishing always progresses; anything else would loop forever.
    if (ec || zs.avail_out != 0) throw std::logic_error("deflate stopped: " + ec.message());
    out.resize(out.size() * 2);
  }
  out.resize(used);
}

}  // namespace

std::string_view content_encoding_token(ContentCoding coding) noexcept {
  switch (coding) {
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::deflate: return "deflate";
    case ContentCoding::identity: break;
  }
  return "";
}

AcceptedCodings parse_accept_encoding(std::string_view value) noexcept {
  Listed identity, gzip, deflate, any;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const auto semi = element.find(';');
    const std::string_view name = trim_ows(element.substr(0, semi));
    if (!is_token(name)) continue;  // empty list elements and junk
    const std::uint16_t weight =
        semi == std::string_view::npos ? kFullWeight : element_weight(element.substr(semi + 1));
    if (iequal(name, "gzip") || iequal(name, "x-gzip"))
      gzip.add(weight);
    else if (iequal(name, "deflate"))
      deflate.add(weight);
    else if (iequal(name, "identity"))
      identity.add(weight);
    else if (name == "*")
      any.add(weight);
  }
  return {identity.or_else(any, kUnlistedIdentityWeight), gzip.or_else(any, 0), deflate.or_else(any, 0)};
}

ContentCoding choose_content_coding(std::string_view accept_encoding, std::size_t body_size) noexcept {
  const AcceptedCodings accepted = parse_accept_encoding(accept_encoding);
  const bool gzip_first = accepted.gzip >= accepted.deflate;
  const ContentCoding best = gzip_first ? ContentCoding::gzip : ContentCoding::deflate;
  const std::uint16_t best_weight = gzip_first ? accepted.gzip : accepted.deflate;
  if (best_weight == 0 || best_weight < accepted.identity) return ContentCoding::identity;
  if (body_size < kMinCompressedBodySize && accepted.identity > 0) return ContentCoding::identity;
  return best;
}

std::uint32_t crc32(std::string_view data, std::uint32_t previous) noexcept {
  const auto& t = kCrcTables;
  std::uint32_t c = ~previous;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  for (; n >= kCrcSlices; n -= kCrcSlices, p += kCrcSlices) {
    const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                  std::uint32_t{p[3]} << 24);
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
  return ~c;
}

std::uint32_t adler32(std::string_view data, std::uint32_t previous) noexcept {
  // The most bytes before the sums must be reduced to stay within 32 bits (zlib's NMAX).
  constexpr std::size_t kMaxUnreduced = 5552;
  std::uint32_t a = previous & 0xFFFFu;
  std::uint32_t b = previous >> 16;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t n = data.size(); n > 0;) {
    const std::size_t run = std::min(n, kMaxUnreduced);
    for (std::size_t i = 0; i < run; ++i) {
      a += p[i];
      b += a;
    }
    a %= kAdlerBase;
    b %= kAdlerBase;
    p += run;
    n -= run;
  }
  return b << 16 | a;
}

namespace {

// No name, no time stamp (the answer is not a file), OS "unknown": the same
// bytes on every system. XFL tells the decoder nothing it needs.
void append_gzip_header(std::string& out, int level) {
  const char xfl = level == 9 ? '\x02' : level == 1 ? '\x04' : '\x00';
  out.append({'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', xfl, '\xff'});
}

// CMF: deflate with a 2^15 window; FLG: the level class, and the check bits
// that make the pair a multiple of 31.
void append_zlib_header(std::string& out, int level) {
  const unsigned cmf = 0x08u | static_cast<unsigned>(kWindowBits - 8) << 4;
  const unsigned flevel = level <= 1 ? 0u : level <= 5 ? 1u : level == 6 ? 2u : 3u;
  unsigned flg = flevel << 6;
  flg += (31u - (cmf << 8 | flg) % 31u) % 31u;
  out += static_cast<char>(cmf);
  out += static_cast<char>(flg);
}

void append_header(std::string& out, ContentCoding coding, int level) {
  if (coding == ContentCoding::gzip) append_gzip_header(out, level);
  else append_zlib_header(out, level);
}

// The stream's end: for gzip the CRC-32 and the size (ISIZE, modulo 2^32), for
// zlib the Adler-32.
void append_trailer(std::string& out, ContentCoding coding, std::uint32_t check, std::size_t size) {
  if (coding == ContentCoding::gzip) {
    append_le32(out, check);
    append_le32(out, static_cast<std::uint32_t>(size & 0xFFFFFFFFu));
  } else {
    append_be32(out, check);
  }
}

// Non-final stored blocks: the bytes as they are, at most 65535 per block,
// ending on a byte boundary so that any deflate data may follow.
void append_stored_blocks(std::string& out, std::string_view data) {
  constexpr std::size_t kMaxStored = 65535;
  do {
    const std::size_t n = std::min(data.size(), kMaxStored);
    out += '\x00';  // BFINAL 0, BTYPE 00, padding
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  } while (!data.empty());
}

// CRC-32 arithmetic over GF(2), reflected as the CRC is: enough to append the
// check value of a block whose own check value and length are known, without
// reading the block again.

std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t m = 1u << 31;
  std::uint32_t product = 0;
  for (;;) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kCrcPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, k = 0..31.
const std::array<std::uint32_t, 32>& x_to_2k_table() noexcept {
  static const std::array<std::uint32_t, 32> table = [] {
    std::array<std::uint32_t, 32> t{};
    std::uint32_t p = 1u << 30;  // x^1
    for (auto& entry : t) {
      entry = p;
      p = multiply_mod_p(p, p);
    }
    return t;
  }();
  return table;
}

// x^(8 n) modulo the polynomial: what shifting a CRC past n zero bytes multiplies by.
std::uint32_t crc32_shift(std::size_t n) noexcept {
  std::uint32_t p = 1u << 31;  // x^0
  unsigned k = 3;
  for (; n != 0; n >>= 1, ++k)
    if (n & 1) p = multiply_mod_p(x_to_2k_table()[k & 31], p);
  return p;
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::size_t size_b) noexcept {
  return multiply_mod_p(crc32_shift(size_b), crc_a) ^ crc_b;
}

std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::size_t size_b) noexcept {
  const std::uint32_t rem = static_cast<std::uint32_t>(size_b % kAdlerBase);
  std::uint32_t sum1 = adler_a & 0xFFFF;
  std::uint32_t sum2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(rem) * sum1) % kAdlerBase);
  sum1 += (adler_b & 0xFFFF) + kAdlerBase - 1;
  sum2 += ((adler_a >> 16) & 0xFFFF) + ((adler_b >> 16) & 0xFFFF) + kAdlerBase - rem;
  if (sum1 >= kAdlerBase) sum1 -= kAdlerBase;
  if (sum1 >= kAdlerBase) sum1 -= kAdlerBase;
  if (sum2 >= 2 * kAdlerBase) sum2 -= 2 * kAdlerBase;
  if (sum2 >= kAdlerBase) sum2 -= kAdlerBase;
  return sum1 | (sum2 << 16);
}

std::string compress(ContentCoding coding, std::string_view body, int level) {
  if (coding == ContentCoding::identity) return std::string(body);
  level = std::clamp(level, 0, 9);
  std::string out;
  append_header(out, coding, level);
  deflate_into(out, body, level);
  append_trailer(out, coding, coding == ContentCoding::gzip ? crc32(body) : adler32(body), body.size());
  return out;
}

DeflatedPart deflate_part(std::string_view data, int level) {
  DeflatedPart part;
  level = std::clamp(level, 0, 9);
  part.level = level;
  deflate_into(part.deflate, data, level);
  part.crc = crc32(data);
  part.adler = adler32(data);
  part.size = data.size();
  return part;
}

void frame_part(ContentCoding coding, std::string_view head, const DeflatedPart& tail, std::string& prefix,
                std::string& suffix) {
  prefix.clear();
  suffix.clear();
  if (coding == ContentCoding::identity) return;
  append_header(prefix, coding, tail.level);
  if (!head.empty()) append_stored_blocks(prefix, head);
  const std::uint32_t check = coding == ContentCoding::gzip ? crc32_combine(crc32(head), tail.crc, tail.size)
                                                            : adler32_combine(adler32(head), tail.adler, tail.size);
  append_trailer(suffix, coding, check, head.size() + tail.size);
}

}  // namespace kv3
