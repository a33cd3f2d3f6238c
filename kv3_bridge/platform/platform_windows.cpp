#include "kv3_bridge/platform/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kv3_bridge/platform/windows_support.hpp"

#include <mstcpip.h>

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

namespace {

// Virus scanners, indexers and backup tools open files briefly without
// letting others replace them; a replace that meets one waits and tries again.
constexpr int kReplaceAttempts = 20;
constexpr DWORD kReplaceRetryMs = 50;  // up to about a second in all

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return true;
    const DWORD error = GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!held || attempt == kReplaceAttempts) return false;
    Sleep(kReplaceRetryMs);
  }
}

// Links followed in a row before a path counts as a loop, as on Linux
// (MAXSYMLINKS): no real chain is that long.
constexpr int kMaxLinkHops = 40;

// The file `path` finally names through any chain of symbolic links, so a
// replace writes the target and a link stays a link. A dangling link names
// the file to create. Absent for a loop or a link that cannot be read.
// Where the C++ library sees no links, every path is its own target.
std::optional<std::filesystem::path> link_target(std::filesystem::path path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return std::nullopt;
    path = path.parent_path() / next;  // an absolute target replaces the whole path
  }
  return std::nullopt;
}

}  // namespace

bool write_file_atomically(const std::filesystem::path& link_or_file, std::string_view bytes,
                           std::error_code* error) {
  // The last error is read at once: the clean-up calls below may change it.
  const auto fail = [error](DWORD code) {
    if (error) *error = std::error_code(static_cast<int>(code), std::system_category());
    return false;
  };
  const std::optional<std::filesystem::path> target = link_target(link_or_file);
  if (!target) return fail(ERROR_CANT_RESOLVE_FILENAME);
  const std::filesystem::path& path = *target;
  const std::filesystem::path tmp = path.wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  DWORD code = 0;
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() > 0x10000000 ? 0x10000000 : bytes.size());
    ok = WriteFile(h, bytes.data(), chunk, &written, nullptr) != 0;
    if (!ok) code = GetLastError();
    bytes.remove_prefix(written);
  }
  if (ok && FlushFileBuffers(h) == 0) ok = false, code = GetLastError();
  if (CloseHandle(h) == 0 && ok) ok = false, code = GetLastError();
  if (ok && !replace_file(tmp, path)) ok = false, code = GetLastError();
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return fail(code);
  }
  return true;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code* error) {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails with ERROR_ALREADY_EXISTS.
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) return true;
    const DWORD code = GetLastError();
    const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!held || attempt == kReplaceAttempts) {
      // Said as POSIX says it, so a caller can tell a taken name apart everywhere.
      const bool taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
      if (error)
        *error = taken ? std::make_error_code(std::errc::file_exists)
                       : std::error_code(static_cast<int>(code), std::system_category());
      return false;
    }
    Sleep(kReplaceRetryMs);
  }
}

bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

std::optional<std::time_t> time_from_local(std::tm local) {
  // The CRT's mktime knows no time before 1970, so -1 is always its failure.
  const __time64_t t = ::_mktime64(&local);
  if (t == -1) return std::nullopt;
  return static_cast<std::time_t>(t);
}

void set_listen_socket_options(std::intptr_t native_socket) {
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

namespace {

// TCP_KEEPCNT of the Windows SDK's ws2ipdef.h (Windows 10 1703 on), which MinGW's headers lack.
constexpr int kTcpKeepCount = 16;

}  // namespace

bool set_tcp_keepalive(std::intptr_t native_socket, int idle_seconds, int interval_seconds, int probes) {
  const auto s = static_cast<SOCKET>(native_socket);
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(idle_seconds) * 1000;
  values.keepaliveinterval = static_cast<u_long>(interval_seconds) * 1000;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0)
    return false;
  // Older systems refuse the count and probe 10 times: found later, still found.
  const DWORD count = static_cast<DWORD>(probes);
  ::setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
  return true;
}

