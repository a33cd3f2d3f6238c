#include "kv3_bridge/platform/shell.hpp"

#include <optional>

#include "kv3_bridge/platform/windows_support.hpp"

#include <objbase.h>
#include <shellapi.h>

namespace kv3::platform {
namespace {

// shell32 is loaded when it is needed, so a system without it (or without
// ShellExecuteExW) gets an error to show instead of a program that cannot start.
using ShellExecuteExWFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 ? windows::narrow(buffer, static_cast<int>(length)) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return (text.empty() ? std::string("Windows error") : text) + " (Windows error " + std::to_string(code) + ")";
}

ShellResult unavailable(std::string why) {
  ShellResult result;
  result.error_text = std::move(why);
  return result;
}

}  // namespace

bool elevated_shell_available() { return true; }

ShellResult native_shell_execute_runas(const std::string& file, const std::string& parameters,
                                       std::chrono::milliseconds timeout) {
  const std::optional<std::wstring> wfile = windows::widen(file);
  const std::optional<std::wstring> wparameters = windows::widen(parameters);
  if (!wfile || !wparameters) return unavailable("the command text is not valid UTF-8");

  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (shell32 == nullptr) return unavailable("shell32.dll could not be loaded: " + system_message(GetLastError()));
  const FARPROC proc = GetProcAddress(shell32, "ShellExecuteExW");
  if (proc == nullptr) {
    const DWORD code = GetLastError();
    FreeLibrary(shell32);
    return unavailable("ShellExecuteExW was not found in shell32.dll: " + system_message(code));
  }
  const auto shell_execute = reinterpret_cast<ShellExecuteExWFn>(reinterpret_cast<void (*)()>(proc));
  // The shell may use COM on this thread, which is not a window's.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle, to wait for its status; our own boxes, not the shell's.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = wfile->c_str();
  info.lpParameters = wparameters->c_str();
  info.nShow = SW_HIDE;  // a console that flashes up says nothing; the box after it does
  ShellResult result;
  result.available = true;
  if (!shell_execute(&info)) {
    result.error = GetLastError();
    result.error_text = system_message(result.error);
  } else if (info.hProcess == nullptr) {
    // Handed to a running program instead of started: nothing to wait for.
    result.error = ERROR_INVALID_HANDLE;
    result.error_text = "the shell started no process to wait for";
  } else {
    result.started = true;
    const DWORD wait = WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout.count()));
    DWORD status = 0;
    if (wait == WAIT_OBJECT_0 && GetExitCodeProcess(info.hProcess, &status)) result.exit_code = status;
    CloseHandle(info.hProcess);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  FreeLibrary(shell32);
  return result;
}

}  // namespace kv3::platform
