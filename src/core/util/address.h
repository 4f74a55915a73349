// Turning a listener address text into a bound TCP acceptor.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.h"
#include "core/status.h"

namespace brinewick::util {

// Resolves "host:port" (an IPv6 literal in square brackets): a literal address
// is used directly, otherwise the host is looked up. Errors: "invalid socket
// address", "invalid port value", "failed to lookup address information: ...",
// "could not resolve to any address".
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_listen_address(const std::string& text);

// Resolves the text and binds the first address that accepts; when none does,
// returns the last bind error.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& ex, const std::string& text);

}  // namespace brinewick::util
