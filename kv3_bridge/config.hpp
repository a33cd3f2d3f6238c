// Where the program keeps its files: the machine-wide data directory (user
// settings and catalogue) and the read-only resources installed with it.
#pragma once

#include <filesystem>
#include <string_view>

namespace kv3 {

// PROGRAMDATA when set, else the platform's data root, then "Orlenby/Kestrova3 Bridge".
// Only computes the path: reading never creates the directory.
std::filesystem::path get_config_dir();
std::filesystem::path get_config_path();    // config.json in the data directory
std::filesystem::path get_channels_path();  // channels.xml in the data directory

// A file below the resource directory: next to the executable when the
// resources are installed there, otherwise the source tree of this build.
std::filesystem::path get_resource_path(std::string_view filename);
std::filesystem::path resource_dir();
// Points the resources elsewhere (tests, relocated installs).
void set_resource_dir(std::filesystem::path dir);

}  // namespace kv3
