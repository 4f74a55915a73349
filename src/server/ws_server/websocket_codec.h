// Server-side WebSocket framing (RFC 6455) after the HTTP upgrade.
//
// Written here rather than taken from Beast's websocket::stream because the
// subscriber path needs what that stream does not offer: many event messages
// gathered into one socket write, pongs and the closing frame sequenced by the
// connection's own writer, a close that does not wait for the peer's reply,
// and client data discarded as it arrives instead of being buffered whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/utf8.h"

namespace brinewick::ws {

inline constexpr std::uint64_t kMaxClientMessage = 64ull << 20;  // 64 MiB
inline constexpr std::uint64_t kMaxClientFrame = 16ull << 20;    // 16 MiB

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The header of an unmasked server frame with FIN set: 2, 4 or 10 bytes.
struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::uint8_t size = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
};
FrameHeader make_header(Opcode op, std::uint64_t payload_len);

// Appends a complete unmasked server frame.
void append_frame(std::string& out, Opcode op, std::string_view payload);

// Whether a close status code may appear in a Close frame.
bool is_valid_close_code(std::uint16_t code);

// A Close frame's payload: the status code (big-endian), then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

// What the reader found in the client's byte stream.
struct ClientEvent {
  enum class Kind {
    None,    // needs more bytes
    Ping,    // payload holds the ping's application data
    Close,   // payload holds the reply to send (an echo, or 1002 for a bad code)
    Error,   // protocol violation; error holds its text
    Text,    // a whole text message, when they are kept; payload holds it
  };
  Kind kind = Kind::None;
  bool oversized = false;  // Text: longer than the limit, payload left empty
  std::string payload;
  std::string error;
};

// Incremental parser of masked client frames. Data messages (text, binary)
// and pongs are validated and discarded as their bytes arrive; only control
// frame payloads (at most 125 bytes) are kept, and text messages once asked
// for.
class ClientReader {
 public:
  // From now on, text messages up to `limit` bytes are kept and reported
  // whole; a longer one is reported as oversized, without its bytes.
  void keep_text_messages(std::size_t limit) { text_limit_ = limit; }

  // Consumes bytes from [data, data+size). Returns how many were consumed and
  // fills `ev` when a ping, a close or an error was found; the caller then
  // acts on it and calls again with the rest.
  std::size_t feed(const std::uint8_t* data, std::size_t size, ClientEvent& ev);

 private:
  enum class State { Header, Payload };
  bool start_frame(ClientEvent& ev);
  void fail(ClientEvent& ev, std::string text);

  State state_ = State::Header;
  std::array<std::uint8_t, 14> hdr_{};
  std::size_t hdr_have_ = 0;

  // Current frame.
  Opcode op_ = Opcode::Continuation;
  bool fin_ = false;
  std::uint64_t remaining_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t mask_pos_ = 0;
  std::string control_;  // payload of the current control frame

  // Current (possibly fragmented) data message.
  bool in_message_ = false;
  bool message_is_text_ = false;
  std::uint64_t message_size_ = 0;
  util::Utf8Validator utf8_;
  bool failed_ = false;

  // Kept text messages.
  std::size_t text_limit_ = 0;  // 0: none are kept
  std::string text_;
  bool text_oversized_ = false;
};

}  // namespace brinewick::ws
