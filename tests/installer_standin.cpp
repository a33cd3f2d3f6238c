// Stands in, in scripts/test-windows-installer, for a Windows command the
// installer runs (netsh, icacls: Wine's only pretend) and for a KV3 Bridge that
// runs. It appends its command line to the file KV3_STANDIN_LOG names, then
// ends with the status KV3_STANDIN_STATUS gives (a command that fails), else 0;
// with --wait it stays running until it is ended.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int main() {
  const wchar_t* command_line = GetCommandLineW();
  wchar_t log_path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"KV3_STANDIN_LOG", log_path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, command_line, -1, nullptr, 0, nullptr, nullptr);
    std::string line(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, command_line, -1, line.data(), size, nullptr, nullptr);
    FILE* log = _wfopen(log_path, L"ab");
    if (log == nullptr) return 3;  // the test would miss the line: say so
    std::fprintf(log, "%s\n", line.c_str());
    std::fclose(log);
  }
  if (std::wstring(command_line).find(L" --wait") != std::wstring::npos) Sleep(INFINITE);
  wchar_t status[16];
  const DWORD status_length = GetEnvironmentVariableW(L"KV3_STANDIN_STATUS", status, 16);
  return status_length > 0 && status_length < 16 ? static_cast<int>(std::wcstol(status, nullptr, 10)) : 0;
}
