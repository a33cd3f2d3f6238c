// The catalogue reader over any channels.xml (any encoding declaration, any
// attributes), then the lookups the parser and the store make.
#include "fuzz_support.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "test_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)kv3::fuzz::data_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv3::test::write_file(kv3::fuzz::data_dir() / "channels.xml", kv3::fuzz::as_text(data, size));
  kv3::ChannelCatalogue& catalogue = *kv3::fuzz::catalogue();
  catalogue.reload_channels();
  std::string name;
  constexpr std::int64_t kIds[] = {0, 1, 17, 93, 117, 172, 9223372036854775807};
  for (const std::int64_t id : kIds) {
    (void)catalogue.channel_traits_and_name(id, name, "x");
    (void)catalogue.channel_color(id);
    (void)catalogue.get_default_precision(id);
  }
  return 0;
}
