// The words for a failed connection, lookup or transfer of the link and the
// simulator. Users have long seen the texts of standalone Asio, which Boost's
// error_code::message() words differently for system errors (no full stop on
// Windows, "Operation canceled" on POSIX); these keep the old texts.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace kv3 {

std::string net_error_text(const boost::system::error_code& ec);

}  // namespace kv3
