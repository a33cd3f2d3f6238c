// The local host's name and IPv4 addresses. The socket calls are the same on
// every platform; only the headers and Winsock's start differ.
#include "kv3_bridge/platform/platform.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

namespace kv3::platform {
namespace {

bool sockets_ready() {
#ifdef _WIN32
  // The static's initializer runs once, even with concurrent first callers, and a failed start is
  // remembered: later calls return false without trying again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
#else
  return true;
#endif
}

}  // namespace

std::string host_name() {
  if (!sockets_ready()) return {};
  char name[256] = {};
  // One byte less than the buffer is offered, so the last stays zero and ends the string even
  // where a cut-off name comes back without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<std::string> ipv4_addresses_by_name(const std::string& host) {
  std::vector<std::string> out;
  if (!sockets_ready()) return out;
  const hostent* entry = ::gethostbyname(host.c_str());  // UI thread only, as is its one caller
  // Past this check each list entry is a 4-byte IPv4 address, which the AF_INET conversion below
  // relies on.
  if (entry == nullptr || entry->h_addrtype != AF_INET) return out;
  for (char** addr = entry->h_addr_list; addr != nullptr && *addr != nullptr; ++addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, *addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> ipv4_addresses_by_addrinfo(const std::string& host) {
  std::vector<std::string> out;
  if (!sockets_ready()) return out;
  addrinfo hints{};
  // Restricting the family makes the sockaddr_in cast below valid. The socket type stays open, so
  // one address may come back once per type; repeats are kept.
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace kv3::platform
