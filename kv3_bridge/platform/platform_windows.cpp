#include "kv3_bridge/platform/platform.hpp"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace kv3::platform {

std::optional<std::filesystem::path> env_path(const char* name) {
  const std::wstring wname(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wname.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path default_data_root() { return std::filesystem::path(L"C:\\ProgramData"); }

std::optional<std::filesystem::path> executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = path.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() > 0x10000000 ? 0x10000000 : bytes.size());
    ok = WriteFile(h, bytes.data(), chunk, &written, nullptr) != 0;
    bytes.remove_prefix(written);
  }
  ok = ok && FlushFileBuffers(h) != 0;
  ok = (CloseHandle(h) != 0) && ok;
  ok = ok && MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

void set_listen_socket_options(std::intptr_t native_socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::string_view native_line_end() { return "\r\n"; }

}  // namespace kv3::platform
