// Writes many byte ranges to a TCP socket with as few system calls as
// possible, without copying them: each sendmsg carries up to IOV_MAX ranges.
//
// Asio's async_write gathers at most 64 buffers per system call and posts its
// completion through the scheduler even when the socket took everything at
// once. A subscriber's batch of messages usually fits in the socket buffer, so
// this writes directly and waits for writability only when the kernel says so.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace brinewick::ws {

struct GatherWriteResult {
  boost::system::error_code error;
  std::size_t written = 0;  // ranges handed to the kernel completely
};

// Writes ranges at(0) .. at(count - 1), in order, each a std::string_view
// that stays valid until this completes. Ends at the first error.
template <class At>
boost::asio::awaitable<GatherWriteResult> gather_write(boost::asio::ip::tcp::socket& socket, std::size_t count,
                                                       At at) {
  constexpr std::size_t kMaxIov = IOV_MAX;
  GatherWriteResult r;
  std::size_t offset = 0;  // bytes of range r.written already sent
  while (r.written < count) {
    // Filled and used without a suspension in between, so one array per
    // thread serves every connection.
    thread_local std::array<iovec, kMaxIov> iov;
    std::size_t n = 0;
    for (std::size_t i = r.written; i < count && n < kMaxIov; ++i, ++n) {
      std::string_view s = at(i);
      if (i == r.written) s.remove_prefix(offset);
      iov[n] = iovec{const_cast<char*>(s.data()), s.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        r.error.assign(err, boost::system::system_category());
        co_return r;
      }
      auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) {
        r.error = ec;
        co_return r;
      }
      continue;
    }
    // Move past what the kernel took.
    std::size_t left = static_cast<std::size_t>(sent);
    for (std::size_t k = 0; k < n && left > 0; ++k) {
      const std::size_t rest = iov[k].iov_len;
      if (left < rest) {
        offset += left;
        left = 0;
      } else {
        left -= rest;
        ++r.written;
        offset = 0;
      }
    }
  }
  co_return r;
}

}  // namespace brinewick::ws
