// The inbound Windows Firewall rule for the watch API's port: an elevated
// PowerShell that replaces it, waited for, and what came of it. The port text
// goes into a command line, so only plain digits get that far.
#pragma once

#include <chrono>
#include <string>

#include "kv3_bridge/platform/shell.hpp"

namespace kv3 {

inline constexpr const char* FIREWALL_RULE_NAME = "Kestrova3 Bridge";
// The programs whose inbound block rules the command removes: the window and the headless bridge.
inline constexpr const char* FIREWALL_BLOCKED_PROGRAMS[] = {"KV3_Bridge.exe", "kv3_bridged.exe"};
// The firewall cmdlets take a few seconds to load on a slow machine; a command
// still running after this is reported as such rather than waited for.
inline constexpr std::chrono::seconds FIREWALL_COMMAND_TIMEOUT{60};

// Digits only (no sign, space or quote can reach the command) and a real TCP port.
bool is_firewall_port_text(const std::string& text);
// The parameter text for powershell.exe, for a port text that passed the check
// above: it replaces the allow rule and removes the inbound rules that block
// those programs; on any failure it writes the error's text to error_file
// (UTF-8) and exits with status 1.
std::string firewall_command_parameters(const std::string& port, const std::string& error_file);

enum class FirewallOutcome {
  done,         // the command ended with status 0
  declined,     // administrator rights were refused at the consent prompt
  failed,       // not started, or ended with another status
  timed_out,    // still running after FIREWALL_COMMAND_TIMEOUT
  unavailable,  // no elevated shell to call
};

struct FirewallResult {
  FirewallOutcome outcome = FirewallOutcome::unavailable;
  std::string detail;  // failed, unavailable: why, in the command's or the system's words
};

// Starts powershell.exe elevated ("runas") with those parameters, an error
// file of its own in the temporary folder, and waits for it. Blocks.
FirewallResult run_firewall_command(const std::string& port);

}  // namespace kv3
