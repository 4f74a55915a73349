// The asynchronous reader of link frames (core/link_frame.h). It asks the stream
// for exactly the 4 prefix bytes and then for exactly the body bytes, keeps no
// buffer of its own and allocates one buffer of exactly the body size.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <utility>

#include "core/link_frame.h"

namespace brinewick::ipc {

namespace link_frame_detail {

inline LinkFrameRead failure(LinkFrameError e) {
  LinkFrameRead r;
  r.status = LinkFrameRead::Status::Error;
  r.error = std::move(e);
  return r;
}

// An I/O failure as a frame error: system errors keep their errno and text;
// anything from another category keeps its own message.
inline LinkFrameError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return LinkFrameError::os(ec.value());
  }
  return LinkFrameError{LinkFrameError::Kind::Os, 0, ec.message()};
}

}  // namespace link_frame_detail

// Reads one frame. Outcomes: a body of exactly the announced length; End when
// the peer closed before a whole length prefix arrived (a clean end, any
// partial prefix is dropped); Error for a length above MAX_LINK_FRAME_BYTES (nothing
// more is read), an end inside the body ("early eof"), or any other I/O error.
// After an error the stream position is undefined and the connection is given
// up; after a body or End the stream is at a frame boundary.
template <class AsyncReadStream>
boost::asio::awaitable<LinkFrameRead> read_link_frame(AsyncReadStream& s) {
  namespace asio = boost::asio;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);

  std::array<std::uint8_t, 4> prefix{};
  {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(prefix), token);
    (void)got;
    if (ec == asio::error::eof) co_return LinkFrameRead{};
    if (ec) co_return link_frame_detail::failure(link_frame_detail::io_error(ec));
  }

  const std::uint32_t n = decode_prefix(prefix);
  if (n > MAX_LINK_FRAME_BYTES) co_return link_frame_detail::failure(LinkFrameError::too_large(n));

  LinkFrameRead r;
  r.status = LinkFrameRead::Status::Body;
  if (n == 0) co_return r;
  r.body.resize(n);
  {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(r.body), token);
    (void)got;
    if (ec == asio::error::eof) co_return link_frame_detail::failure(LinkFrameError::early_eof());
    if (ec) co_return link_frame_detail::failure(link_frame_detail::io_error(ec));
  }
  co_return r;
}

}  // namespace brinewick::ipc
