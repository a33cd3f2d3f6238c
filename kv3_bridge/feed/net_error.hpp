// The link's and the simulator's words for a failed connection, lookup or
// transfer: the texts of standalone Asio, which they ran on before Boost.Asio.
// Boost words system errors differently (no full stop on Windows, "Operation
// canceled" for a cancel on POSIX), and users know the old texts.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace kv3 {

std::string net_error_text(const boost::system::error_code& ec);

}  // namespace kv3
