#include "decompress.h"

#include <stdexcept>

namespace brinewick::tail {

FrameDecoder::FrameDecoder(std::span<const unsigned char> dictionary) {
  dctx_ = ZSTD_createDCtx();
  // Digest the dictionary once; every frame then references it.
  ddict_ = ZSTD_createDDict(dictionary.data(), dictionary.size());
  if (dctx_ == nullptr || ddict_ == nullptr) {
    ZSTD_freeDDict(ddict_);
    ZSTD_freeDCtx(dctx_);
    throw std::runtime_error("cannot load the zstd dictionary");
  }
  const std::size_t rc = ZSTD_DCtx_refDDict(dctx_, ddict_);
  if (ZSTD_isError(rc)) {
    ZSTD_freeDDict(ddict_);
    ZSTD_freeDCtx(dctx_);
    throw std::runtime_error(ZSTD_getErrorName(rc));
  }
}

FrameDecoder::~FrameDecoder() {
  ZSTD_freeDCtx(dctx_);
  ZSTD_freeDDict(ddict_);
}

// Each binary message is one complete, independent zstd frame, compressed
// with the server's built-in dictionary. The server compresses in streaming
// mode, so the frame header does not record the decompressed size: we
// decompress in streaming mode too, growing the output as needed.
std::string FrameDecoder::decode(std::string_view frame) {
  // Start a new frame; the dictionary reference stays in place.
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);

  std::string out;
  out.resize(frame.size() * 4 + 256);  // JSON compresses well; a first guess
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  for (;;) {
    const std::size_t rc = ZSTD_decompressStream(dctx_, &dst, &in);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
    if (rc == 0) break;  // the frame is complete
    if (dst.pos == dst.size) {
      // Output full: make room and go on.
      out.resize(out.size() * 2);
      dst.dst = out.data();
      dst.size = out.size();
    } else if (in.pos == in.size) {
      throw std::runtime_error("truncated zstd frame");
    }
  }
  if (in.pos != in.size) throw std::runtime_error("data after the end of the zstd frame");
  out.resize(dst.pos);
  return out;
}

}  // namespace brinewick::tail
