// The reader of link frames (core/link_frame.h).
//
// Asking the socket for each prefix and each body separately costs two system
// calls and two wake-ups per event; at tens of thousands of events per second
// that, not decoding, bounds the server's intake. So the bytes are read into a
// large buffer, as many as the socket has, and every complete frame is cut out
// of it as a view into the buffer instead of an owned copy.
//
// LinkFrameBuffer does the cutting and no I/O; BufferedLinkFrameReader feeds it
// from an asynchronous stream (the server), read_link_frame_blocking
// (core/link_frame.h) from a file descriptor (tools and tests). The outcomes are
// the same whoever feeds it: a body of exactly the announced length; a clean
// end when the stream ends before a whole length prefix (a partial prefix is
// dropped); an error for a length above MAX_LINK_FRAME_BYTES (reported as soon
// as the prefix is in, before anything more is read), for an end inside a body
// ("early eof"), or the stream's own error.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/link_frame.h"

namespace brinewick::link {

struct LinkFrameView {
  LinkFrameRead::Outcome outcome = LinkFrameRead::Outcome::End;
  std::string_view body;  // valid until the buffer it points into is next filled
  Status error;

  static LinkFrameView failure(Status e) {
    LinkFrameView v;
    v.outcome = LinkFrameRead::Outcome::Error;
    v.error = std::move(e);
    return v;
  }

  // The same outcome with the body copied out (one allocation of exactly its size).
  LinkFrameRead owned() const {
    LinkFrameRead r;
    r.outcome = outcome;
    r.body.assign(body.begin(), body.end());
    r.error = error;
    return r;
  }
};

// The bytes read so far and the frames in them. A reader writes what its
// stream gave into space(), commit()s it, then takes every whole frame out with
// buffered(); when that gives nothing, more bytes are needed (at least
// missing() of them), or the stream has ended and end() says what that means.
class LinkFrameBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;
  static constexpr std::size_t kPrefixBytes = 4;

  // The buffer holds at least one length prefix; it grows to hold any single
  // frame larger than it.
  explicit LinkFrameBuffer(std::size_t capacity = kDefaultCapacity)
      : buf_(std::max(capacity, kPrefixBytes)) {}

  // The next frame when it is already whole in the buffer, or the error its
  // length prefix makes (again on every call: nothing past it is taken).
  std::optional<LinkFrameView> buffered() {
    const std::size_t avail = end_ - begin_;
    if (avail < kPrefixBytes) return std::nullopt;
    const std::uint32_t n = prefix();
    if (n > MAX_LINK_FRAME_BYTES) return LinkFrameView::failure(frame_too_large(n));
    if (avail < kPrefixBytes + std::size_t{n}) return std::nullopt;
    LinkFrameView v;
    v.outcome = LinkFrameRead::Outcome::Body;
    v.body = std::string_view(reinterpret_cast<const char*>(buf_.data() + begin_ + kPrefixBytes), n);
    begin_ += kPrefixBytes + std::size_t{n};
    return v;
  }

  // How many more bytes complete the next frame (its prefix first, when that
  // is not whole yet); 0 when buffered() has something to give.
  std::size_t missing() const {
    const std::size_t avail = end_ - begin_;
    if (avail < kPrefixBytes) return kPrefixBytes - avail;
    const std::uint32_t n = prefix();
    if (n > MAX_LINK_FRAME_BYTES) return 0;
    return std::max(kPrefixBytes + std::size_t{n}, avail) - avail;
  }

  // The room behind the buffered bytes, at least missing() bytes of it: the
  // incomplete frame is moved to the front first, and the buffer grows when
  // that frame is larger than it. Invalidates the views handed out.
  std::span<std::uint8_t> space() {
    const std::size_t avail = end_ - begin_;
    if (avail >= kPrefixBytes && prefix() <= MAX_LINK_FRAME_BYTES) {
      const std::size_t whole = kPrefixBytes + std::size_t{prefix()};
      if (whole > buf_.size()) buf_.resize(whole);
    }
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, avail);
      end_ = avail;
      begin_ = 0;
    }
    return {buf_.data() + end_, buf_.size() - end_};
  }

  // n bytes were written at the start of space().
  void commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

  // What the stream's end means once buffered() gives nothing more: a clean
  // end before a whole prefix, else an end inside a body.
  LinkFrameView end() const {
    if (end_ - begin_ < kPrefixBytes) return LinkFrameView{};
    return LinkFrameView::failure(early_eof());
  }

 private:
  // REQUIRES: at least a whole prefix buffered.
  std::uint32_t prefix() const {
    std::array<std::uint8_t, kPrefixBytes> p;
    std::memcpy(p.data(), buf_.data() + begin_, p.size());
    return decode_prefix(p);
  }

  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

namespace link_frame_detail {

// An I/O failure as a frame error: system errors keep their errno and text;
// anything from another category keeps its own message.
inline Status io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_failure(ec.value());
  }
  return os_failure(0, ec.message());
}

}  // namespace link_frame_detail

// Reads link frames from an asynchronous stream through a LinkFrameBuffer,
// reading ahead as far as the buffer allows. After an error the connection is
// given up; after the end every call reports the end again.
template <class AsyncReadStream>
class BufferedLinkFrameReader {
 public:
  static constexpr std::size_t kDefaultCapacity = LinkFrameBuffer::kDefaultCapacity;

  explicit BufferedLinkFrameReader(AsyncReadStream& s, std::size_t capacity = kDefaultCapacity)
      : s_(s), frames_(capacity) {}

  // The next frame when it is already whole in the buffer (or the error its
  // length prefix makes), without reading.
  std::optional<LinkFrameView> buffered() { return frames_.buffered(); }

  boost::asio::awaitable<LinkFrameView> next() {
    namespace asio = boost::asio;
    for (;;) {
      if (auto v = frames_.buffered()) co_return std::move(*v);
      if (ended_) co_return frames_.end();
      const std::span<std::uint8_t> room = frames_.space();
      auto [ec, got] = co_await s_.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::as_tuple(asio::use_awaitable));
      frames_.commit(got);
      if (ec == asio::error::eof) {
        ended_ = true;  // whatever came with it is cut first
      } else if (ec) {
        co_return LinkFrameView::failure(link_frame_detail::io_error(ec));
      }
    }
  }

 private:
  AsyncReadStream& s_;
  LinkFrameBuffer frames_;
  bool ended_ = false;
};

}  // namespace brinewick::link
