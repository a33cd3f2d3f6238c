#include "kv3_bridge/gui/gui.hpp"
#include "kv3_bridge/gui/message_boxes.hpp"

namespace kv3::gui {

void ExpeditionServerGUI::_open_settings() {
  show_message(BoxKind::information, root, "Settings", "The Settings window comes with the next release.");
}
void ExpeditionServerGUI::_close_settings() {}
void ExpeditionServerGUI::_on_settings_boatlength_toggle() {}
void ExpeditionServerGUI::_on_settings_bearing_toggle() {}
void ExpeditionServerGUI::_on_settings_manual_magvar_toggle() {}
void ExpeditionServerGUI::_on_settings_depth_toggle() {}
void ExpeditionServerGUI::_update_boatlength_settings() {}
void ExpeditionServerGUI::_update_bearing_settings() {}
void ExpeditionServerGUI::_update_magvar_display() {}
void ExpeditionServerGUI::_update_depth_display() {}
void ExpeditionServerGUI::_reset_channels() {}

}  // namespace kv3::gui
