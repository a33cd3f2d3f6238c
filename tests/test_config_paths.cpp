/*
 * Checks where the config, channel and resource paths point under a redirected environment, and
 * which temp files remove_stale_temp_files deletes. A test first builds an IsolatedFiles, then
 * takes its expected paths from it or changes environment variables to reach a platform fallback.
 * Those fallbacks are compiled per platform, so one build runs either the Windows test or the XDG
 * one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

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
  // Checking the parent shows that the getters make no part of the data folder's path, not just
  // that the last folder is absent.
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
  // With both variables unset the path starts from HOME, and a null pointer must not reach the
  // path constructor below.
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

TEST(StaleTempFiles, OnlyTheLeftoversOfAReplaceOfTheTwoFilesGo) {
  test::IsolatedFiles files;
  const auto dir = files.data_dir();
  remove_stale_temp_files();  // no folder yet: nothing to do, nothing created
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path()));

  const std::vector<std::string> gone = {"config.json.tmp-AbC123", "channels.xml.tmp-x7Yq2Z", "config.json.tmp-4242",
                                         "channels.xml.tmp-"};
  // Near misses: a missing dash, a prefix, another base name. The last two are a folder with a
  // matching name and a matching file inside it, so the cleanup must neither remove nor enter
  // folders.
  std::set<std::string> kept = {"config.json",      "channels.xml",       "config.json.tmpx",
                                "config.json.tmp",  "other.tmp-1",        "xconfig.json.tmp-1",
                                "channels.xml.bak", "config.json.tmp-dir", "config.json.tmp-dir/config.json.tmp-1"};
  std::filesystem::create_directories(dir / "config.json.tmp-dir");
  for (const auto& name : gone) test::write_file(dir / name, "partial");
  for (const auto& name : kept)
    if (name != "config.json.tmp-dir") test::write_file(dir / name, "keep");
  // Beside the data folder, not in it.
  test::write_file(dir.parent_path() / "config.json.tmp-1", "keep");
  // A link of such a name is not a leftover: it and the file it names stay.
  const auto outside = dir.parent_path() / "config.json.tmp-2";
  test::write_file(outside, "keep");
  std::error_code ec;
  // Creating a link can fail, for example for lack of rights. The error code keeps that from
  // throwing, and the link is expected only if it was made.
  std::filesystem::create_symlink(outside, dir / "channels.xml.tmp-link", ec);
  if (!ec) kept.insert("channels.xml.tmp-link");

  remove_stale_temp_files();
  std::set<std::string> left;
  // generic_string writes forward slashes on each platform, so the nested file compares equal to
  // its entry in `kept`.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    left.insert(e.path().lexically_relative(dir).generic_string());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(std::filesystem::exists(dir.parent_path() / "config.json.tmp-1"));
  EXPECT_EQ(test::read_file_text(outside), "keep");
}

}  // namespace
}  // namespace kv3
