// The inbound Windows Firewall rule for the watch API's port: an elevated
// PowerShell that replaces it. The port text goes into a command line, so only
// plain digits get that far.
#pragma once

#include <string>

#include "kv3_bridge/platform/shell.hpp"

namespace kv3 {

inline constexpr const char* FIREWALL_RULE_NAME = "Kestrova3 Bridge";
// The programs whose inbound block rules the command removes: the window and the headless bridge.
inline constexpr const char* FIREWALL_BLOCKED_PROGRAMS[] = {"KV3_Bridge.exe", "kv3_bridged.exe"};

// Digits only (no sign, space or quote can reach the command) and a real TCP port.
bool is_firewall_port_text(const std::string& text);
// The parameter text for powershell.exe, for a port text that passed the check above:
// it replaces the allow rule and removes the inbound rules that block those programs.
std::string firewall_command_parameters(const std::string& port);
// Starts powershell.exe elevated with those parameters ("runas").
platform::ShellResult run_firewall_command(const std::string& port);

}  // namespace kv3
