/*
 * Appends one masked frame in wire order: flags and opcode, length, mask key, then the payload
 * XORed with the key.
 */
#include "ws_frame.h"

#include <cstring>

namespace brinewick::bench {

void append_client_frame(std::string& out, std::uint8_t opcode, bool fin, std::string_view payload,
                         std::uint32_t mask_key) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  // The length takes the shortest form that fits, big-endian: 300 bytes become 126, then 0x01
  // 0x2c.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (k * 8)) & 0xff));
  }
  // The mask uses the same four bytes that go out, so host byte order doesn't matter.
  char key[4];
  std::memcpy(key, &mask_key, 4);
  out.append(key, 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  for (std::size_t k = 0; k < n; ++k) out[at + k] = static_cast<char>(payload[k] ^ key[k & 3]);
}

}  // namespace brinewick::bench
