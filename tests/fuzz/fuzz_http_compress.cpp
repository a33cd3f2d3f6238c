// Answer compression: the input read as an Accept-Encoding value, then
// compressed as a body (gzip and zlib, the level taken from its first byte)
// and inflated again by Beast, which must give the input back.
#include <string>

#include <boost/beast/zlib/inflate_stream.hpp>

#include "fuzz_support.hpp"
#include "kv3_bridge/http_compress.hpp"

namespace {

namespace zlib = boost::beast::zlib;

// At most two bytes of the trailer may be read with the end of the deflate data:
// Beast's inflate holds a whole code table root before it decodes.
constexpr std::size_t kInflateOverread = 2;

bool inflates_to(std::string_view stream_rest, std::size_t trailer_size, std::string_view body) {
  zlib::inflate_stream stream;
  stream.reset(15);
  std::string out(body.size() + 1, '\0');
  zlib::z_params zs;
  zs.next_in = stream_rest.data();
  zs.avail_in = stream_rest.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  // Output may come in several calls; the bound only stops a decoder that never ends.
  constexpr int kMaxCalls = 1000;
  boost::beast::error_code ec;
  for (int calls = 0; calls < kMaxCalls && !ec; ++calls) stream.write(zs, zlib::Flush::sync, ec);
  return ec == zlib::error::end_of_stream && zs.avail_in <= trailer_size &&
         zs.avail_in + kInflateOverread >= trailer_size && std::string_view(out).substr(0, zs.total_out) == body;
}

std::uint32_t read_le32(std::string_view b) {
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

std::uint32_t read_be32(std::string_view b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kv3::fuzz::as_text(data, size);
  const kv3::ContentCoding coding = kv3::choose_content_coding(text, size);
  if (coding != kv3::ContentCoding::identity && coding != kv3::ContentCoding::gzip &&
      coding != kv3::ContentCoding::deflate)
    __builtin_trap();
  const int level = size == 0 ? 1 : data[0] % 10;
  const std::string gz = kv3::compress(kv3::ContentCoding::gzip, text, level);
  if (gz.size() < 18 || read_le32(std::string_view(gz).substr(gz.size() - 8)) != kv3::crc32(text) ||
      !inflates_to(std::string_view(gz).substr(10), 8, text))
    __builtin_trap();
  const std::string zz = kv3::compress(kv3::ContentCoding::deflate, text, level);
  if (zz.size() < 6 || read_be32(std::string_view(zz).substr(zz.size() - 4)) != kv3::adler32(text) ||
      !inflates_to(std::string_view(zz).substr(2), 4, text))
    __builtin_trap();
  return 0;
}
