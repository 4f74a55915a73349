// WebSocket frames as a client writes and reads them (RFC 6455, section 5),
// shared by brinewick-bench and brinewick-attack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brinewick::bench {

inline constexpr std::uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                              kOpPong = 0xA;

// Appends one client frame to out, its payload masked with mask_key
// (section 5.3: every frame a client sends is masked).
void append_client_frame(std::string& out, std::uint8_t opcode, bool fin, std::string_view payload,
                         std::uint32_t mask_key);

struct FrameHeader {
  bool fin = false;
  bool masked = false;
  std::uint8_t rsv = 0;          // the three reserved bits, in place (0x70 of the first byte)
  std::uint8_t opcode = 0;
  std::size_t header_bytes = 0;  // mask key included
  std::uint64_t payload_bytes = 0;
};

// The header at the start of p, once all of it is there.
inline std::optional<FrameHeader> read_frame_header(const char* p, std::size_t n) {
  if (n < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(p[0]);
  const auto b1 = static_cast<unsigned char>(p[1]);
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>(b0 & 0x70);
  h.opcode = static_cast<std::uint8_t>(b0 & 0x0f);
  h.masked = (b1 & 0x80) != 0;
  const std::size_t len7 = b1 & 0x7f;
  const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.header_bytes = 2 + len_bytes + (h.masked ? 4 : 0);
  if (n < h.header_bytes) return std::nullopt;
  h.payload_bytes = len7;
  if (len_bytes > 0) {
    h.payload_bytes = 0;
    for (std::size_t k = 0; k < len_bytes; ++k) h.payload_bytes = (h.payload_bytes << 8) | static_cast<unsigned char>(p[2 + k]);
  }
  return h;
}

}  // namespace brinewick::bench
