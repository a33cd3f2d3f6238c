// Starting a program elevated through the Windows shell (the "runas" verb,
// which shows the consent prompt). Only Windows has it; elsewhere the call
// reports that it is unavailable. Tests replace the call with a hook.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace kv3::platform {

struct ShellResult {
  bool available = false;  // false: the shell function could not be called at all
  long long code = 0;      // its result when called: above 32 the program was started
  std::string error;       // why it could not be called
};

// ShellExecuteW(no owner, "runas", file, parameters, no folder, normal window)
// with UTF-8 texts; it returns as soon as the program is started or refused.
ShellResult native_shell_execute_runas(const std::string& file, const std::string& parameters);

// Whether this platform has the elevated shell, and so the firewall tool.
bool elevated_shell_available();

using ShellExecuteHook = std::function<ShellResult(const std::string& file, const std::string& parameters)>;

inline ShellExecuteHook& shell_execute_hook() {
  static ShellExecuteHook hook;
  return hook;
}

// Tests see the call instead of the shell; an empty hook restores the shell.
inline void set_shell_execute_hook(ShellExecuteHook hook) { shell_execute_hook() = std::move(hook); }

inline ShellResult shell_execute_runas(const std::string& file, const std::string& parameters) {
  if (const ShellExecuteHook& hook = shell_execute_hook()) return hook(file, parameters);
  return native_shell_execute_runas(file, parameters);
}

}  // namespace kv3::platform
