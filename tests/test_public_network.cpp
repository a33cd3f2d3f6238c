// The Public network warnings: which networks the watch API's address puts in
// reach of a watch, and which of those Windows' firewall keeps watches out of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv3_bridge/platform/network_profile.hpp"
#include "kv3_bridge/platform/public_network.hpp"

namespace kv3 {
namespace {

using platform::NetworkCategory;
using platform::NetworkProfile;

std::string warning(const std::string& adapter, const std::string& network) {
  return adapter + " '" + network +
         "' is a Public network: Windows blocks watches there. Make it Private in Settings \u2192 Network & internet";
}

TEST(PublicNetwork, WarnsOfThePublicNetworksTheWatchApiListensOn) {
  const NetworkProfile boat{"Wi-Fi", "BoatNet", NetworkCategory::public_, {"192.168.1.20"}};
  const NetworkProfile hotspot{"Cellular", "Hotspot", NetworkCategory::public_, {"172.20.10.3", "172.20.10.4"}};
  const NetworkProfile home{"Ethernet", "Home", NetworkCategory::private_, {"10.0.0.5"}};
  const NetworkProfile office{"VPN", "Corp", NetworkCategory::domain, {"172.16.0.2"}};
  const NetworkProfile unaddressed{"Bluetooth", "PAN", NetworkCategory::public_, {}};
  const NetworkProfile garbled{"Wi-Fi 2", "Odd", NetworkCategory::public_, {"not an address"}};
  const std::vector<NetworkProfile> all{boat, hotspot, home, office, unaddressed, garbled};
  std::vector<NetworkProfile> many;
  for (int i = 1; i <= 6; ++i)
    many.push_back({"Wi-Fi " + std::to_string(i), "Net" + std::to_string(i), NetworkCategory::public_,
                    {"192.168.7." + std::to_string(i)}});

  struct Case {
    const char* what;
    std::string api_ip;
    std::vector<NetworkProfile> profiles;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"every address: each Public network with one", "0.0.0.0", all,
       {warning("Wi-Fi", "BoatNet"), warning("Cellular", "Hotspot")}},
      {"an address on a Public network", "192.168.1.20", all, {warning("Wi-Fi", "BoatNet")}},
      {"a second address of a Public adapter", "172.20.10.4", all, {warning("Cellular", "Hotspot")}},
      {"an address on a Private network", "10.0.0.5", all, {}},
      {"an address on a Domain network", "172.16.0.2", all, {}},
      {"an address no adapter holds", "192.168.1.21", all, {}},
      {"loopback with a Public network", "127.0.0.1", all, {}},
      {"anywhere in loopback", "127.8.9.10", all, {}},
      {"no address at all", "", all, {}},
      {"a text that is no IPv4 address", "192.168.1.20.", all, {}},
      {"every address with Private and Domain networks only", "0.0.0.0", {home, office}, {}},
      {"every address with a Public network without an address", "0.0.0.0", {unaddressed}, {}},
      {"no networks", "0.0.0.0", {}, {}},
      {"more Public networks than lines", "0.0.0.0", many,
       {warning("Wi-Fi 1", "Net1"), warning("Wi-Fi 2", "Net2"), warning("Wi-Fi 3", "Net3"),
        warning("Wi-Fi 4", "Net4"), "+2 more Public networks"}},
      {"one more than the lines", "0.0.0.0", {many[0], many[1], many[2], many[3], many[4]},
       {warning("Wi-Fi 1", "Net1"), warning("Wi-Fi 2", "Net2"), warning("Wi-Fi 3", "Net3"),
        warning("Wi-Fi 4", "Net4"), "+1 more Public network"}},
  };
  static_assert(kMaxPublicNetworkLines == 4);
  for (const Case& c : cases) {
    EXPECT_EQ(public_network_warnings(c.api_ip, c.profiles), c.lines) << c.what;
    // What needs no lookup gets no line whatever the profiles.
    if (!api_reaches_networks(c.api_ip)) {
      EXPECT_TRUE(c.lines.empty()) << c.what;
    }
  }
  for (const char* reached : {"0.0.0.0", "192.168.1.20", "10.0.0.5"}) EXPECT_TRUE(api_reaches_networks(reached));
  for (const char* unreached : {"127.0.0.1", "127.255.0.1", "", "localhost", "::1", "192.168.1.20."})
    EXPECT_FALSE(api_reaches_networks(unreached)) << unreached;
}

TEST(PublicNetwork, ProfilesComeFromTheHookWhenOneIsSet) {
  platform::set_network_profiles_hook(
      [] { return std::vector<NetworkProfile>{{"Wi-Fi", "BoatNet", NetworkCategory::public_, {"192.168.1.20"}}}; });
  const std::vector<NetworkProfile> hooked = platform::network_profiles();
  platform::set_network_profiles_hook({});
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].network, "BoatNet");
  // The system's own lookup, twice (COM taken and given back each time): on
  // Windows whatever it finds (Wine's may find nothing), elsewhere never a profile.
  for (int i = 0; i < 2; ++i) {
    const std::vector<NetworkProfile> native = platform::network_profiles();
#ifndef _WIN32
    EXPECT_TRUE(native.empty());
#else
    for (const NetworkProfile& p : native) EXPECT_LE(p.ipv4.size(), 16u);
#endif
  }
}

}  // namespace
}  // namespace kv3
