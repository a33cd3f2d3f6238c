// A channel name from the feed into its MQTT topic level: whatever the name,
// the topic is one libmosquitto takes (its own checks decide), and it decodes
// back to the name, so no two names share a topic.
#include <mosquitto.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/outputs/mqtt_publisher.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = kv3::fuzz::as_text(data, size);
  bool changed = false;
  const std::string level = kv3::mqtt_topic_name(name, changed);
  if (changed == (level == name)) std::abort();
  if (kv3::mqtt_channel_name(level) != std::string(name)) std::abort();
  const std::string topic = "kv3/boat/channels/" + level;
  if (topic.size() <= 65535 && (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS ||
                                mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS))
    std::abort();
  return 0;
}
