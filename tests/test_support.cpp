#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "kv3_bridge/config.hpp"

namespace kv3::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("kv3-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      _path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(_path, ec);
}

IsolatedFiles::IsolatedFiles() {
  if (const char* old = std::getenv("PROGRAMDATA")) _old_programdata = old;
  ::setenv("PROGRAMDATA", _root.path().c_str(), 1);
  set_resource_dir(_resources.path());
}

IsolatedFiles::~IsolatedFiles() {
  if (_old_programdata) ::setenv("PROGRAMDATA", _old_programdata->c_str(), 1);
  else ::unsetenv("PROGRAMDATA");
  set_resource_dir(KV3_SOURCE_DIR);
}

std::filesystem::path IsolatedFiles::data_dir() const { return _root.path() / "Orlenby" / "Kestrova3 Bridge"; }

std::filesystem::path IsolatedFiles::default_catalogue() const {
  return _resources.path() / "kv3_bridge" / "channels.xml";
}

void IsolatedFiles::install_default_catalogue(std::string_view xml) const {
  std::filesystem::create_directories(default_catalogue().parent_path());
  write_file(default_catalogue(), xml);
}

void IsolatedFiles::write_user_catalogue(std::string_view xml) const {
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "channels.xml", xml);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path shipped_catalogue() {
  return std::filesystem::path(KV3_SOURCE_DIR) / "kv3_bridge" / "channels.xml";
}

}  // namespace kv3::test
