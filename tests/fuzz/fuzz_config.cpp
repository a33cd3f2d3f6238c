// The settings reader over any config.json, then the typed settings the
// program takes from it, the text it would write back, and the MQTT broker
// and topic prefix it names.
#include "fuzz_support.hpp"
#include "kv3_bridge/config.hpp"
#include "test_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)kv3::fuzz::data_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv3::test::write_file(kv3::fuzz::data_dir() / "config.json", kv3::fuzz::as_text(data, size));
  const kv3::Settings config = kv3::load_config();
  const kv3::AppSettings settings = kv3::settings_from_config(config);
  (void)kv3::settings_text(kv3::config_from_settings(settings), "\n");
  // What publishing makes of them: the broker and the topics' prefix.
  std::string problem;
  (void)kv3::parse_mqtt_broker(settings.mqtt_broker, problem);
  (void)kv3::parse_mqtt_topic_prefix(settings.mqtt_topic_prefix, problem);
  (void)kv3::effective_topic_prefix(settings);
  return 0;
}
