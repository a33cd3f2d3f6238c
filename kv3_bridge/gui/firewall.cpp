// The Tools menu's firewall rule: an elevated PowerShell that replaces the
// inbound rule for the HTTP port. The port text is written into a command
// line, so only plain digits get that far.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <QLineEdit>

#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "kv3_bridge/platform/shell.hpp"
#include "kv3_bridge/text.hpp"

namespace kv3::gui {
namespace {

constexpr const char* kTitle = "Firewall Configuration";

// Digits only (no sign, space or quote can reach the command) and a real TCP port.
bool is_port_text(const std::string& text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::optional<std::int64_t> port = parse_int(text);
  return port && *port >= 1 && *port <= 65535;
}

}  // namespace

std::string ExpeditionServerGUI::firewall_command_parameters(const std::string& port) {
  // Single quotes inside the one double-quoted -Command argument keep the name's space.
  const std::string name = std::string("'") + kFirewallRuleName + "'";
  return "-Command \"Remove-NetFirewallRule -DisplayName " + name + " -ErrorAction SilentlyContinue; " +
         "New-NetFirewallRule -DisplayName " + name + " -Direction Inbound -Protocol TCP -LocalPort " + port +
         " -Action Allow -Profile Private,Domain\"";
}

void ExpeditionServerGUI::_configure_firewall() {
  const QString port = rest_port_entry->text();
  const std::string port_text = port.toStdString();
  if (!is_port_text(port_text)) {
    show_message(BoxKind::warning, root, kTitle,
                 QString("The port '%1' is not a valid port number.\n\nEnter a port from 1 to 65535, digits only, "
                         "in the Port field and run this again.")
                     .arg(port));
    return;
  }
  const QString rule = kFirewallRuleName;
  if (!show_message(BoxKind::question, root, "Configure Windows Firewall",
                    QString("This will add a Windows Firewall rule to allow incoming connections on port %1.\n\n"
                            "Rule name: %2\n\nAdministrator privileges are required.\n\nDo you want to continue?")
                        .arg(port, rule)))
    return;

  const platform::ShellResult result =
      platform::shell_execute_runas("powershell.exe", firewall_command_parameters(port_text));
  if (!result.available) {
    show_message(BoxKind::error, root, kTitle,
                 QString("Error configuring firewall: %1\n\nPlease configure the firewall manually.")
                     .arg(QString::fromStdString(result.error)));
  } else if (result.code > 32) {
    show_message(BoxKind::information, root, kTitle,
                 QString("Firewall rule '%1' has been configured for port %2.\n\n"
                         "If you change the Port, run this again.")
                     .arg(rule, port));
  } else {
    show_message(BoxKind::error, root, kTitle,
                 "Failed to run administrator command. Please configure the firewall manually.");
  }
}

}  // namespace kv3::gui
