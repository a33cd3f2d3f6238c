#include <gtest/gtest.h>

#include <cstdlib>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/platform/platform.hpp"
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

#ifdef _WIN32
TEST(StorageLocations, WithoutProgramDataUseTheWindowsProgramDataFolder) {
  test::IsolatedFiles files;
  test::set_env("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(get_config_dir(), std::filesystem::path(L"C:\\ProgramData") / "Orlenby" / "Kestrova3 Bridge");
}
#else
TEST(StorageLocations, WithoutProgramDataUseTheXdgDataHome) {
  test::IsolatedFiles files;
  test::TempDir xdg;
  const auto old_xdg = platform::env_path("XDG_DATA_HOME");
  test::set_env("PROGRAMDATA", std::nullopt);
  test::set_env("XDG_DATA_HOME", xdg.path());
  EXPECT_EQ(get_config_dir(), xdg.path() / "Orlenby" / "Kestrova3 Bridge");
  test::set_env("XDG_DATA_HOME", std::nullopt);
  ASSERT_NE(std::getenv("HOME"), nullptr);
  EXPECT_EQ(get_config_dir(),
            std::filesystem::path(std::getenv("HOME")) / ".local" / "share" / "Orlenby" / "Kestrova3 Bridge");
  test::set_env("XDG_DATA_HOME", old_xdg);
}
#endif

TEST(StorageLocations, ResourcesResolveBelowTheResourceFolder) {
  test::IsolatedFiles files;
  EXPECT_EQ(get_resource_path("kv3_bridge/channels.xml"), files.resources() / "kv3_bridge" / "channels.xml");
  EXPECT_EQ(get_resource_path("Help.txt"), files.resources() / "Help.txt");
}

}  // namespace
}  // namespace kv3
