// Whole-file reads and atomic replacement, shared by every module that keeps
// a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv3 {

// What came of writing a file the user keeps: the OS's words for a failure.
struct SaveResult {
  bool ok = false;
  std::string reason;  // empty when ok
  explicit operator bool() const { return ok; }
};

// The file's bytes, absent when it cannot be opened or read; `error`, when
// given, then gets the OS's error.
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code* error = nullptr);

// Replaces the file (or what a link names) with bytes through a temporary
// file, so a failed write leaves it as it was; the OS's words for a failure.
SaveResult save_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Copies src over dst through a temporary file, so a failed copy leaves dst as it was.
SaveResult copy_file_atomically(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace kv3
