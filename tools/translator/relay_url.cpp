/*
 * Splits the relay's address into the parts a connection needs and puts them together again for
 * the handshake and the log. parse_relay_url cuts from the left: scheme, then authority, then
 * path, and throws at the first part it cannot use. The member functions trust those parts: host
 * has no brackets, port is filled in and base has no trailing slash, so they can simply join
 * strings.
 */
#include "relay_url.h"

#include <fmt/format.h>

#include <stdexcept>

namespace brinewick::translator {

RelayUrl parse_relay_url(const std::string& text) {
  RelayUrl u;
  std::string_view s = text;
  const auto scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) throw std::runtime_error(fmt::format("relay URL {} has no scheme (ws:// or wss://)", text));
  const std::string_view scheme = s.substr(0, scheme_end);
  if (scheme == "wss" || scheme == "https") {
    u.tls = true;
  } else if (scheme == "ws" || scheme == "http") {
    u.tls = false;
  } else {
    throw std::runtime_error(fmt::format("relay URL {}: scheme must be ws or wss", text));
  }
  s.remove_prefix(scheme_end + 3);
  const auto path_at = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view{} : s.substr(path_at);
  if (path.find_first_of("?#") != std::string_view::npos)
    throw std::runtime_error(fmt::format("relay URL {}: give no query or fragment", text));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  u.base = path;
  if (authority.find('@') != std::string_view::npos) throw std::runtime_error(fmt::format("relay URL {}: user info is not supported", text));

  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket: "[::1]:8080" gives host "::1" and port "8080".
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::runtime_error(fmt::format("relay URL {}: unclosed [", text));
    u.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw std::runtime_error(fmt::format("relay URL {}: bad address", text));
      port = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw std::runtime_error(fmt::format("relay URL {} has no host", text));
  if (port.empty()) {
    u.port = u.tls ? "443" : "80";
  } else {
    unsigned n = 0;
    for (char c : port) {
      // Testing after each digit keeps n small: at most 65535 * 10 + 9 before the throw, so a long
      // run of digits cannot wrap round.
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned>(c - '0')) > 65535)
        throw std::runtime_error(fmt::format("relay URL {}: bad port", text));
    }
    if (n == 0) throw std::runtime_error(fmt::format("relay URL {}: bad port", text));
    u.port = port;
  }
  return u;
}

std::string RelayUrl::host_header() const {
  // Brackets were taken off in parsing, so a colon in host marks an IPv6 literal that needs them
  // back.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string h = v6 ? "[" + host + "]" : host;
  const bool default_port = (tls && port == "443") || (!tls && port == "80");
  return default_port ? h : h + ":" + port;
}

std::string RelayUrl::target(std::optional<std::int64_t> cursor) const {
  std::string t = base + "/xrpc/com.atproto.sync.subscribeRepos";
  if (cursor) t += fmt::format("?cursor={}", *cursor);
  return t;
}

std::string RelayUrl::display() const { return fmt::format("{}://{}{}", tls ? "wss" : "ws", host_header(), base); }

}  // namespace brinewick::translator
