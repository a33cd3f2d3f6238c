#include "kv3_bridge/platform/firewall.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>

#include "kv3_bridge/file_io.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3 {
namespace {

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// What PowerShell wrote: without its byte-order mark and the line ends around it.
std::string command_error_text(const std::filesystem::path& file) {
  std::string text = read_file(file).value_or(std::string());
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const auto blank = [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  return text;
}

}  // namespace

bool is_firewall_port_text(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::optional<std::int64_t> port = parse_int(text);
  return port && *port >= 1 && *port <= 65535;
}

std::string firewall_command_parameters(const std::string& port, const std::string& error_file) {
  // Single quotes inside the one double-quoted -Command argument keep the name's space.
  const std::string name = std::string("'") + FIREWALL_RULE_NAME + "'";
  // Block rules left by a declined first firewall prompt override the allow
  // rule; they are found by the program's file name, so no path from outside
  // enters the command line.
  std::string programs;
  for (const char* program : FIREWALL_BLOCKED_PROGRAMS)
    programs += (programs.empty() ? "'" : ",'") + std::string(program) + "'";
  // The temporary folder's name is the user's (quotes of any kind, any
  // script): it travels as base64, which no quoting rule can touch.
  return "-Command \"$ErrorActionPreference = 'Stop'; try { "
         "Remove-NetFirewallRule -DisplayName " + name + " -ErrorAction SilentlyContinue; " +
         "New-NetFirewallRule -DisplayName " + name + " -Direction Inbound -Protocol TCP -LocalPort " + port +
         " -Action Allow -Profile Private,Domain | Out-Null; " +
         "Get-NetFirewallApplicationFilter | Where-Object { (Split-Path $_.Program -Leaf) -in " + programs +
         " } | Get-NetFirewallRule | Where-Object { $_.Direction -eq 'Inbound' -and $_.Action -eq 'Block' } | "
         "Remove-NetFirewallRule } catch { "
         "$_.Exception.Message | Out-File -LiteralPath ([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
         base64(error_file) + "'))) -Encoding UTF8; exit 1 }\"";
}

FirewallResult run_firewall_command(const std::string& port) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = ".";
  std::random_device random;
  const std::filesystem::path error_file =
      folder / ("kv3-bridge-firewall-" + std::to_string(random()) + "-" + std::to_string(random()) + ".txt");

  const platform::ShellResult shell = platform::shell_execute_runas(
      "powershell.exe", firewall_command_parameters(port, utf8(error_file)),
      std::chrono::duration_cast<std::chrono::milliseconds>(FIREWALL_COMMAND_TIMEOUT));
  FirewallResult result;
  if (!shell.available) {
    result = {FirewallOutcome::unavailable, shell.error_text};
  } else if (!shell.started) {
    result = shell.error == platform::SHELL_ERROR_CANCELLED
                 ? FirewallResult{FirewallOutcome::declined, {}}
                 : FirewallResult{FirewallOutcome::failed, "PowerShell could not be started: " + shell.error_text};
  } else if (!shell.exit_code) {
    result = {FirewallOutcome::timed_out, {}};
  } else if (*shell.exit_code == 0) {
    result = {FirewallOutcome::done, {}};
  } else {
    result.outcome = FirewallOutcome::failed;
    result.detail = command_error_text(error_file);
    if (result.detail.empty())
      result.detail = "PowerShell ended with exit code " + std::to_string(*shell.exit_code);
  }
  // A command still running may yet write it; then it stays, a few bytes in the temporary folder.
  std::filesystem::remove(error_file, ec);
  return result;
}

}  // namespace kv3
