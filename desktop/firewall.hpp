// The Tools menu's firewall rule: asks, then replaces the inbound rule for the
// HTTP port through an elevated PowerShell, and says what came of it, in
// boxes owned by owner.
#pragma once

#include <QString>

class QWidget;

namespace kv3::gui {

void configureFirewall(QWidget* owner, const QString& port);

}  // namespace kv3::gui
