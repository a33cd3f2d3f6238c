#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"

namespace kv3::gui {

void ExpeditionServerGUI::_configure_firewall() {
  show_message(BoxKind::information, root, "Firewall", "The firewall tool comes with the next release.");
}

}  // namespace kv3::gui
