// The desktop program: everything happens in the application object.
#include "desktop/application.hpp"

int main(int argc, char** argv) { return kv3::gui::runApplication(argc, argv); }
