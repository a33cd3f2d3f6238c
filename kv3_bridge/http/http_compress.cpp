#include "kv3_bridge/http/http_compress.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#define ZLIB_CONST  // next_in points to const bytes
#include <zlib.h>

namespace kv3 {
namespace {

constexpr std::uint16_t kFullWeight = 1000;
// An identity the header does not name stays acceptable (RFC 9110 §12.5.3),
// but below any coding the client did name.
constexpr std::uint16_t kUnlistedIdentityWeight = 1;

// Deflate's history: 32 KB, the most RFC 1951 allows, so every decoder takes it.
constexpr int kWindowBits = 15;
// zlib's default: 64 KB of hash chains; the state is about 256 KB in all.
constexpr int kMemLevel = 8;
// The first output guess is a quarter of the body: JSON answers shrink five- to
// tenfold, so it rarely grows; incompressible bodies double it a few times.
constexpr std::size_t kFirstOutputDivisor = 4;
// Room for the stored-block overhead of tiny bodies in the first guess.
constexpr std::size_t kFirstOutputSlack = 64;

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

void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

void append_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// zlib counts bytes in uInt (32 bits) per call: longer data goes in pieces.
constexpr std::size_t kMaxZlibChunk = std::numeric_limits<uInt>::max();

const Bytef* bytes_of(std::string_view s) noexcept { return reinterpret_cast<const Bytef*>(s.data()); }

std::uint32_t crc32_of(std::string_view data) noexcept {
  return static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), bytes_of(data), data.size()));
}

std::uint32_t adler32_of(std::string_view data) noexcept {
  return static_cast<std::uint32_t>(adler32_z(adler32(0, nullptr, 0), bytes_of(data), data.size()));
}

// The length argument of zlib's combination, a z_off_t: a long, 32 bits on Windows.
z_off_t combined_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<z_off_t>::max()))
    throw std::length_error("too long to combine check values over");
  return static_cast<z_off_t>(size);
}

// zlib asks for its state in five blocks: the state itself, the window, two
// hash tables and the pending output, 4 x 64 KB at these settings. Handed out
// of one block of ours they cost one allocation, large enough that malloc
// keeps its pages for the next answer: five blocks of malloc's own are given
// back and faulted in again each time, 100 us for an empty body instead of 3.
class DeflateArena {
 public:
  static voidpf allocate(voidpf opaque, uInt items, uInt size) noexcept {
    auto& arena = *static_cast<DeflateArena*>(opaque);
    const std::size_t bytes = std::size_t{items} * size;
    const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
    if (rounded > kBytes - arena._used) return std::malloc(bytes);  // another zlib's larger state
    void* p = arena._block.get() + arena._used;
    arena._used += rounded;
    return p;
  }
  static void release(voidpf opaque, voidpf p) noexcept {
    const auto& arena = *static_cast<const DeflateArena*>(opaque);
    const auto* b = static_cast<const std::byte*>(p);
    if (b < arena._block.get() || b >= arena._block.get() + kBytes) std::free(p);
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  // As deflateInit2 sizes them: the window and its chains (two bytes a
  // position each), the hash heads, the pending output; and room for the state (6 KB).
  static constexpr std::size_t kBytes = (std::size_t{2} << kWindowBits) * 2 + (std::size_t{2} << (kMemLevel + 7)) +
                                        (std::size_t{4} << (kMemLevel + 6)) + (std::size_t{16} << 10);
  std::unique_ptr<std::byte[]> _block{new std::byte[kBytes]};  // not cleared, as malloc's blocks would not be
  std::size_t _used = 0;
};

// Appends the raw deflate stream of `body` (no zlib or gzip wrapper: the
// framing is ours) to `out`.
void deflate_into(std::string& out, std::string_view body, int level) {
  // The state is made anew for each answer: none is shared between threads,
  // and the setup is a few microseconds.
  DeflateArena arena;
  z_stream zs{};
  zs.zalloc = DeflateArena::allocate;
  zs.zfree = DeflateArena::release;
  zs.opaque = &arena;
  const int init = deflateInit2(&zs, level, Z_DEFLATED, -kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (init == Z_MEM_ERROR) throw std::bad_alloc();
  if (init != Z_OK) throw std::logic_error("deflate refused its settings: " + std::to_string(init));
  const std::unique_ptr<z_stream, decltype(&deflateEnd)> end(&zs, deflateEnd);
  std::size_t used = out.size();
  out.resize(used + body.size() / kFirstOutputDivisor + kFirstOutputSlack);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const auto in_chunk = static_cast<uInt>(std::min(body.size(), kMaxZlibChunk));
    const auto out_chunk = static_cast<uInt>(std::min(out.size() - used, kMaxZlibChunk));
    zs.next_in = bytes_of(body);
    zs.avail_in = in_chunk;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = out_chunk;
    // Finishing once the rest of the input is in; from then on the rest is empty.
    const int rc = deflate(&zs, in_chunk == body.size() ? Z_FINISH : Z_NO_FLUSH);
    body.remove_prefix(in_chunk - zs.avail_in);
    used += out_chunk - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // With room to write, deflate always progresses; anything else would loop forever.
    if (rc != Z_OK) throw std::logic_error("deflate stopped: " + std::to_string(rc));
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

}  // namespace

std::string compress(ContentCoding coding, std::string_view body, int level) {
  if (coding == ContentCoding::identity) return std::string(body);
  level = std::clamp(level, 0, 9);
  std::string out;
  append_header(out, coding, level);
  deflate_into(out, body, level);
  append_trailer(out, coding, coding == ContentCoding::gzip ? crc32_of(body) : adler32_of(body), body.size());
  return out;
}

DeflatedPart deflate_part(std::string_view data, int level) {
  DeflatedPart part;
  level = std::clamp(level, 0, 9);
  part.level = level;
  deflate_into(part.deflate, data, level);
  part.crc = crc32_of(data);
  part.adler = adler32_of(data);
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
  const z_off_t tail_size = combined_length(tail.size);
  const uLong check = coding == ContentCoding::gzip ? crc32_combine(crc32_of(head), tail.crc, tail_size)
                                                    : adler32_combine(adler32_of(head), tail.adler, tail_size);
  append_trailer(suffix, coding, static_cast<std::uint32_t>(check), head.size() + tail.size);
}

}  // namespace kv3
