/*
 * Turns the text of a Redis URL into a Url and a Url back into text fit for showing. Parsing peels
 * the text from the left: the scheme picks the TCP or the Unix socket form, then the user
 * information is cut off and percent-decoded, and the remainder is split into host, port and
 * database or into socket path and query. The first problem found ends the parse with an
 * invalid_input Status, so a caller gets a complete Url or none. Fields the text leaves out keep
 * the defaults of Url.
 */
#include "core/redis/url.h"

#include <charconv>

namespace brinewick::redis {

namespace {

// Percent-decoding for the user and password parts, which may hold any byte.
Result<std::string> decode(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    unsigned v = 0;
    // Both hex digits must lie inside s before from_chars is given a range that covers them: for
    // "a%4" i is 1 and 1 + 2 reaches the size 3, so it is refused.
    if (i + 2 >= s.size()) return Status::invalid_input("bad percent escape in the " + std::string(what));
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "%4g" parses as 4;
    // only the end pointer shows that a digit was missing.
    if (ec != std::errc() || p != s.data() + i + 3)
      return Status::invalid_input("bad percent escape in the " + std::string(what));
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// Accepts s only when the whole of it is a number that fits T. For a 16-bit port "70000" is out of
// range and "63x" leaves a rest; both return false.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string Url::display() const {
  std::string auth;
  // A password without a user still gives ":***@", which shows that one is set. The user appears
  // in its decoded form.
  if (!user.empty() || !password.empty()) auth = user + (password.empty() ? "" : ":***") + "@";
  if (!socket.empty()) {
    std::string s = "unix://" + auth + socket;
    if (db != 0) s += "?db=" + std::to_string(db);
    return s;
  }
  // A colon in the host means an IPv6 address, whose brackets parse_url removed; they are put back
  // so that the port stays distinguishable.
  const bool v6 = host.find(':') != std::string::npos;
  std::string s = "redis://" + auth + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (db != 0) s += "/" + std::to_string(db);
  return s;
}

Result<Url> parse_url(std::string_view text) {
  Url url;
  std::string_view rest;
  bool unix_socket = false;
  if (text.starts_with("redis://")) {
    rest = text.substr(8);
  } else if (text.starts_with("unix://")) {
    rest = text.substr(7);
    unix_socket = true;
  } else {
    return Status::invalid_input("a Redis URL starts with redis:// or unix://");
  }

  // user:password@ (the last '@' before the path ends it, so a password may
  // hold '@' when it is percent-encoded or not)
  const std::size_t path_start = unix_socket ? rest.find('/') : rest.find_first_of("/?");
  // Looking for '@' only in this part keeps one in a socket path or after the host's '/' from
  // being taken for the end of the user information. For "u:p@h/1" it is "u:p@h". A '/' inside a
  // password therefore has to be written as %2F.
  const std::string_view authority_and_more = rest.substr(0, path_start);
  if (const auto at = authority_and_more.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon separates, so "a:b:c" is user "a" and password "b:c". Splitting comes before
    // decoding, which lets a user name hold a colon written as %3A.
    const auto colon = userinfo.find(':');
    auto user = decode(userinfo.substr(0, colon), "user");
    if (!user) return unexpected(std::move(user).error());
    url.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = decode(userinfo.substr(colon + 1), "password");
      if (!password) return unexpected(std::move(password).error());
      url.password = std::move(*password);
    }
  }

  if (unix_socket) {
    std::string_view path = rest;
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
      path = rest.substr(0, q);
      query = rest.substr(q + 1);
    }
    if (path.empty() || path.front() != '/')
      return Status::invalid_input("a unix:// URL names an absolute socket path");
    url.socket = std::string(path);
    // A bare trailing '?' leaves the query empty and passes, while "?db=" fails because
    // parse_number refuses empty text.
    if (!query.empty()) {
      if (!query.starts_with("db=") || !parse_number(query.substr(3), url.db))
        return Status::invalid_input("the only query of a unix:// URL is db=<number>");
    }
    return url;
  }

  std::string_view hostport = rest;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (hostport.find('?') != std::string_view::npos || path.find('?') != std::string_view::npos)
    return Status::invalid_input("a redis:// URL takes no query");
  std::string_view port;
  if (hostport.starts_with("[")) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return Status::invalid_input("unclosed [ in the host");
    // The text between the brackets is kept without them: "[::1]:6380" gives host "::1", and
    // ":6380" is left for the port.
    url.host = std::string(hostport.substr(1, close - 1));
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Status::invalid_input("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return Status::invalid_input("empty port");
    }
  } else {
    // Without a colon, substr takes the whole text as the host and port stays empty, so url.port
    // keeps 6379. "db:" is an error rather than a request for the default.
    const auto colon = hostport.rfind(':');
    url.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      if (port.empty()) return Status::invalid_input("empty port");
    }
  }
  if (url.host.empty()) return Status::invalid_input("the URL names no host");
  if (!port.empty() && (!parse_number(port, url.port) || url.port == 0))
    return Status::invalid_input("bad port '" + std::string(port) + "'");
  // A lone trailing '/' leaves path empty and means database 0. Anything beyond the digits, such
  // as "1/2", is refused.
  if (!path.empty() && !parse_number(path, url.db))
    return Status::invalid_input("bad database number '" + std::string(path) + "'");
  return url;
}

}  // namespace brinewick::redis
