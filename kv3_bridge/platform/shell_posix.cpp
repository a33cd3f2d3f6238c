/*
 * Reports that no elevated shell exists here and answers each request with an error text, starting
 * nothing.
 */
#include "kv3_bridge/platform/shell.hpp"

namespace kv3::platform {

bool elevated_shell_available() { return false; }

ShellResult native_shell_execute_runas(const std::string&, const std::string&, std::chrono::milliseconds) {
  ShellResult result;
  result.error_text = "ShellExecuteExW is not available on this platform";
  return result;
}

}  // namespace kv3::platform
