// Whole-file reads and atomic replacement, shared by every module that keeps
// a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kv3 {

// What came of writing a file the user keeps: the OS's words for a failure.
struct SaveResult {
  bool ok = false;
  std::string reason;  // empty when ok
  explicit operator bool() const { return ok; }
};

// The file's bytes, absent when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Copies src over dst through a temporary file, so a failed copy leaves dst as it was.
SaveResult copy_file_atomically(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace kv3
