#include "kv3_bridge/config.hpp"

#include <mutex>
#include <optional>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {
namespace {

std::mutex g_resource_mutex;
std::optional<std::filesystem::path> g_resource_dir;

std::filesystem::path find_resource_dir() {
  if (auto exe = platform::executable_dir()) {
    std::error_code ec;
    if (std::filesystem::exists(*exe / "kv3_bridge" / "channels.xml", ec)) return *exe;
  }
  return std::filesystem::path(KV3_SOURCE_DIR);
}

}  // namespace

std::filesystem::path get_config_dir() {
  const auto root = platform::env_path("PROGRAMDATA").value_or(platform::default_data_root());
  return root / "Orlenby" / "Kestrova3 Bridge";
}

std::filesystem::path get_config_path() { return get_config_dir() / "config.json"; }
std::filesystem::path get_channels_path() { return get_config_dir() / "channels.xml"; }

std::filesystem::path resource_dir() {
  std::lock_guard lock(g_resource_mutex);
  if (!g_resource_dir) g_resource_dir = find_resource_dir();
  return *g_resource_dir;
}

void set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_resource_mutex);
  g_resource_dir = std::move(dir);
}

std::filesystem::path get_resource_path(std::string_view filename) {
  return resource_dir() / std::filesystem::path(std::u8string(filename.begin(), filename.end()));
}

}  // namespace kv3