bool connect_failed(std::intptr_t native_socket) {
  const auto s = static_cast<SOCKET>(native_socket);
  // select, not WSAPoll, which does not report a failed connect on every Windows.
  fd_set written, failed;
  FD_ZERO(&written);
  FD_ZERO(&failed);
  FD_SET(s, &written);
  FD_SET(s, &failed);
  timeval now{};
  if (::select(0, nullptr, &written, &failed, &now) < 1) return false;
  sockaddr_storage peer{};
  int size = sizeof peer;
  return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) != 0;
}

std::vector<std::string> ipv4_interface_addresses() {
  std::vector<std::string> out;
  windows::for_each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
    if (a.OperStatus != IfOperStatusUp || a.IfType == IF_TYPE_SOFTWARE_LOOPBACK) return;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next)
      if (std::optional<std::string> text = windows::ipv4_text(*u)) out.push_back(std::move(*text));
  });
  return out;
}

int last_socket_error() { return WSAGetLastError(); }
void clear_socket_error() { WSASetLastError(0); }

std::string socket_error_text(int code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? windows::narrow(text, static_cast<int>(n)) : std::string();
  if (text != nullptr) LocalFree(text);
  // The system's sentence ends in ".\r\n"; callers add their own punctuation.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? "Windows socket error " + std::to_string(code) : out;
}

int address_in_use_error() { return WSAEADDRINUSE; }
int address_not_available_error() { return WSAEADDRNOTAVAIL; }
bool is_address_not_available(int code) { return code == WSAEADDRNOTAVAIL; }

std::string net_error_text(int code) {
  // The system's ANSI text with its line end cut once, full stop kept.
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<char*>(&text), 0, nullptr);
  if (n > 0 && text[n - 1] == '\n') --n;
  if (n > 0 && text[n - 1] == '\r') --n;
  std::string out = n > 0 ? std::string(text, n) : "asio.system error";
  if (text != nullptr) LocalFree(text);
  return out;
}

int end_request_fd() { return -1; }
void drain_end_requests() {}

void hold_stop_signals() {}
void release_stop_signals() {}

namespace {

// What the console's handler reaches: it runs on a thread of the system's.
struct ConsoleEnd {
  std::mutex lock;
  std::function<void()> request;
  std::chrono::milliseconds hold{0};
  bool installed = false;
};

ConsoleEnd& console_end() {
  static ConsoleEnd end;
  return end;
}

}  // namespace

BOOL WINAPI windows::console_control(DWORD event) {
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return FALSE;
  std::function<void()> request;
  std::chrono::milliseconds hold{0};
  {
    ConsoleEnd& end = console_end();
    std::lock_guard guard(end.lock);
    request = end.request;
    hold = end.hold;
  }
  if (!request) return FALSE;
  request();
  // Returning lets Windows end the process at once: the program's own exit
  // ends it sooner, this thread with it.
  Sleep(static_cast<DWORD>(hold.count()));
  return TRUE;
}

void on_console_end(std::function<void()> request, std::chrono::milliseconds hold) {
  ConsoleEnd& end = console_end();
  std::lock_guard guard(end.lock);
  end.request = std::move(request);
  end.hold = hold;
  if (!end.installed) end.installed = SetConsoleCtrlHandler(windows::console_control, TRUE) != 0;
}

bool owns_console_window() {
  // Output to a file or a pipe is read elsewhere: no window to speak of.
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return false;
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void set_console_title(std::string_view title) {
  if (const std::optional<std::wstring> wide = windows::widen(title)) SetConsoleTitleW(wide->c_str());
}

std::string_view native_line_end() { return "\r\n"; }

bool write_standard_output(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  std::string converted;
  converted.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  std::string_view rest = converted;
  while (!rest.empty()) {
    constexpr std::size_t kMaxChunk = 32u << 10;  // older consoles refuse single writes of much more
    DWORD written = 0;
    if (!WriteFile(out, rest.data(), static_cast<DWORD>(std::min(rest.size(), kMaxChunk)), &written, nullptr) ||
        written == 0)
      return false;
    rest.remove_prefix(written);
  }
  return true;
}

}  // namespace kv3::platform
