// The desktop program: everything happens in the application module.
#include "kv3_bridge/gui/gui.hpp"

int main(int argc, char** argv) { return kv3::gui::run_application(argc, argv); }
