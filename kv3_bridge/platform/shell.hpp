// Starting a program elevated through the Windows shell (the "runas" verb,
// which shows the consent prompt) and waiting, bounded, for its exit status.
// Only Windows has it; elsewhere the call reports that it is unavailable.
// Tests replace the call with a hook.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kv3::platform {

// The system's error number for a consent prompt that was declined.
inline constexpr unsigned long SHELL_ERROR_CANCELLED = 1223;  // ERROR_CANCELLED

struct ShellResult {
  bool available = false;  // false: the shell function could not be called at all
  bool started = false;    // the program ran: the consent was given
  unsigned long error = 0;  // not started: the system's error number (SHELL_ERROR_CANCELLED: declined)
  std::optional<unsigned long> exit_code;  // started: its exit status; absent when it did not end in time
  std::string error_text;  // not available, or not started: why, in the system's words
};

// ShellExecuteExW(no owner, "runas", file, parameters, no folder, hidden
// window), then up to `timeout` for the program to end. UTF-8 texts. Blocks
// the calling thread: call it away from a window's thread.
ShellResult native_shell_execute_runas(const std::string& file, const std::string& parameters,
                                       std::chrono::milliseconds timeout);

// Whether this platform has the elevated shell, and so the firewall tool.
bool elevated_shell_available();

using ShellExecuteHook = std::function<ShellResult(const std::string& file, const std::string& parameters)>;

inline ShellExecuteHook& shell_execute_hook() {
  static ShellExecuteHook hook;
  return hook;
}

// Tests see the call instead of the shell; an empty hook restores the shell.
inline void set_shell_execute_hook(ShellExecuteHook hook) { shell_execute_hook() = std::move(hook); }

inline ShellResult shell_execute_runas(const std::string& file, const std::string& parameters,
                                       std::chrono::milliseconds timeout) {
  if (const ShellExecuteHook& hook = shell_execute_hook()) return hook(file, parameters);
  return native_shell_execute_runas(file, parameters, timeout);
}

}  // namespace kv3::platform
