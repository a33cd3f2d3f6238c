/*
 * Reads go whole into memory and writes pass to the platform layer's atomic replace. A copy joins
 * the two, so the source is read completely before the destination is touched.
 */
#include "kv3_bridge/file_io.hpp"

#include <fstream>
#include <iterator>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Some platforms let a directory open as a stream, so it is ruled out first; the error_code
  // overload reports by value instead of throwing.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

SaveResult save_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (platform::write_file_atomically(path, bytes, &ec)) return {true, {}};
  // A failure that set no error code still gets a reason to show.
  return {false, ec ? ec.message() : std::string("unknown error")};
}

SaveResult copy_file_atomically(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const auto bytes = read_file(src);
  if (!bytes) return {false, "cannot read " + src.filename().string()};
  return save_file_atomically(dst, *bytes);
}

}  // namespace kv3
