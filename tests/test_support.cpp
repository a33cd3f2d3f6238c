/*
 * Gives the tests throwaway folders, a redirected environment and their own readers for what the
 * bridge writes, shows and sends. IsolatedFiles builds on two TempDir objects: its constructor
 * points PROGRAMDATA and the resource folder at them, and its destructor points both elsewhere
 * again before the folders go. Both settings belong to the whole process, so two such objects
 * alive at once would disturb each other. decode_content and firewall_error_file answer malformed
 * input with an absent or empty result, which a test can compare.
 */
#include "test_support.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <tuple>

#define ZLIB_CONST
#include <zlib.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/platform/platform.hpp"

namespace kv3::test {

bool running_under_wine() {
#ifdef _WIN32
  // ntdll is loaded in every Windows process, so the handle needs no release. Wine's copy exports
  // wine_get_version, which Windows' own does not.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

void set_env(const char* name, const std::optional<std::filesystem::path>& value) {
#ifdef _WIN32
  // The wide form, so that any path survives; an empty value removes the variable.
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  ::_wputenv_s(wide.c_str(), value ? value->c_str() : L"");
#else
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
#endif
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("kv3-test-" + std::to_string(rd()));
    // create_directory returns false for a folder that already exists, so one left by another run
    // is not adopted and the next random name is tried.
    if (std::filesystem::create_directory(candidate)) {
      _path = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The owner's rights come back first, since a test may have taken them from the folder and
  // remove_all would then fail. The error_code forms keep the destructor from throwing.
  std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(_path, ec);
}

IsolatedFiles::IsolatedFiles() {
  // The old value has to be read before set_env replaces it; absent means the variable was not
  // set, and the destructor then removes it again.
  _old_programdata = platform::env_path("PROGRAMDATA");
  set_env("PROGRAMDATA", _root.path());
  set_resource_dir(_resources.path());
}

IsolatedFiles::~IsolatedFiles() {
  // This body runs before the TempDir members are destroyed, so neither setting is left naming a
  // deleted folder. The resource folder goes back to the source tree, not to a remembered value.
  set_env("PROGRAMDATA", _old_programdata);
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
  // The constructor leaves the data directory unmade, so it is created here before the file can be
  // written.
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "channels.xml", xml);
}

std::string with_line_ends(std::string_view text, std::string_view line_end) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += line_end;
    else out += c;
  }
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps the bytes as given; text mode on Windows would turn each "\n" into CR LF.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, without an exception.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
// A number's text in any locale.
double read_number(std::string_view text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}
}  // namespace

bool tile_shows(std::string_view text, double number) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // A time: minutes and seconds, hours and minutes, or days and hours.
  for (const auto& [mark, high, low] : {std::tuple{'m', 60.0, 1.0}, {'h', 3600.0, 60.0}, {'d', 86400.0, 3600.0}}) {
    const auto at = text.find(mark);
    // A time needs at least one digit before its mark and exactly two characters after it; other
    // text goes on to the next unit and at last to the plain number below.
    if (at == std::string_view::npos || at == 0 || text.size() != at + 3) continue;
    const std::string whole(text.substr(0, at)), part(text.substr(at + 1));
    if (whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    // "4m55" gives 4 * 60 + 55 = 295 and accepts 295 up to, but not including, 296. "2h05" gives
    // 7500 and accepts up to 7560, as its last unit is a minute.
    const double shown = read_number(whole) * high + read_number(part) * low;
    const double magnitude = negative ? -number : number;
    return magnitude >= shown - 1e-9 && magnitude < shown + low;
  }
  const std::string digits(text);
  if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos) return false;
  const auto point = digits.find('.');
  // "58.0" has one decimal, so the tolerance below is 0.05; "1124" has none and gets 0.5. The
  // extra 1e-9 absorbs floating-point rounding at the edge.
  const int decimals = point == std::string::npos ? 0 : static_cast<int>(digits.size() - point - 1);
  const double shown = (negative ? -1 : 1) * read_number(digits);
  return std::fabs(number - shown) <= 0.5 * std::pow(10.0, -decimals) + 1e-9;
}

std::filesystem::path shipped_catalogue() {
  return std::filesystem::path(KV3_SOURCE_DIR) / "kv3_bridge" / "channels.xml";
}

std::uint32_t le32(std::string_view b) {
  std::uint32_t v = 0;
  // The last byte goes in first and ends up highest: 01 02 00 00 gives 513. Without the unsigned
  // cast a byte above 7F could be sign-extended and overwrite the higher bits. The caller must
  // pass at least four bytes.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

std::uint32_t be32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

namespace {
const Bytef* bytes_of(std::string_view s) { return reinterpret_cast<const Bytef*>(s.data()); }
}  // namespace

std::uint32_t crc32(std::string_view data) {
  // The inner call with a null buffer returns the checksum's starting value. The _z form takes a
  // size_t length, so a long text is not cut to uInt.
  return static_cast<std::uint32_t>(::crc32_z(::crc32(0, nullptr, 0), bytes_of(data), data.size()));
}

std::uint32_t adler32(std::string_view data) {
  return static_cast<std::uint32_t>(::adler32_z(::adler32(0, nullptr, 0), bytes_of(data), data.size()));
}

std::optional<std::string> decode_content(std::string_view coding, std::string_view bytes) {
  const bool gzip = coding == "gzip";
  if (!gzip && coding != "deflate") return std::nullopt;
  // Ours has none of gzip's optional fields (name, comment, extra), which zlib would take.
  if (gzip && bytes.substr(0, 4) != std::string_view("\x1f\x8b\x08\x00", 4)) return std::nullopt;
  // avail_in is a uInt, so a longer body would be silently shortened by the cast below.
  if (bytes.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream zs{};
  // A 32 KB window; +16: gzip's framing only, else zlib's. Either way zlib
  // checks the header, the check value and (gzip) the size.
  constexpr int kWindowBits = 15, kGzipOnly = 16;
  if (inflateInit2(&zs, gzip ? kWindowBits + kGzipOnly : kWindowBits) != Z_OK) return std::nullopt;
  // Made once inflateInit2 has succeeded, so each return from here on frees zlib's state.
  const std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&zs, inflateEnd);
  zs.next_in = bytes_of(bytes);
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16384];
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced; the last
    // chunk is usually partly filled.
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  // The stream whole (a cut one stops at Z_BUF_ERROR), and nothing after it.
  if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
  return out;
}

std::filesystem::path firewall_error_file(const std::string& parameters) {
  const std::string head = "FromBase64String('";
  const std::size_t at = parameters.find(head);
  if (at == std::string::npos) return {};
  const std::size_t end = parameters.find('\'', at + head.size());
  if (end == std::string::npos) return {};
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : parameters.substr(at + head.size(), end - at - head.size())) {
    if (c == '=') break;
    const std::size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos) return {};
    // Each digit adds six bits and a byte leaves once eight are there: two digits make 12 bits, so
    // one byte goes out and four bits wait. Older bits shifted off the top of group have already
    // been used.
    group = (group << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  // Going through u8string makes the path read the bytes as UTF-8; plain char would be taken in
  // the ANSI code page on Windows.
  return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

}  // namespace kv3::test
