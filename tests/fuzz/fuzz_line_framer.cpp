// The line framing of the received stream: the input is cut into blocks at
// every 0xFF byte, as reads from the socket would deliver it.
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/feed/line_framer.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv3::LineFramer framer;
  std::string line;
  std::string_view text = kv3::fuzz::as_text(data, size);
  while (!text.empty()) {
    const auto cut = text.find('\xFF');
    framer.append(text.substr(0, cut));
    while (framer.next_line(line)) {
      if (line.empty() || line.find('\n') != std::string::npos || line.size() > kv3::LineFramer::kMaxLineBytes)
        __builtin_trap();  // never a blank, multi-line or overlong line
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return 0;
}
