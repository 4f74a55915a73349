// The messages an event goes out in: a WebSocket text message carrying its
// JSON text, or a binary one carrying that text as one independent zstd
// frame made with the built-in dictionary. Live delivery and replay make
// their messages here, so a subscriber gets the same bytes either way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "server/event/event.h"

namespace brinewick {

// One whole message as it goes on the socket: bytes[start..]. Its payload
// begins at bytes[payload]. The bytes before `start` are room the header was
// placed into once the payload's length was known, so the payload is written
// once, where it stays.
struct WireForm {
  std::string bytes;
  std::uint32_t start = 0;
  std::uint32_t payload = 0;

  std::string_view message() const { return std::string_view(bytes).substr(start); }
  std::string_view payload_bytes() const { return std::string_view(bytes).substr(payload); }
  std::uint32_t payload_size() const { return static_cast<std::uint32_t>(bytes.size() - payload); }
};

// The text message of an event, its JSON encoded in place.
WireForm text_form(const Event& event);
// The text message of a JSON text made before (a stored event's).
WireForm text_form(std::string_view json);
// The compressed message of a JSON text. Fails, with the display text of
// the failure, when the build has no dictionary.
Result<WireForm> zstd_form(std::string_view json);

// While any connection takes compressed messages, events are made with
// their compressed message too, once, where they are decoded; a loop makes
// it for its own connections only for an event made before that. The
// server counts those connections as they come and go.
void add_compressed_readers(int delta);
bool compressed_readers();

// One JSON text as an independent zstd frame with the built-in dictionary:
// level 3, dictionary ID in the header, no content size, no checksum.
Result<std::string> compress_payload(std::string_view json);

}  // namespace brinewick
