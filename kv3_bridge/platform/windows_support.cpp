/*
 * Converts text between encodings and walks the adapter table, sizing each buffer from what
 * Windows reports. Failures come back as an absent, empty or false result, and no state is kept
 * between calls. The records handed to a visitor lie in a buffer local to for_each_adapter, so
 * ipv4_text must read them during the visit.
 */
#include "kv3_bridge/platform/windows_support.hpp"

#include <cstddef>
#include <vector>

namespace kv3::platform::windows {

std::optional<std::wstring> widen(std::string_view text) {
  // MultiByteToWideChar fails on a zero length, so without this line empty text would be taken for
  // invalid UTF-8.
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(const wchar_t* text, int length) {
  if (text == nullptr || length == 0 || (length < 0 && *text == L'\0')) return {};
  // With length -1 the count includes the terminator: L"ab" gives n = 3, and the pop_back below
  // leaves "ab".
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr) != n) return {};
  if (length < 0) out.pop_back();  // the terminator
  return out;
}

bool for_each_adapter(const std::function<void(const IP_ADAPTER_ADDRESSES&)>& visit) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only after a first try; it can grow between calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in size, which the next pass allocates; a fourth
  // overflow in a row ends in false.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  if (rc != NO_ERROR) return false;
  for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next)
    visit(*a);
  return true;
}

std::optional<std::string> ipv4_text(const IP_ADAPTER_UNICAST_ADDRESS& address) {
  if (address.Address.lpSockaddr == nullptr || address.Address.lpSockaddr->sa_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(address.Address.lpSockaddr);
  if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace kv3::platform::windows
