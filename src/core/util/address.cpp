/*
 * Gets from a "host:port" text to a listening TCP socket in two stages. The first yields one
 * endpoint for a literal address or those a name lookup finds; the second tries them in order
 * until one can be opened, bound and listened on. Failures come back as a Status, and
 * bind_listener adds the configured text as a detail.
 */
#include "core/util/address.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include <netdb.h>

#include "core/util/os_error.h"

namespace brinewick::util {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<std::vector<tcp::endpoint>> resolve_listen_address(const std::string& text) {
  // The last colon separates the port, so the colons inside "[::1]:8080" stay with the host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return Status::invalid_input("invalid socket address");
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);

  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end pointer catches trailing text such as "80x", and a value above 65535 sets ec. Port 0
  // passes; binding to it lets the system choose a free port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
    return Status::invalid_input("invalid port value");
  }

  // A literal address: IPv4 as is, IPv6 only inside brackets.
  boost::system::error_code parse_ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto addr = asio::ip::make_address_v6(host.substr(1, host.size() - 2), parse_ec);
    if (!parse_ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  } else {
    auto addr = asio::ip::make_address_v4(host, parse_ec);
    if (!parse_ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  }

  addrinfo hints{};
  // Without a socket type the lookup may list the same address once for each type. The family
  // stays unspecified, so IPv4 and IPv6 results both arrive.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    // Only for EAI_SYSTEM does errno hold the reason, and it has to be read before another call
    // can change it.
    std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    return Status::unavailable("failed to lookup address information: " + reason);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // The family check above ensures the address fits the endpoint's storage. The copied sockaddr
    // already carries the port, since port_text was passed to the lookup.
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    ep.resize(p->ai_addrlen);
    out.push_back(ep);
  }
  freeaddrinfo(res);
  if (out.empty()) return Status::unavailable("could not resolve to any address");
  return out;
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const std::string& text) {
  auto endpoints = resolve_listen_address(text);
  if (!endpoints) return std::move(endpoints).error().with_detail("bind", text);
  Status last = Status::unavailable("could not resolve to any address");
  for (const auto& ep : *endpoints) {
    // A fresh acceptor for each endpoint: a failed one closes its socket on leaving the iteration.
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the previous one succeeded, so ec keeps the first failure. Address
    // reuse must be set before bind to have an effect on it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(1024, ec);
    if (!ec) return acceptor;
    std::ostringstream tried;
    tried << ep;
    // Overwrites the error of the endpoint before, so the caller sees the last one tried.
    last = Status::unavailable(os_error_text(ec.value())).with_detail("bind", text).with_detail("address", tried.str());
  }
  return last;
}

}  // namespace brinewick::util
