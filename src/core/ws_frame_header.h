// The header of a WebSocket frame (RFC 6455) as the server sends it: FIN set,
// unmasked, the payload's length in its shortest form. Here rather than with
// the rest of the server's framing because an event's messages are made where
// it is decoded, before any connection sees it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brinewick::ws {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// 2, 4 or 10 bytes.
struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::uint8_t size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};

inline FrameHeader make_header(Opcode op, std::uint64_t n) {
  FrameHeader h;
  h.bytes[0] = static_cast<std::uint8_t>(0x80u | static_cast<std::uint8_t>(op));
  if (n < 126) {
    h.bytes[1] = static_cast<std::uint8_t>(n);
    h.size = 2;
  } else if (n <= 0xffff) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(n >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(n);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

}  // namespace brinewick::ws
