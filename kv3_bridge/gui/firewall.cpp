// The Tools menu's firewall rule: asks, then replaces the inbound rule for the
// HTTP port through an elevated PowerShell, and says what came of it.
#include <string>

#include <QLineEdit>

#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"
#include "kv3_bridge/firewall.hpp"

namespace kv3::gui {
namespace {

constexpr const char* kTitle = "Firewall Configuration";

}  // namespace

void ExpeditionServerGUI::_configure_firewall() {
  const QString port = rest_port_entry->text();
  const std::string port_text = port.toStdString();
  // Checked before the question, because this text ends up in the elevated command line. "8080"
  // passes; "+80", " 80" and "70000" stop here with nothing run.
  if (!is_firewall_port_text(port_text)) {
    show_message(BoxKind::warning, root, kTitle,
                 QString("The port '%1' is not a valid port number.\n\nEnter a port from 1 to 65535, digits only, "
                         "in the Port field and run this again.")
                     .arg(port));
    return;
  }
  const QString rule = FIREWALL_RULE_NAME;
  // Any answer but a yes leaves the existing rule as it is.
  if (!show_message(BoxKind::question, root, "Configure Windows Firewall",
                    QString("This will add a Windows Firewall rule to allow incoming connections on port %1.\n\n"
                            "Rule name: %2\n\nAdministrator privileges are required.\n\nDo you want to continue?")
                        .arg(port, rule)))
    return;

  // Passes the same string that was checked above, not a fresh read of the entry.
  const platform::ShellResult result = run_firewall_command(port_text);
  // Tested before the code: in this case the result carries its own error text, which the box
  // shows.
  if (!result.available) {
    show_message(BoxKind::error, root, kTitle,
                 QString("Error configuring firewall: %1\n\nPlease configure the firewall manually.")
                     .arg(QString::fromStdString(result.error)));
  } else if (result.code > 32) {
    // ShellExecute's convention: a value above 32 means the program was started, while 32 or less
    // is an error code, as when the elevation prompt is declined. That case falls to the last
    // branch, which has no text of its own to add.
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
