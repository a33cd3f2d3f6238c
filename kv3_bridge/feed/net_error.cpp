#include "kv3_bridge/feed/net_error.hpp"

#include "kv3_bridge/platform/platform.hpp"

namespace kv3 {

std::string net_error_text(const boost::system::error_code& ec) {
  // Asio's own categories (end of file, lookups on POSIX) read the same in Boost.
  if (ec.category() == boost::system::system_category()) return platform::net_error_text(ec.value());
  return ec.message();
}

}  // namespace kv3
