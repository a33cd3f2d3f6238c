#include "kv3_bridge/platform/network_profile.hpp"

namespace kv3::platform {

// No firewall profiles here: nothing to warn about.
std::vector<NetworkProfile> native_network_profiles() { return {}; }

}  // namespace kv3::platform
