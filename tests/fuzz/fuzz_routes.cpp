// The watch API's routing from a request target (path and query, as sent),
// over a store holding a few records and their history.
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/http/api.hpp"

#include <nlohmann/json.hpp>

namespace {

const kv3::ApiApp& app() { return kv3::fuzz::watch_app(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = kv3::fuzz::as_text(data, size);
  const std::string_view path = target.substr(0, target.find('?'));
  const kv3::ApiAnswer answer =
      app().route(path, kv3::query_value(target, "channels"), kv3::query_value(target, "seconds"));
  // /history alone may be busy: its renderings have a bound of their own.
  if (answer.status != 200 && answer.status != 400 && answer.status != 404 &&
      !(answer.status == 503 && path == "/history"))
    __builtin_trap();
  // Its answer is one JSON text, whatever the names asked for.
  if (path == "/history" && !nlohmann::json::accept(answer.text())) __builtin_trap();
  app().after_request("127.0.0.1", "GET", path, answer.status, "application/json", answer.pieces(), answer.channels_sent,
                      answer.size(), false);
  return 0;
}
