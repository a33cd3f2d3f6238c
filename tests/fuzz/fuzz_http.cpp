// A connection's bytes through the request parser and the watch API, as the
// server takes them: requests answered one after another until a refusal.
// The first byte sets how the rest arrives in pieces.
#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/http/api.hpp"
#include "kv3_bridge/http/http_server.hpp"

namespace {

const kv3::ApiApp& app() { return kv3::fuzz::watch_app(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Parses, answers and erases in turn until the input runs out or a request is refused. A trap
// marks a broken promise of the parser, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // From 1 to 64 bytes, never 0, so each append makes progress: a first byte of 200 gives 1 + 8 =
  // 9.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input = kv3::fuzz::as_text(data + 1, size - 1);
  std::string buffered;
  std::size_t arrived = 0;
  auto parser = std::make_unique<kv3::http::RequestParser>();
  for (;;) {
    std::size_t used = 0;
    // Parsing comes before appending, so requests already buffered are answered before more bytes
    // arrive.
    const auto outcome = parser->parse(buffered, used);
    if (outcome == kv3::http::RequestParser::Outcome::need_more) {
      // Everything has arrived and the last request is still incomplete, or there is none.
      if (arrived == input.size()) break;
      const std::size_t n = std::min(piece, input.size() - arrived);
      buffered.append(input.substr(arrived, n));
      arrived += n;
      continue;
    }
    if (outcome == kv3::http::RequestParser::Outcome::refuse) {
      const int status = parser->refusal_status();
      if (status != 400 && status != 405 && status != 431) __builtin_trap();
      const kv3::http::Response refusal = kv3::http::refusal_response(status);
      (void)kv3::http::response_head(refusal, false, false, std::chrono::seconds(15));
      break;
    }
    // Using 0 bytes would parse the same request forever.
    if (used == 0 || used > buffered.size()) __builtin_trap();
    if (parser->request().method != "GET" && parser->request().method != "HEAD") __builtin_trap();
    kv3::http::Response response;
    app().answer(parser->request(), "127.0.0.1", response);
    (void)kv3::http::response_head(response, parser->request().keep_alive, parser->request().http10,
                                   std::chrono::seconds(15));
    // Bytes past this request stay, as the start of the next one, which gets a fresh parser.
    buffered.erase(0, used);
    parser = std::make_unique<kv3::http::RequestParser>();
  }
  return 0;
}
