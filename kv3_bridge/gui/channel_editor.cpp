#include "kv3_bridge/gui/gui.hpp"

namespace kv3::gui {

void ExpeditionServerGUI::_open_channel_editor() {}
bool ExpeditionServerGUI::_load_channels_from_xml(std::vector<ChannelEntry>&, QString&) { return false; }
void ExpeditionServerGUI::_set_colour_swatch(QLabel*, const QString&) {}
void ExpeditionServerGUI::_cycle_colour(QLabel*, QString&) {}
void ExpeditionServerGUI::_save_channel_editor() {}
bool ExpeditionServerGUI::_save_channels_to_xml() { return false; }
void ExpeditionServerGUI::_close_channel_editor() {}

}  // namespace kv3::gui
