// Server-side WebSocket framing (RFC 6455) after the HTTP upgrade.
//
// Written here rather than taken from Beast's websocket::stream because the
// subscriber path needs what that stream does not offer: many event messages
// gathered into one socket write, pongs and the closing frame sequenced by the
// connection's own writer, a close that does not wait for the peer's reply,
// and client data discarded as it arrives instead of being buffered whole.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/mapped_allocator.h"
#include "core/util/utf8.h"
#include "core/ws_frame_header.h"

namespace brinewick::ws {

inline constexpr std::uint64_t kMaxClientMessage = 64ull << 20;  // 64 MiB
inline constexpr std::uint64_t kMaxClientFrame = 16ull << 20;    // 16 MiB

// Appends a complete unmasked server frame.
void append_frame(std::string& out, Opcode op, std::string_view payload);

// Whether a close status code may appear in a Close frame.
bool is_valid_close_code(std::uint16_t code);

// A Close frame's payload: the status code (big-endian), then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

// What the kept text messages of many readers may hold together. Each
// reader's first kFreeBytes are not counted, so short messages never wait
// on the others.
//
// Thread safety: take() and give() may be called from any thread.
class TextBudget {
 public:
  static constexpr std::size_t kFreeBytes = 4096;

  explicit TextBudget(std::size_t limit) : limit_(limit) {}
  TextBudget(const TextBudget&) = delete;
  TextBudget& operator=(const TextBudget&) = delete;

  // False, taking nothing, when `n` more bytes would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What the reader found in the client's byte stream.
struct ClientEvent {
  enum class Kind {
    None,    // needs more bytes
    Ping,    // payload holds the ping's application data
    Close,   // payload holds the reply to send (an echo, or 1002 for a bad code)
    Error,   // protocol violation; error holds its text
    Text,    // a whole text message, when they are kept; text views it
  };
  Kind kind = Kind::None;
  bool oversized = false;    // Text: longer than the limit, text left empty
  bool over_budget = false;  // Text: the shared budget had no room, text left empty
  std::string payload;
  // Text: valid until the next feed() or release_text().
  std::string_view text;
  std::string error;
};

// Incremental parser of masked client frames. Data messages (text, binary)
// and pongs are validated and discarded as their bytes arrive; only control
// frame payloads (at most 125 bytes) are kept, and text messages once asked
// for.
class ClientReader {
 public:
  ClientReader() = default;
  ClientReader(const ClientReader&) = delete;
  ClientReader& operator=(const ClientReader&) = delete;
  ~ClientReader() { release_text(); }

  // From now on, text messages up to `limit` bytes are kept and reported
  // whole; a longer one is reported as oversized, without its bytes. With a
  // budget (which must outlive the reader), the buffer beyond its first
  // TextBudget::kFreeBytes is taken from it, and a message it has no room
  // for is reported as over budget.
  void keep_text_messages(std::size_t limit, TextBudget* budget = nullptr) {
    text_limit_ = limit;
    budget_ = budget;
  }

  // Consumes bytes from [data, data+size). Returns how many were consumed and
  // fills `ev` when a ping, a close or an error was found; the caller then
  // acts on it and calls again with the rest.
  std::size_t feed(const std::uint8_t* data, std::size_t size, ClientEvent& ev);

  // Frees the kept text's buffer and gives its share back to the budget.
  void release_text();

  // Frames completed so far, of every kind.
  std::uint64_t frames() const { return frames_; }

 private:
  enum class State { Header, Payload };
  bool start_frame(ClientEvent& ev);
  void fail(ClientEvent& ev, std::string text);
  bool keep_text(const std::uint8_t* block, std::size_t m);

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

  std::uint64_t frames_ = 0;

  // Kept text messages. Large buffers are mapped, so their pages go back to
  // the kernel as soon as the message has been handled.
  std::size_t text_limit_ = 0;  // 0: none are kept
  TextBudget* budget_ = nullptr;
  std::vector<char, util::MappedAllocator<char>> text_;
  std::size_t charged_ = 0;  // of text_'s capacity, taken from the budget
  bool text_oversized_ = false;
  bool text_over_budget_ = false;
};

}  // namespace brinewick::ws
