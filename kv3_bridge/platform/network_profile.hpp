// The networks this machine is connected to, with the firewall profile Windows
// gives each (Public, Private, Domain). Only Windows has profiles; elsewhere
// the list is empty. Tests replace the lookup with a hook. Looked up through
// NetworkProfileLookup (network_profile_lookup.hpp), never on a thread that
// must not wait.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kv3::platform {

enum class NetworkCategory { public_, private_, domain };

// One adapter's connection to one network.
struct NetworkProfile {
  std::string adapter;  // the adapter's friendly name, e.g. "Wi-Fi"
  std::string network;  // the network's name, e.g. "BoatNet"
  NetworkCategory category = NetworkCategory::public_;
  std::vector<std::string> ipv4;  // the adapter's unicast IPv4 addresses, dotted
};

// Windows' Network List Manager matched to the adapters' addresses; any
// failure gives an empty list. It may take long or not return at all: COM is
// initialised for the calling thread (a thread of its own), in the
// multithreaded apartment.
std::vector<NetworkProfile> native_network_profiles();

using NetworkProfilesHook = std::function<std::vector<NetworkProfile>()>;

inline NetworkProfilesHook& network_profiles_hook() {
  static NetworkProfilesHook hook;
  return hook;
}

// Tests give the profiles instead of the system; an empty hook restores the
// system. Read as a lookup starts, on the thread that starts it.
inline void set_network_profiles_hook(NetworkProfilesHook hook) { network_profiles_hook() = std::move(hook); }

}  // namespace kv3::platform
