// The link frame: how the translator hands events to the server over the Unix
// socket. A 4-byte little-endian body length followed by that many bytes of
// JSON text, with nothing between frames. ("Link frame" keeps it apart from
// the relay's messages and from WebSocket frames.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace brinewick::link {

inline constexpr std::uint32_t MAX_LINK_FRAME_BYTES = 4194304;

// Why a read stopped with an error. The messages are what the translator
// client logs, so they are part of the format's contract:
//   frame_too_large  invalid_input: a length above MAX_LINK_FRAME_BYTES
//   early_eof        unavailable, "early eof": the stream ended inside a frame
//   os_failure       unavailable, the system's text, with the errno as the
//                    detail "errno" (0 for a failure from outside the OS)
Status frame_too_large(std::uint32_t n);
Status early_eof();
Status os_failure(int err);
Status os_failure(int err, std::string text);

// Outcome of one read_link_frame_blocking call.
struct LinkFrameRead {
  enum class Outcome { Body, End, Error };
  Outcome outcome = Outcome::End;
  std::vector<std::uint8_t> body;  // Outcome::Body
  Status error;                    // Outcome::Error
};

// Decodes the length prefix.
inline std::uint32_t decode_prefix(const std::array<std::uint8_t, 4>& p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline std::array<std::uint8_t, 4> encode_prefix(std::uint32_t n) {
  return {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
}

// Appends one whole frame (prefix and body) to out. The body must not be
// larger than MAX_LINK_FRAME_BYTES; callers check.
void append_link_frame(std::string& out, std::string_view body);

// Blocking read of one frame from a file descriptor (for tools and tests that
// do not run an event loop), with the outcomes of the buffered reader
// (core/link_frame_buffer.h). It reads only what the frame needs, so the
// descriptor is left at the next frame (or, after a length above the limit,
// just behind that prefix).
LinkFrameRead read_link_frame_blocking(int fd);

// Blocking write of one whole frame; a failure is os_failure's.
Status write_link_frame_blocking(int fd, std::string_view body);

}  // namespace brinewick::link
