/*
 * Carries messages over a byte stream as a four-byte length prefix followed by the body. Reading
 * fetches the prefix, checks the length against the limit and then fetches the body; writing sends
 * both pieces together until nothing is left. append_link_frame builds the same layout in memory.
 * No state is kept between calls, so each read has to start at a frame boundary.
 */
#include "core/link_frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/util/os_error.h"

namespace brinewick::ipc {

namespace {

// Reads exactly len bytes unless the stream ends or fails first. Returns the
// number of bytes read; sets err to an errno value on failure, else to 0.
std::size_t read_exact(int fd, std::uint8_t* out, std::size_t len, int& err) {
  std::size_t got = 0;
  err = 0;
  // A read may return fewer bytes than asked for, so the next one continues at out + got. One
  // interrupted by a signal is simply repeated.
  while (got < len) {
    const ssize_t r = ::read(fd, out + got, len - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  return got;
}

LinkFrameRead frame_failure(LinkFrameError e) {
  LinkFrameRead r;
  r.status = LinkFrameRead::Status::Error;
  r.error = std::move(e);
  return r;
}

}  // namespace

LinkFrameError LinkFrameError::too_large(std::uint32_t n) {
  return LinkFrameError{Kind::InvalidData, 0,
                        "frame " + std::to_string(n) + " bytes exceeds MAX_FRAME_BYTES=" +
                            std::to_string(MAX_LINK_FRAME_BYTES)};
}

LinkFrameError LinkFrameError::early_eof() { return LinkFrameError{Kind::UnexpectedEof, 0, "early eof"}; }

LinkFrameError LinkFrameError::os(int err) { return LinkFrameError{Kind::Os, err, util::os_error_text(err)}; }

void append_link_frame(std::string& out, std::string_view body) {
  const auto prefix = encode_prefix(static_cast<std::uint32_t>(body.size()));
  out.reserve(out.size() + prefix.size() + body.size());
  out.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.append(body);
}

LinkFrameRead read_link_frame_blocking(int fd) {
  std::array<std::uint8_t, 4> prefix{};
  int err = 0;
  const std::size_t got = read_exact(fd, prefix.data(), prefix.size(), err);
  if (err != 0) return frame_failure(LinkFrameError::os(err));
  // An end after one to three prefix bytes gives the same result as an end before the first.
  if (got < prefix.size()) return LinkFrameRead{};  // clean end

  const std::uint32_t n = decode_prefix(prefix);
  // Checked before the resize below, so that a prefix cannot cause an allocation above the limit.
  if (n > MAX_LINK_FRAME_BYTES) return frame_failure(LinkFrameError::too_large(n));

  LinkFrameRead r;
  r.status = LinkFrameRead::Status::Body;
  if (n == 0) return r;
  r.body.resize(n);
  const std::size_t body_got = read_exact(fd, r.body.data(), n, err);
  if (err != 0) return frame_failure(LinkFrameError::os(err));
  // Once the prefix has promised n bytes, an early end is an error, unlike an end inside the
  // prefix.
  if (body_got < n) return frame_failure(LinkFrameError::early_eof());
  return r;
}

int write_link_frame_blocking(int fd, std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return EMSGSIZE;
  auto prefix = encode_prefix(static_cast<std::uint32_t>(body.size()));

  iovec iov[2];
  iov[0].iov_base = prefix.data();
  iov[0].iov_len = prefix.size();
  iov[1].iov_base = const_cast<char*>(body.data());
  iov[1].iov_len = body.size();
  iovec* cur = iov;
  int count = body.empty() ? 1 : 2;

  while (count > 0) {
    const ssize_t w = ::writev(fd, cur, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Part of the frame may already be on the stream at this point.
      return errno;
    }
    // Step past what went out; a partial write may stop inside either piece.
    auto left = static_cast<std::size_t>(w);
    // With a 10-byte body and w = 6, the prefix takes 4 and is dropped; the remaining 2 move the
    // body's start forward and leave 8 to send.
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace brinewick::ipc
