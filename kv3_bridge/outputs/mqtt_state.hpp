// What the window shows of MQTT publishing.
#pragma once

namespace kv3 {

enum class MqttLinkState { off, publishing, retrying };

}  // namespace kv3
