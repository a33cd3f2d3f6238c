// The watch API's routing from a request target (path and query, as sent),
// over a store holding a few records.
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/api.hpp"
#include "kv3_bridge/data_store.hpp"

namespace {

const kv3::ApiApp& app() {
  static const std::shared_ptr<kv3::ApiApp> instance = [] {
    auto store = std::make_shared<kv3::ExpeditionDataStore>([] { return 1.7e9; });
    store->update_channel("BSP", 6.54, 1);
    store->update_channel("TWS", 14.2, 5);
    store->update_channel_string("Sail", "J1 \"heavy\"\\");
    store->update_channel("\xC3\xA9t\xC3\xA9", -0.0, std::nullopt);
    return kv3::create_api_app(store, std::nullopt, [](std::string_view) {});
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = kv3::fuzz::as_text(data, size);
  const std::string_view path = target.substr(0, target.find('?'));
  const kv3::ApiAnswer answer = app().route(path, kv3::query_value(target, "channels"));
  if (answer.status != 200 && answer.status != 400 && answer.status != 404) __builtin_trap();
  app().after_request("127.0.0.1", "GET", path, answer.status, "application/json", answer.pieces(), answer.channels_sent);
  return 0;
}
