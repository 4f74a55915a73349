/*
 * Builds server frames and parses the masked frames a client sends, from input that may be cut at
 * any byte. feed() gathers a header, start_frame() checks it and sets up the frame, then payload
 * bytes are unmasked and checked, and keep_text() stores text while the limit and the shared
 * budget allow. feed() returns early at a ping, a Close or a kept text message, so the caller has
 * to call again with the bytes left over. After an error or a Close, failed_ stays set and later
 * input is swallowed.
 */
#include "server/ws_server/stream/websocket_codec.h"

#include <algorithm>
#include <cstring>

namespace brinewick::ws {

void append_frame(std::string& out, Opcode op, std::string_view payload) {
  auto h = make_header(op, payload.size());
  out.append(h.view());
  out.append(payload);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  // High byte first: 1002 is 0x03EA, so the payload starts with 0x03 0xEA.
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  p += reason;
  return p;
}

bool is_valid_close_code(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

bool TextBudget::take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit_ - n from wrapping, and no sum is formed that could overflow.
    // With a limit of 100 and 60 held, 40 is granted and 41 refused. A failed exchange reloads
    // held, so the test runs again on the fresh value.
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void ClientReader::release_text() {
  if (budget_ != nullptr && charged_ > 0) budget_->give(charged_);
  charged_ = 0;
  // clear() would keep the capacity; swapping with an empty vector frees it, which matches the
  // charge just given back.
  decltype(text_)().swap(text_);
}

// Appends a block of the current text message, growing the buffer within the
// limit and the budget. False once the message cannot be kept.
bool ClientReader::keep_text(const std::uint8_t* block, std::size_t m) {
  const std::size_t need = text_.size() + m;
  if (need > text_limit_) {
    text_oversized_ = true;
    return false;
  }
  if (need > text_.capacity()) {
    // Grown by half and to whole pages, so that what is charged stays close
    // to what the message needs.
    const std::size_t grown = (std::max(need, text_.capacity() + text_.capacity() / 2) + 4095) & ~std::size_t{4095};
    // cap still covers need, which has passed the limit test. With a capacity of 4096, a need of
    // 5000 and a large limit, growth gives 6144, rounded up to 8192, and all 8192 are charged; a
    // cap of 4096 costs nothing.
    const std::size_t cap = std::min(text_limit_, grown);
    const std::size_t charge = cap > TextBudget::kFreeBytes ? cap : 0;
    // Only the increase is taken, and before the buffer grows, so a refusal leaves text_ and
    // charged_ as they were.
    if (budget_ != nullptr && charge > charged_) {
      if (!budget_->take(charge - charged_)) {
        text_over_budget_ = true;
        return false;
      }
      charged_ = charge;
    }
    text_.reserve(cap);
  }
  text_.insert(text_.end(), reinterpret_cast<const char*>(block), reinterpret_cast<const char*>(block) + m);
  return true;
}

void ClientReader::fail(ClientEvent& ev, std::string text) {
  failed_ = true;
  ev.kind = ClientEvent::Kind::Error;
  ev.error = std::move(text);
}

// Validates a complete header in hdr_ and sets up the frame's state.
bool ClientReader::start_frame(ClientEvent& ev) {
  const std::uint8_t b0 = hdr_[0], b1 = hdr_[1];
  if (b0 & 0x70) return fail(ev, "reserved bits are non-zero"), false;
  if (!(b1 & 0x80)) return fail(ev, "received an unmasked frame from client"), false;
  fin_ = b0 & 0x80;
  const std::uint8_t op = b0 & 0x0f;
  std::uint64_t len = b1 & 0x7f;
  std::size_t pos = 2;
  if (len == 126) {
    len = std::uint64_t(hdr_[2]) << 8 | hdr_[3];
    pos = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | hdr_[2 + i];
    pos = 10;
    if (len >> 63) return fail(ev, "frame length has the high bit set"), false;
  }
  std::memcpy(mask_.data(), &hdr_[pos], 4);
  mask_pos_ = 0;
  remaining_ = len;

  switch (op) {
    case 0x8:
    case 0x9:
    case 0xA:
      // Control frames return before the message fields are touched, so a ping between two
      // fragments leaves the message intact.
      if (!fin_) return fail(ev, "fragmented control frame"), false;
      if (len > 125) return fail(ev, "control frame too big"), false;
      op_ = static_cast<Opcode>(op);
      control_.clear();
      return true;
    case 0x0:
      if (!in_message_) return fail(ev, "continuation frame without a message"), false;
      break;
    case 0x1:
    case 0x2:
      if (in_message_) return fail(ev, "new message before the previous one ended"), false;
      in_message_ = true;
      message_is_text_ = op == 0x1;
      message_size_ = 0;
      utf8_.reset();
      text_.clear();
      text_oversized_ = false;
      text_over_budget_ = false;
      break;
    default:
      return fail(ev, "unknown opcode"), false;
  }
  op_ = static_cast<Opcode>(op);
  // Bounding len first means the sum below cannot wrap. The total runs across fragments: four
  // frames of 16 MiB just fit, and one more byte fails.
  if (len > kMaxClientFrame) return fail(ev, "frame too big"), false;
  message_size_ += len;
  if (message_size_ > kMaxClientMessage) return fail(ev, "message too big"), false;
  return true;
}

std::size_t ClientReader::feed(const std::uint8_t* data, std::size_t size, ClientEvent& ev) {
  ev.kind = ClientEvent::Kind::None;
  ev.oversized = false;
  ev.over_budget = false;
  ev.text = {};
  if (failed_) return size;
  std::size_t used = 0;
  while (used < size) {
    if (state_ == State::Header) {
      // Header length depends on its second byte; gather it a byte at a time
      // until complete (headers are at most 14 bytes).
      hdr_[hdr_have_++] = data[used++];
      if (hdr_have_ < 2) continue;
      // An unmasked frame is refused as soon as its second byte is in.
      std::size_t need = (hdr_[1] & 0x80) ? 2 + 4 : 2;
      const std::uint8_t l7 = hdr_[1] & 0x7f;
      if (l7 == 126) need += 2;
      if (l7 == 127) need += 8;
      if (hdr_have_ < need) continue;
      hdr_have_ = 0;
      if (!start_frame(ev)) return size;
      state_ = State::Payload;
    }
    // Payload bytes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - used));
    // A continuation has opcode 0, so message_is_text_, set by the message's first frame, decides
    // how its bytes are treated.
    const bool control = static_cast<std::uint8_t>(op_) >= 8;
    if (n > 0) {
      if (control) {
        for (std::size_t i = 0; i < n; ++i) control_.push_back(static_cast<char>(data[used + i] ^ mask_[(mask_pos_ + i) & 3]));
      } else if (message_is_text_) {
        // Unmask in small blocks only to validate the text; the bytes are
        // then dropped.
        std::uint8_t block[512];
        for (std::size_t off = 0; off < n; off += sizeof block) {
          const std::size_t m = std::min(sizeof block, n - off);
          for (std::size_t i = 0; i < m; ++i) block[i] = data[used + off + i] ^ mask_[(mask_pos_ + off + i) & 3];
          // The validator keeps its state between calls, so a character may be split across
          // blocks, reads or fragments.
          if (!utf8_.write(block, m)) return fail(ev, "invalid UTF-8 in text message"), size;
          if (text_limit_ == 0 || text_oversized_ || text_over_budget_) continue;
          // The flag keep_text() set makes later blocks skip storage, while their UTF-8 is still
          // checked until the message ends.
          if (!keep_text(block, m)) release_text();
        }
      }
      // Carries the mask's phase into the next read: after 5 bytes, the next one uses mask byte 1.
      mask_pos_ += n;
      remaining_ -= n;
      used += n;
    }
    if (remaining_ > 0) break;
    // Frame complete.
    state_ = State::Header;
    ++frames_;
    switch (op_) {
      case Opcode::Ping:
        ev.kind = ClientEvent::Kind::Ping;
        ev.payload = std::move(control_);
        return used;
      case Opcode::Pong:
        break;
      case Opcode::Close: {
        ev.kind = ClientEvent::Kind::Close;
        ev.payload.clear();
        if (control_.size() == 1) {
          failed_ = true;
        } else if (control_.size() >= 2) {
          const auto code = static_cast<std::uint16_t>(std::uint8_t(control_[0]) << 8 | std::uint8_t(control_[1]));
          const bool ok = is_valid_close_code(code) && util::valid_utf8(std::string_view(control_).substr(2));
          if (ok) {
            ev.payload = control_;
          } else {
            failed_ = true;
          }
        }
        // failed_ was false when feed() began, so here it can only mean that this Close was
        // malformed. An empty Close is valid and leaves the payload empty.
        if (failed_) {
          // 1002 "Protocol violation" answers a malformed close.
          ev.payload = close_payload(1002, "Protocol violation");
        }
        failed_ = true;  // nothing after a Close is read
        return used;
      }
      default:
        if (fin_) {
          in_message_ = false;
          // Catches a character cut off by the end of the message, which write() alone cannot tell
          // from one still to be continued.
          if (message_is_text_ && !utf8_.finish()) return fail(ev, "invalid UTF-8 in text message"), size;
          if (message_is_text_ && text_limit_ > 0) {
            ev.kind = ClientEvent::Kind::Text;
            ev.oversized = text_oversized_;
            ev.over_budget = text_over_budget_;
            ev.text = std::string_view(text_.data(), text_.size());
            return used;
          }
        }
        break;
    }
  }
  return used;
}

}  // namespace brinewick::ws
