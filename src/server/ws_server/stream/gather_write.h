// Writes many byte ranges to a socket with as few system calls as possible.
//
// Small ranges (a message is usually a few hundred bytes) are first copied
// into one staging buffer per thread and handed to the kernel as one range:
// the kernel's copy from user memory costs far more per range than per byte,
// and measured at 10 subscribers a sendmsg of 1,024 message-sized ranges spent
// 35% of the server's CPU in that copy, against 5% for the same bytes staged
// (plus the user-space copy, which stays in cache). Large ranges go to the
// kernel straight from where they are. Each sendmsg carries up to IOV_MAX
// ranges and the staging buffer's worth of small ones.
//
// Asio's async_write gathers at most 64 buffers per system call and posts its
// completion through the scheduler even when the socket took everything at
// once. A subscriber's batch of messages usually fits in the socket buffer, so
// it is written directly, waiting for writability only when the kernel says so.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace brinewick::ws {

// The staging buffer, and the largest range copied into it.
inline constexpr std::size_t kStageBytes = 256 * 1024;
inline constexpr std::size_t kStageEach = 4 * 1024;

// How far a gathered write has come.
struct GatherProgress {
  std::size_t written = 0;  // ranges handed to the kernel completely
  std::size_t offset = 0;   // bytes of range `written` already handed over
};

// Writes ranges at(p.written) .. at(count - 1) without waiting, each a
// std::string_view, until all are written (returns 0), the socket is full
// (EAGAIN) or it fails (that errno). `p` says how far it came either way.
template <class At>
int gather_write_some(int fd, std::size_t count, At&& at, GatherProgress& p) {
  constexpr std::size_t kMaxIov = IOV_MAX;
  while (p.written < count) {
    // Filled and used without a suspension in between, so one array and one
    // staging buffer per thread serve every connection.
    thread_local std::array<iovec, kMaxIov> iov;
    thread_local std::array<char, kStageBytes> stage;
    std::size_t n = 0;
    std::size_t staged = 0;
    for (std::size_t i = p.written; i < count && n < kMaxIov; ++i) {
      std::string_view s = at(i);
      if (i == p.written) s.remove_prefix(p.offset);
      if (s.size() <= kStageEach) {
        if (staged + s.size() > stage.size()) break;
        char* to = stage.data() + staged;
        std::memcpy(to, s.data(), s.size());
        staged += s.size();
        if (n > 0 && static_cast<char*>(iov[n - 1].iov_base) + iov[n - 1].iov_len == to) {
          iov[n - 1].iov_len += s.size();
          continue;
        }
        iov[n++] = iovec{to, s.size()};
      } else {
        iov[n++] = iovec{const_cast<char*>(s.data()), s.size()};
      }
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    // Move past what the kernel took, range by range (and past empty ones).
    std::size_t left = static_cast<std::size_t>(sent);
    while (p.written < count && (left > 0 || at(p.written).size() == p.offset)) {
      const std::size_t rest = at(p.written).size() - p.offset;
      if (left < rest) {
        p.offset += left;
        left = 0;
      } else {
        left -= rest;
        ++p.written;
        p.offset = 0;
      }
    }
  }
  return 0;
}

struct GatherWriteResult {
  boost::system::error_code error;
  std::size_t written = 0;  // ranges handed to the kernel completely
};

// Writes all ranges at(0) .. at(count - 1), in order, waiting for writability
// as needed; the views must stay valid until this completes. Ends at the
// first error.
template <class At>
boost::asio::awaitable<GatherWriteResult> gather_write(boost::asio::ip::tcp::socket& socket, std::size_t count,
                                                       At at) {
  GatherProgress p;
  GatherWriteResult r;
  for (;;) {
    const int err = gather_write_some(socket.native_handle(), count, at, p);
    r.written = p.written;
    if (err == 0) co_return r;
    if (err != EAGAIN) {
      r.error.assign(err, boost::system::system_category());
      co_return r;
    }
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      r.error = ec;
      co_return r;
    }
  }
}

}  // namespace brinewick::ws
