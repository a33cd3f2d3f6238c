#include "kv3_bridge/firewall.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "kv3_bridge/text.hpp"

namespace kv3 {

bool is_firewall_port_text(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::optional<std::int64_t> port = parse_int(text);
  return port && *port >= 1 && *port <= 65535;
}

std::string firewall_command_parameters(const std::string& port) {
  // Single quotes inside the one double-quoted -Command argument keep the name's space.
  const std::string name = std::string("'") + FIREWALL_RULE_NAME + "'";
  // Block rules left by a declined first firewall prompt override the allow
  // rule; they are found by the program's file name, so no path from outside
  // enters the command line.
  std::string programs;
  for (const char* program : FIREWALL_BLOCKED_PROGRAMS)
    programs += (programs.empty() ? "'" : ",'") + std::string(program) + "'";
  return "-Command \"Remove-NetFirewallRule -DisplayName " + name + " -ErrorAction SilentlyContinue; " +
         "New-NetFirewallRule -DisplayName " + name + " -Direction Inbound -Protocol TCP -LocalPort " + port +
         " -Action Allow -Profile Private,Domain; " +
         "Get-NetFirewallApplicationFilter | Where-Object { (Split-Path $_.Program -Leaf) -in " + programs +
         " } | Get-NetFirewallRule | Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' } | "
         "Remove-NetFirewallRule\"";
}

platform::ShellResult run_firewall_command(const std::string& port) {
  return platform::shell_execute_runas("powershell.exe", firewall_command_parameters(port));
}

}  // namespace kv3
