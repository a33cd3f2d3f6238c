/*
 * Starts nothing and answers with a fixed error, whatever file and parameters it is given.
 */
#include "kv3_bridge/platform/shell.hpp"

namespace kv3::platform {

bool elevated_shell_available() { return false; }

ShellResult native_shell_execute_runas(const std::string&, const std::string&) {
  return {false, 0, "ShellExecuteW is not available on this platform"};
}

}  // namespace kv3::platform
