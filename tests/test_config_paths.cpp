#include <gtest/gtest.h>

#include <cstdlib>

#include "kv3_bridge/config.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

TEST(StorageLocations, FollowProgramDataAndNeverCreateTheDirectory) {
  test::IsolatedFiles files;
  EXPECT_EQ(get_config_dir(), files.data_dir());
  EXPECT_EQ(get_config_path(), files.data_dir() / "config.json");
  EXPECT_EQ(get_channels_path(), files.data_dir() / "channels.xml");
  EXPECT_FALSE(std::filesystem::exists(files.data_dir().parent_path()));
}

TEST(StorageLocations, WithoutProgramDataUseTheXdgDataHome) {
  test::IsolatedFiles files;
  test::TempDir xdg;
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  ::unsetenv("PROGRAMDATA");
  ::setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  EXPECT_EQ(get_config_dir(), xdg.path() / "Orlenby" / "Kestrova3 Bridge");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(get_config_dir(),
            std::filesystem::path(std::getenv("HOME")) / ".local" / "share" / "Orlenby" / "Kestrova3 Bridge");
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(StorageLocations, ResourcesResolveBelowTheResourceFolder) {
  test::IsolatedFiles files;
  EXPECT_EQ(get_resource_path("kv3_bridge/channels.xml"), files.resources() / "kv3_bridge" / "channels.xml");
  EXPECT_EQ(get_resource_path("Help.txt"), files.resources() / "Help.txt");
}

}  // namespace
}  // namespace kv3
