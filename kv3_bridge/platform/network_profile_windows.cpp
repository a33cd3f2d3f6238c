#include "kv3_bridge/platform/network_profile.hpp"

#include "kv3_bridge/platform/windows_support.hpp"

#include <objbase.h>
#include <oleauto.h>
#include <netlistmgr.h>

#include <cstddef>
#include <map>
#include <optional>

namespace kv3::platform {
namespace {

// The system fills these lists: a laptop has a handful of connections and
// addresses, so far more than this is a fault, not a machine to describe.
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxAddressesPerAdapter = 16;

// Holds one reference to a COM interface and releases it.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** out() {
    reset();
    return &_p;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }

 private:
  void reset() {
    if (_p != nullptr) _p->Release();
    _p = nullptr;
  }
  T* _p = nullptr;
};

// COM for this thread, in the multithreaded apartment: the lookup's own
// thread has no message loop that a single-threaded one would need, and no
// apartment window is made (under Wine a process's first window starts the
// desktop process, which keeps the streams it inherits open). A thread
// already in another apartment (RPC_E_CHANGED_MODE) is usable as it is; each
// successful call is balanced, the refused one is not.
class ComScope {
 public:
  ComScope() : _hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (_hr == S_OK || _hr == S_FALSE) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return _hr == S_OK || _hr == S_FALSE || _hr == RPC_E_CHANGED_MODE; }

 private:
  HRESULT _hr;
};

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// "{XXXXXXXX-XXXX-...}", as IP_ADAPTER_ADDRESSES names the adapter.
std::string guid_text(const GUID& id) {
  wchar_t text[64] = {};
  if (StringFromGUID2(id, text, 64) == 0) return {};
  return upper(windows::narrow(text));
}

struct Adapter {
  std::string name;
  std::vector<std::string> ipv4;
};

// The adapters by their GUID text in capitals.
std::map<std::string, Adapter> adapters() {
  std::map<std::string, Adapter> out;
  windows::for_each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
    if (a.AdapterName == nullptr) return;
    Adapter adapter;
    adapter.name = windows::narrow(a.FriendlyName);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (adapter.ipv4.size() >= kMaxAddressesPerAdapter) break;
      if (std::optional<std::string> text = windows::ipv4_text(*u)) adapter.ipv4.push_back(std::move(*text));
    }
    out.emplace(upper(a.AdapterName), std::move(adapter));
  });
  return out;
}

NetworkCategory category_of(NLM_NETWORK_CATEGORY category) {
  switch (category) {
    case NLM_NETWORK_CATEGORY_PRIVATE: return NetworkCategory::private_;
    case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED: return NetworkCategory::domain;
    case NLM_NETWORK_CATEGORY_PUBLIC: break;
  }
  return NetworkCategory::public_;
}

std::vector<NetworkProfile> lookup() {
  std::vector<NetworkProfile> out;
  Com<INetworkListManager> manager;
  if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                              manager.out_void())) ||
      !manager)
    return out;
  Com<IEnumNetworkConnections> connections;
  if (FAILED(manager->GetNetworkConnections(connections.out())) || !connections) return out;

  const std::map<std::string, Adapter> known = adapters();
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    Com<INetworkConnection> connection;
    ULONG fetched = 0;
    if (connections->Next(1, connection.out(), &fetched) != S_OK || fetched != 1 || !connection) break;
    VARIANT_BOOL connected = VARIANT_FALSE;
    if (FAILED(connection->get_IsConnected(&connected)) || connected == VARIANT_FALSE) continue;
    GUID adapterId{};
    if (FAILED(connection->GetAdapterId(&adapterId))) continue;
    const auto adapter = known.find(guid_text(adapterId));
    if (adapter == known.end()) continue;
    Com<INetwork> network;
    if (FAILED(connection->GetNetwork(network.out())) || !network) continue;
    BSTR name = nullptr;
    if (FAILED(network->GetName(&name))) continue;
    std::string networkName = windows::narrow(name);
    SysFreeString(name);
    NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
    if (FAILED(network->GetCategory(&category))) continue;
    out.push_back({adapter->second.name, std::move(networkName), category_of(category), adapter->second.ipv4});
  }
  return out;
}

}  // namespace

std::vector<NetworkProfile> native_network_profiles() {
  const ComScope com;
  if (!com.usable()) return {};
  // The interfaces go before COM does.
  return lookup();
}

}  // namespace kv3::platform
