// Decoding the binary frames a compress=true subscription receives.
#pragma once

#include <zstd.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brinewick::tail {

// A zstd decompression context with the dictionary the server compresses
// with. Create it once per connection and use it for every frame.
class FrameDecoder {
 public:
  // Throws std::runtime_error when the dictionary cannot be loaded.
  explicit FrameDecoder(std::span<const unsigned char> dictionary);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // The event JSON held in one binary frame. Throws std::runtime_error with
  // zstd's error name (or a short description) when the frame is bad.
  std::string decode(std::string_view frame);

 private:
  ZSTD_DCtx* dctx_ = nullptr;
  ZSTD_DDict* ddict_ = nullptr;
};

}  // namespace brinewick::tail
