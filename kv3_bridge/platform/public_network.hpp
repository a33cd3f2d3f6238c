// Windows puts a newly joined network in the Public profile, where the
// firewall rule (Private, Domain) does not apply: the watch gets nothing.
// These are the lines the window shows about it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kv3_bridge/platform/network_profile.hpp"

namespace kv3 {

// A laptop has a few adapters; past this many the rest are counted in one line.
inline constexpr std::size_t kMaxPublicNetworkLines = 4;

// Whether a watch API on api_ip (as typed) could be reached from another
// machine at all: an IPv4 address, not loopback. Only then are profiles worth a lookup.
bool api_reaches_networks(const std::string& api_ip);

// The warnings for a watch API listening on api_ip (its text as typed): none on
// loopback or a text that is no IPv4 address; on 0.0.0.0 one for each Public
// network with an IPv4 address; otherwise one for the Public network holding it.
std::vector<std::string> public_network_warnings(const std::string& api_ip,
                                                 const std::vector<platform::NetworkProfile>& profiles);

// The line for a lookup of the profiles that got no answer within `limit`:
// the warnings above may then be missing.
std::string profiles_unanswered_text(std::chrono::milliseconds limit);

}  // namespace kv3
