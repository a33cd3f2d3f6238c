// Answer compression: the input read as an Accept-Encoding value, then
// compressed as a body (gzip and zlib, the level taken from its first byte),
// whole and as a stored head before a part deflated once, and inflated again
// by zlib, which must give the input back.
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/http/http_compress.hpp"
#include "test_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kv3::fuzz::as_text(data, size);
  const kv3::ContentCoding coding = kv3::choose_content_coding(text, size);
  if (coding != kv3::ContentCoding::identity && coding != kv3::ContentCoding::gzip &&
      coding != kv3::ContentCoding::deflate)
    __builtin_trap();
  const int level = size == 0 ? 1 : data[0] % 10;
  const std::string gz = kv3::compress(kv3::ContentCoding::gzip, text, level);
  // Decoded with the framing and the check value verified.
  if (kv3::test::decode_content("gzip", gz) != text) __builtin_trap();
  const std::string zz = kv3::compress(kv3::ContentCoding::deflate, text, level);
  if (kv3::test::decode_content("deflate", zz) != text) __builtin_trap();
  const std::size_t cut = size == 0 ? 0 : data[size - 1] % (size + 1);
  const kv3::DeflatedPart part = kv3::deflate_part(text.substr(cut), level);
  for (const kv3::ContentCoding framing : {kv3::ContentCoding::gzip, kv3::ContentCoding::deflate}) {
    std::string prefix, suffix;
    kv3::frame_part(framing, text.substr(0, cut), part, prefix, suffix);
    if (kv3::test::decode_content(kv3::content_encoding_token(framing), prefix + part.deflate + suffix) != text)
      __builtin_trap();
  }
  return 0;
}
