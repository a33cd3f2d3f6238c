#include "fuzz_support.hpp"

#include <random>
#include <string>

#include "kv3_bridge/config.hpp"
#include "test_support.hpp"

namespace kv3::fuzz {

std::filesystem::path data_dir() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    const auto root = std::filesystem::temp_directory_path() / ("kv3-fuzz-" + std::to_string(rd()));
    std::filesystem::create_directories(root);
    test::set_env("PROGRAMDATA", root);
    set_resource_dir(root / "no-resources");  // the shipped default catalogue stays out of it
    std::filesystem::create_directories(get_config_dir());
    return get_config_dir();
  }();
  return dir;
}

}  // namespace kv3::fuzz
