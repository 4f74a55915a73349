// The relay's address: ws://host[:port][/base] or wss://... (http and https
// are read as ws and wss).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brinewick::translator {

struct RelayUrl {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "443" or "80" unless given
  std::string base;  // path before /xrpc, without a trailing slash

  // The value of the Host header.
  std::string host_header() const;
  // The request target, with ?cursor=N when there is a cursor.
  std::string target(std::optional<std::int64_t> cursor) const;
  // For log lines: scheme, host and port.
  std::string display() const;
};

// Throws std::runtime_error for a URL it cannot use.
RelayUrl parse_relay_url(const std::string& text);

}  // namespace brinewick::translator
