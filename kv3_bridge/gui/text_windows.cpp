#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"

namespace kv3::gui {

void ExpeditionServerGUI::_show_text_window(const QString&, const QString&) {}
void ExpeditionServerGUI::_open_help_file() {
  show_message(BoxKind::information, root, "Help", "The help window comes with the next release.");
}
void ExpeditionServerGUI::_open_eula_file() {
  show_message(BoxKind::information, root, "EULA", "The EULA window comes with the next release.");
}
void ExpeditionServerGUI::_show_about() {
  show_message(BoxKind::information, root, "About", QString("Kestrova3 Bridge version %1").arg(kVersion));
}

}  // namespace kv3::gui
