/*
 * Picks which network profiles deserve a warning for a given API address and words the lines,
 * including the one for a lookup that timed out. Addresses arrive as text and are parsed at each
 * use; text that does not parse matches nothing. The API address is checked first, then each
 * profile by category and address. No state is kept between calls.
 */
#include "kv3_bridge/platform/public_network.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>

namespace kv3 {
namespace {

std::optional<boost::asio::ip::address_v4> address_of(const std::string& text) {
  boost::system::error_code ec;
  const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return address;
}

bool holds(const platform::NetworkProfile& profile, const boost::asio::ip::address_v4& wanted) {
  return std::any_of(profile.ipv4.begin(), profile.ipv4.end(), [&](const std::string& text) {
    const std::optional<boost::asio::ip::address_v4> address = address_of(text);
    return address && *address == wanted;
  });
}

bool has_address(const platform::NetworkProfile& profile) {
  return std::any_of(profile.ipv4.begin(), profile.ipv4.end(),
                     [](const std::string& text) { return address_of(text).has_value(); });
}

}  // namespace

bool api_reaches_networks(const std::string& api_ip) {
  const std::optional<boost::asio::ip::address_v4> api = address_of(api_ip);
  // A watch never reaches loopback, whatever the firewall says.
  return api && !api->is_loopback();
}

std::vector<std::string> public_network_warnings(const std::string& api_ip,
                                                 const std::vector<platform::NetworkProfile>& profiles) {
  std::vector<std::string> lines;
  if (!api_reaches_networks(api_ip)) return lines;
  // The dereference relies on the return above: the same text has just parsed there.
  const boost::asio::ip::address_v4 api = *address_of(api_ip);
  std::size_t more = 0;
  for (const platform::NetworkProfile& p : profiles) {
    if (p.category != platform::NetworkCategory::public_) continue;
    if (api.is_unspecified() ? !has_address(p) : !holds(p, api)) continue;
    // Only profiles that passed both filters count: with 6 of them, 4 get a line and the last
    // reads "+2 more Public networks".
    if (lines.size() == kMaxPublicNetworkLines) {
      ++more;
      continue;
    }
    lines.push_back(p.adapter + " '" + p.network +
                    "' is a Public network: Windows blocks watches there. Make it Private in Settings \u2192 "
                    "Network & internet");
  }
  if (more > 0) lines.push_back("+" + std::to_string(more) + " more Public network" + (more > 1 ? "s" : ""));
  return lines;
}

std::string profiles_unanswered_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  // Whole seconds are shortened: 3000 gives "3 s", while 1500 stays "1500 ms".
  const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "Windows did not say within " + within +
         " which networks are Public, so a warning that Windows blocks watches on this PC's network may be "
         "missing. KV3 Bridge keeps asking";
}

}  // namespace kv3
