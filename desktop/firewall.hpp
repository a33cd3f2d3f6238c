// The Tools menu's firewall rule: asks, then replaces the inbound rule for the
// HTTP port through an elevated PowerShell, waited for on a thread of its own
// so the window stays alive, and says what came of it: in a box owned by
// owner and in one console line, through log.
#pragma once

#include <functional>
#include <string>

#include <QString>

class QWidget;

namespace kv3::gui {

void configureFirewall(QWidget* owner, const QString& port, std::function<void(const std::string&)> log);

}  // namespace kv3::gui
