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

namespace brinewick::link {

inline constexpr std::uint32_t MAX_LINK_FRAME_BYTES = 4194304;

// Why a read stopped with an error. The texts are what the translator client
// logs, so they are part of the format's contract.
struct LinkFrameError {
  enum class Kind { InvalidData, UnexpectedEof, Os };
  Kind kind;
  int os_errno = 0;  // for Kind::Os
  std::string text;  // display text

  static LinkFrameError too_large(std::uint32_t n);
  static LinkFrameError early_eof();
  static LinkFrameError os(int err);
};

// Outcome of one read_link_frame_blocking call.
struct LinkFrameRead {
  enum class Status { Body, End, Error };
  Status status = Status::End;
  std::vector<std::uint8_t> body;  // Status::Body
  LinkFrameError error{};          // Status::Error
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

// Blocking write of one whole frame; returns 0 or an errno value.
int write_link_frame_blocking(int fd, std::string_view body);

}  // namespace brinewick::link
