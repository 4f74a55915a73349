// Turns an accepted event into the payload of the WebSocket message a
// subscriber receives: the JSON text (a text message) or one independent zstd
// frame of that text made with the built-in dictionary (a binary message).
#pragma once

#include <string>
#include <string_view>

#include "event/published_event.h"
#include "core/result.h"

namespace brinewick::ws {

// Views into the event, valid while it is held.
struct EncodedFrame {
  std::string_view message;  // the whole WebSocket message: frame header, then payload
  std::string_view payload;
  bool binary = false;
  std::string_view compressed_label;  // "true" or "false"
};

// Each form is made once per event, whichever subscriber asks first, and then
// shared: the frame header is built with the payload, so every subscriber
// sends the same bytes. The error text is the display text of the failure.
Result<EncodedFrame, std::string> encode_frame(const PublishedEvent& event, bool compress);

// Compresses one JSON text as an independent zstd frame with the built-in
// dictionary: level 3, dictionary ID in the header, no content size, no
// checksum. Fails when the build has no dictionary.
Result<std::string, std::string> compress_payload(std::string_view json);

}  // namespace brinewick::ws
