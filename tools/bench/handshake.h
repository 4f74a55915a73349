// The client side of the WebSocket opening handshake (RFC 6455, section 4):
// the request, and the check of the server's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brinewick::bench {

// SHA-1 of data, as 20 raw bytes.
std::string sha1(std::string_view data);

// Standard base64 with padding.
std::string base64(std::string_view data);

// The Sec-WebSocket-Accept value a server must answer to this key.
std::string accept_value(std::string_view key);

// A fresh Sec-WebSocket-Key: 16 random bytes, base64 (24 characters).
std::string make_key(std::uint64_t& rng_state);

// The upgrade request for target (path and query) on host:port.
std::string upgrade_request(std::string_view host, std::uint16_t port, std::string_view target, std::string_view key);

// What the server answered, once the header block is complete.
struct HandshakeAnswer {
  enum class Status { Incomplete, Accepted, Refused, Invalid };
  Status status = Status::Incomplete;
  int http_status = 0;
  std::size_t header_bytes = 0;  // bytes of the status line and headers, blank line included
  std::string why;               // Refused / Invalid: a short explanation
};

// Looks at the bytes received so far. Accepted only for a 101 answer with
// Upgrade: websocket, Connection: upgrade and the right Sec-WebSocket-Accept.
// A refusal's body (when its Content-Length has arrived) goes into why.
HandshakeAnswer check_answer(std::string_view received, std::string_view key);

}  // namespace brinewick::bench
