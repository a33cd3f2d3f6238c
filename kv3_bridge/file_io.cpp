/*
 * Reads whole files into memory and replaces files through the platform layer's atomic write; a
 * copy chains the two, so an unreadable source ends it before the destination is touched.
 */
#include "kv3_bridge/file_io.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code* error) {
  const auto fail = [error](std::error_code ec) -> std::optional<std::string> {
    if (error) *error = ec;
    return std::nullopt;
  };
  std::error_code ec;
  // A missing path makes this test false as well, which leaves the open below to report the
  // reason.
  if (std::filesystem::is_directory(path, ec)) return fail(std::make_error_code(std::errc::is_a_directory));
  // Cleared so that a value left by an earlier call is not reported as this open's error.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  // The stream keeps no reason of its own; the C library's open left it in errno.
  if (!in) return fail(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::make_error_code(std::errc::io_error));
  return bytes;
}

SaveResult save_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (platform::write_file_atomically(path, bytes, &ec)) return {true, {}};
  // A failed write that set no code still gives the caller a non-empty reason.
  return {false, ec ? ec.message() : std::string("unknown error")};
}

SaveResult copy_file_atomically(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const auto bytes = read_file(src);
  // This tests the optional, not the string, so an empty source still goes on to the write.
  if (!bytes) return {false, "cannot read " + src.filename().string()};
  return save_file_atomically(dst, *bytes);
}

}  // namespace kv3
