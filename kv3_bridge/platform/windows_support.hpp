// What the Windows side of the platform layer shares: text between UTF-8 and
// UTF-16, and the machine's adapters with their IPv4 addresses. Included by
// the *_windows.cpp files only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::platform::windows {

// UTF-8 to UTF-16; absent for text that is not UTF-8.
std::optional<std::wstring> widen(std::string_view text);
// UTF-16 to UTF-8: `length` units, or up to the terminator with -1. Empty when
// there is none or it cannot be converted.
std::string narrow(const wchar_t* text, int length = -1);

// Each adapter of GetAdaptersAddresses(AF_INET), in the system's order;
// false, having visited none, when the system gives no table.
bool for_each_adapter(const std::function<void(const IP_ADAPTER_ADDRESSES&)>& visit);
// "192.168.1.20" for a unicast IPv4 address; absent for any other.
std::optional<std::string> ipv4_text(const IP_ADAPTER_UNICAST_ADDRESS& address);

// The console's control handler on_console_end installs: for its window's
// close, a sign-out or a shutdown it calls the request and holds the process;
// FALSE for Ctrl-C and Ctrl-Break, which go on to the next handler.
BOOL WINAPI console_control(DWORD event);

}  // namespace kv3::platform::windows
