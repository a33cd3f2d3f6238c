#include "kv3_bridge/platform/shell.hpp"

#include <optional>

#include "kv3_bridge/platform/windows_support.hpp"

namespace kv3::platform {
namespace {

// shell32 is loaded when it is needed, so a system without it (or without
// ShellExecuteW) gets an error to show instead of a program that cannot start.
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);

std::string system_error(const char* what, DWORD code) {
  return std::string(what) + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace

bool elevated_shell_available() { return true; }

ShellResult native_shell_execute_runas(const std::string& file, const std::string& parameters) {
  const std::optional<std::wstring> wfile = windows::widen(file);
  const std::optional<std::wstring> wparameters = windows::widen(parameters);
  if (!wfile || !wparameters) return {false, 0, "the command text is not valid UTF-8"};

  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (shell32 == nullptr) return {false, 0, system_error("shell32.dll could not be loaded", GetLastError())};
  const FARPROC proc = GetProcAddress(shell32, "ShellExecuteW");
  if (proc == nullptr) {
    const DWORD code = GetLastError();
    FreeLibrary(shell32);
    return {false, 0, system_error("ShellExecuteW was not found in shell32.dll", code)};
  }
  const auto shell_execute = reinterpret_cast<ShellExecuteWFn>(reinterpret_cast<void (*)()>(proc));
  const HINSTANCE result =
      shell_execute(nullptr, L"runas", wfile->c_str(), wparameters->c_str(), nullptr, SW_SHOWNORMAL);
  FreeLibrary(shell32);
  // The result is an HINSTANCE only for compatibility; its value is a status number.
  return {true, static_cast<long long>(reinterpret_cast<INT_PTR>(result)), {}};
}

}  // namespace kv3::platform
