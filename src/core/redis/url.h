// Where a Redis server is: redis://[[user]:password@]host[:port][/db] or
// unix:///path/to/redis.sock[?db=N]. The password, when there is one, is kept
// out of every text meant for a log (display()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brinewick::redis {

struct Url {
  std::string host;       // empty for a Unix socket
  std::uint16_t port = 6379;
  std::string socket;     // the socket's path, for unix://
  std::string user;       // empty: the default user
  std::string password;   // empty: no AUTH
  std::uint32_t db = 0;

  // The URL with any password replaced by "***".
  std::string display() const;
};

// Parses the URL; the error names what is wrong with it.
Result<Url> parse_url(std::string_view text);

}  // namespace brinewick::redis
