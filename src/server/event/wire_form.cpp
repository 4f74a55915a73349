#include "server/event/wire_form.h"

#include <atomic>
#include <memory>

#include <zstd.h>

#include "core/dictionary.h"
#include "core/ws_frame_header.h"

namespace brinewick {

namespace {

constexpr int kLevel = 3;

// The dictionary digested once for the whole process.
const ZSTD_CDict* shared_cdict() {
  static const std::unique_ptr<ZSTD_CDict, decltype(&ZSTD_freeCDict)> cdict = [] {
    auto d = dict::builtin();
    return std::unique_ptr<ZSTD_CDict, decltype(&ZSTD_freeCDict)>(
        d ? ZSTD_createCDict(d->data(), d->size(), kLevel) : nullptr, &ZSTD_freeCDict);
  }();
  return cdict.get();
}

// One compression context per thread: contexts are not safe to share, and
// re-creating one per frame would cost far more than the frame itself. Every
// frame starts from a reset, so frames stay independent.
ZSTD_CCtx* thread_cctx() {
  thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  return cctx.get();
}

std::atomic<int> compressed_reader_count{0};

// Room left in front of a payload for the largest frame header.
constexpr std::size_t kHeaderRoom = 10;

// Puts the frame header right in front of the payload that follows
// kHeaderRoom bytes of room in f.bytes.
void frame_payload(WireForm& f, ws::Opcode op) {
  const ws::FrameHeader h = ws::make_header(op, f.bytes.size() - kHeaderRoom);
  f.start = static_cast<std::uint32_t>(kHeaderRoom - h.size);
  f.payload = static_cast<std::uint32_t>(kHeaderRoom);
  f.bytes.replace(f.start, h.size, h.view());
}

}  // namespace

void add_compressed_readers(int delta) { compressed_reader_count.fetch_add(delta, std::memory_order_relaxed); }

bool compressed_readers() { return compressed_reader_count.load(std::memory_order_relaxed) > 0; }

Result<std::string> compress_payload(std::string_view json) {
  if (!dict::available()) return Status::unavailable("zstd dictionary not vendored \u2014 compress=true unavailable");
  const ZSTD_CDict* cdict = shared_cdict();
  ZSTD_CCtx* cctx = thread_cctx();
  if (!cdict || !cctx) return Status::exhausted("Allocation error : not enough memory");

  auto check = [](size_t rc) { return ZSTD_isError(rc) ? std::string(ZSTD_getErrorName(rc)) : std::string(); };
  std::string err;
  if (!(err = check(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters))).empty() ||
      !(err = check(ZSTD_CCtx_refCDict(cctx, cdict))).empty() ||
      !(err = check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0))).empty() ||
      !(err = check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0))).empty() ||
      !(err = check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 1))).empty()) {
    return Status::internal(std::move(err));
  }

  std::string out;
  out.resize(ZSTD_compressBound(json.size()) + 16);
  ZSTD_inBuffer in{json.data(), json.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    const size_t left = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return Status::internal(ZSTD_getErrorName(left));
    if (left == 0) break;
    // The bound above makes this unreachable; grow all the same.
    out.resize(out.size() * 2);
    ob.dst = out.data();
    ob.size = out.size();
  }
  out.resize(ob.pos);
  return out;
}

WireForm text_form(const Event& event) {
  WireForm f;
  f.bytes.assign(kHeaderRoom, '\0');
  encode_event(event, f.bytes);
  frame_payload(f, ws::Opcode::Text);
  return f;
}

WireForm text_form(std::string_view json) {
  WireForm f;
  f.bytes.reserve(kHeaderRoom + json.size());
  f.bytes.assign(kHeaderRoom, '\0');
  f.bytes.append(json);
  frame_payload(f, ws::Opcode::Text);
  return f;
}

Result<WireForm> zstd_form(std::string_view json) {
  auto z = compress_payload(json);
  if (!z) return unexpected(std::move(z).error());
  WireForm f;
  f.bytes.reserve(kHeaderRoom + z->size());
  f.bytes.assign(kHeaderRoom, '\0');
  f.bytes.append(*z);
  frame_payload(f, ws::Opcode::Binary);
  return f;
}

}  // namespace brinewick
