/*
 * Takes the port as typed, checks it, asks for consent and only then runs the elevated command,
 * ending with one box that reports the outcome. Both early returns come before the command, so
 * they leave the firewall as it was.
 */
#include "desktop/firewall.hpp"

#include <string>

#include "desktop/message_boxes.hpp"
#include "kv3_bridge/firewall.hpp"

namespace kv3::gui {
namespace {

constexpr const char* kTitle = "Firewall Configuration";

}  // namespace

void configureFirewall(QWidget* owner, const QString& port) {
  const std::string portText = port.toStdString();
  // Checked before the question because this same text is handed to the command; text that fails
  // gets a warning and goes no further.
  if (!is_firewall_port_text(portText)) {
    showMessage(BoxKind::warning, owner, kTitle,
                QString("The port '%1' is not a valid port number.\n\nEnter a port from 1 to 65535, digits only, "
                         "in the Port field and run this again.")
                     .arg(port));
    return;
  }
  const QString rule = FIREWALL_RULE_NAME;
  // Declining returns without another box, since it is a choice and not an error.
  if (!showMessage(BoxKind::question, owner, "Configure Windows Firewall",
                    QString("This will add a Windows Firewall rule to allow incoming connections on port %1.\n\n"
                            "Rule name: %2\n\n"
                            "It also removes any rule that blocks incoming connections to KV3_Bridge.exe or "
                            "kv3_bridged.exe.\n\n"
                            "Administrator privileges are required.\n\nDo you want to continue?")
                        .arg(port, rule)))
    return;

  const platform::ShellResult result = run_firewall_command(portText);
  // Tested before the code, which is not consulted here; the box shows the error text instead.
  if (!result.available) {
    showMessage(BoxKind::error, owner, kTitle,
                 QString("Error configuring firewall: %1\n\nPlease configure the firewall manually.")
                     .arg(QString::fromStdString(result.error)));
  } else if (result.code > 32) {
    // The code follows the ShellExecute convention, where values above 32 mean success: 33 lands
    // here, 32 or 5 in the last box.
    showMessage(BoxKind::information, owner, kTitle,
                 QString("Firewall rule '%1' has been configured for port %2.\n\n"
                         "Any rules that blocked KV3_Bridge.exe or kv3_bridged.exe were removed.\n\n"
                         "If you change the Port, run this again.")
                     .arg(rule, port));
  } else {
    showMessage(BoxKind::error, owner, kTitle,
                 "Failed to run administrator command. Please configure the firewall manually.");
  }
}

}  // namespace kv3::gui
