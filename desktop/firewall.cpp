#include "desktop/firewall.hpp"

#include <memory>
#include <string>
#include <thread>

#include <QWidget>

#include "desktop/message_boxes.hpp"
#include "desktop/ui_poster.hpp"
#include "kv3_bridge/platform/firewall.hpp"

namespace kv3::gui {
namespace {

constexpr const char* kTitle = "Firewall Configuration";
// Set on the owner while a command runs: a second one would race the first for the rule.
constexpr const char* kBusy = "kv3FirewallRunning";

void report(QWidget* owner, const QString& port, const FirewallResult& result,
            const std::function<void(const std::string&)>& log) {
  const QString rule = FIREWALL_RULE_NAME;
  const QString detail = QString::fromStdString(result.detail);
  const std::string name = FIREWALL_RULE_NAME;
  const std::string portText = port.toStdString();
  switch (result.outcome) {
    case FirewallOutcome::done:
      log("Firewall rule '" + name + "' configured for port " + portText);
      showMessage(BoxKind::information, owner, kTitle,
                  QString("Firewall rule '%1' has been configured for port %2.\n\n"
                          "Any rules that blocked KV3_Bridge.exe or kv3_bridged.exe were removed.\n\n"
                          "If you change the Port, run this again.")
                      .arg(rule, port));
      return;
    case FirewallOutcome::declined:
      log("The firewall was not changed: administrator rights were declined");
      showMessage(BoxKind::warning, owner, kTitle,
                  "The firewall was not changed: administrator rights were declined");
      return;
    case FirewallOutcome::failed:
      log("ERROR: Firewall rule '" + name + "' for port " + portText + " not configured: " + result.detail);
      showMessage(BoxKind::error, owner, kTitle,
                  QString("The firewall rule '%1' could not be configured for port %2:\n\n%3\n\n"
                          "Please configure the firewall manually.")
                      .arg(rule, port, detail));
      return;
    case FirewallOutcome::timed_out: {
      const auto seconds = static_cast<long long>(FIREWALL_COMMAND_TIMEOUT.count());
      log("ERROR: Firewall rule '" + name + "' for port " + portText + ": the command did not finish within " +
          std::to_string(seconds) + " s; whether the rule was made is not known");
      showMessage(BoxKind::error, owner, kTitle,
                  QString("The firewall command did not finish within %1 seconds, so whether the rule '%2' was "
                          "configured for port %3 is not known.\n\n"
                          "Check it in Windows Defender Firewall, or run this again.")
                      .arg(seconds)
                      .arg(rule, port));
      return;
    }
    case FirewallOutcome::unavailable:
      log("ERROR: Firewall rule '" + name + "' not configured: " + result.detail);
      showMessage(BoxKind::error, owner, kTitle,
                  QString("Error configuring firewall: %1\n\nPlease configure the firewall manually.").arg(detail));
      return;
  }
}

}  // namespace

void configureFirewall(QWidget* owner, const QString& port, std::function<void(const std::string&)> log) {
  const std::string portText = port.toStdString();
  if (!is_firewall_port_text(portText)) {
    showMessage(BoxKind::warning, owner, kTitle,
                QString("The port '%1' is not a valid port number.\n\nEnter a port from 1 to 65535, digits only, "
                         "in the Port field and run this again.")
                     .arg(port));
    return;
  }
  if (owner->property(kBusy).toBool()) {
    showMessage(BoxKind::information, owner, kTitle,
                "The firewall is being configured. Its answer comes in a moment, then run this again if need be.");
    return;
  }
  const QString rule = FIREWALL_RULE_NAME;
  if (!showMessage(BoxKind::question, owner, "Configure Windows Firewall",
                    QString("This will add a Windows Firewall rule to allow incoming connections on port %1.\n\n"
                            "Rule name: %2\n\n"
                            "It also removes any rule that blocks incoming connections to KV3_Bridge.exe or "
                            "kv3_bridged.exe.\n\n"
                            "Administrator privileges are required.\n\nDo you want to continue?")
                        .arg(port, rule)))
    return;

  owner->setProperty(kBusy, true);
  // The poster drops the answer once the window is gone; the thread holds nothing of it.
  auto poster = std::make_shared<UiPoster>(owner);
  QObject::connect(owner, &QObject::destroyed, [poster] { poster->detach(); });
  std::thread([poster, portText, port, owner, log = std::move(log)] {
    const FirewallResult result = run_firewall_command(portText);
    poster->post([result, port, owner, log] {
      owner->setProperty(kBusy, false);
      report(owner, port, result, log);
    });
  }).detach();
}

}  // namespace kv3::gui
