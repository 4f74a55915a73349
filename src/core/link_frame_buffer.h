// A buffered reader of link frames (core/link_frame.h) for the server's hot path.
//
// read_link_frame asks the socket for each prefix and each body separately: two
// system calls and two wake-ups per event. At tens of thousands of events per
// second that, not decoding, bounds the server's intake. This reader fills a
// large buffer with whatever the socket has and cuts every complete frame out
// of it, handing out views into the buffer instead of owned copies. The
// outcomes are those of read_link_frame: a body, a clean end (the peer closed
// before a whole prefix), or an error (a length above MAX_LINK_FRAME_BYTES before
// anything more is read, "early eof" inside a body, or the socket's error).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/link_frame.h"
#include "core/link_frame_reader.h"

namespace brinewick::ipc {

struct LinkFrameView {
  LinkFrameRead::Status status = LinkFrameRead::Status::End;
  std::string_view body;  // valid until the next call to next()
  LinkFrameError error{};
};

template <class AsyncReadStream>
class BufferedLinkFrameReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  explicit BufferedLinkFrameReader(AsyncReadStream& s, std::size_t capacity = kDefaultCapacity)
      : s_(s), buf_(capacity) {}

  // The next frame when it is already whole in the buffer (or the error its
  // length prefix makes), without reading.
  std::optional<LinkFrameView> buffered() {
    const std::size_t avail = end_ - begin_;
    if (avail < 4) return std::nullopt;
    const std::uint32_t n = prefix();
    if (n > MAX_LINK_FRAME_BYTES) return failure(LinkFrameError::too_large(n));
    if (avail < 4 + std::size_t{n}) return std::nullopt;
    LinkFrameView v;
    v.status = LinkFrameRead::Status::Body;
    v.body = std::string_view(reinterpret_cast<const char*>(buf_.data() + begin_ + 4), n);
    begin_ += 4 + std::size_t{n};
    return v;
  }

  boost::asio::awaitable<LinkFrameView> next() {
    namespace asio = boost::asio;
    for (;;) {
      if (auto v = buffered()) co_return std::move(*v);
      if (end_ - begin_ >= 4) {
        // A frame larger than the buffer: grow it to hold exactly that frame.
        const std::size_t whole = 4 + std::size_t{prefix()};
        if (whole > buf_.size()) buf_.resize(whole);
      }
      // Move the incomplete frame to the front, then read more behind it.
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto [ec, got] = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                   asio::as_tuple(asio::use_awaitable));
      end_ += got;
      if (ec == asio::error::eof) {
        if (end_ - begin_ < 4) co_return LinkFrameView{};  // clean end, partial prefix dropped
        co_return failure(LinkFrameError::early_eof());
      }
      if (ec) co_return failure(link_frame_detail::io_error(ec));
    }
  }

 private:
  // REQUIRES: at least 4 bytes buffered.
  std::uint32_t prefix() const {
    std::array<std::uint8_t, 4> p;
    std::memcpy(p.data(), buf_.data() + begin_, 4);
    return decode_prefix(p);
  }

  static LinkFrameView failure(LinkFrameError e) {
    LinkFrameView v;
    v.status = LinkFrameRead::Status::Error;
    v.error = std::move(e);
    return v;
  }

  AsyncReadStream& s_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace brinewick::ipc
