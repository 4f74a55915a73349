/*
 * Builds the error statuses of the link frame format and moves whole frames over blocking
 * descriptors. Reading drives a LinkFrameBuffer through buffered(), space() and commit() until a
 * frame, an error or the stream's end comes out; writing gathers prefix and body into one writev
 * and repeats it for what is left.
 */
#include "core/link_frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/link_frame_buffer.h"
#include "core/util/os_error.h"

namespace brinewick::link {

Status frame_too_large(std::uint32_t n) {
  return Status::invalid_input("frame " + std::to_string(n) + " bytes exceeds MAX_FRAME_BYTES=" +
                               std::to_string(MAX_LINK_FRAME_BYTES));
}

Status early_eof() { return Status::unavailable("early eof"); }

Status os_failure(int err) { return os_failure(err, util::os_error_text(err)); }

Status os_failure(int err, std::string text) {
  return Status::unavailable(std::move(text)).with_detail("errno", std::to_string(err));
}

void append_link_frame(std::string& out, std::string_view body) {
  const auto prefix = encode_prefix(static_cast<std::uint32_t>(body.size()));
  out.reserve(out.size() + prefix.size() + body.size());
  out.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.append(body);
}

LinkFrameRead read_link_frame_blocking(int fd) {
  LinkFrameBuffer frames(LinkFrameBuffer::kPrefixBytes);
  for (;;) {
    // The view points into the local buffer, so the body is copied out before that buffer goes
    // away.
    if (auto v = frames.buffered()) return v->owned();
    const std::span<std::uint8_t> room = frames.space();
    // missing() is above 0 here, since buffered() gave nothing; a result of 0 therefore means the
    // stream's end.
    const ssize_t r = ::read(fd, room.data(), std::min(room.size(), frames.missing()));
    if (r > 0) {
      frames.commit(static_cast<std::size_t>(r));
    } else if (r == 0) {
      return frames.end().owned();
    } else if (errno != EINTR) {
      return LinkFrameView::failure(os_failure(errno)).owned();
    }
  }
}

Status write_link_frame_blocking(int fd, std::string_view body) {
  // A larger size would be cut to 32 bits in the prefix and put the reader out of step.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return os_failure(EMSGSIZE);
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
      return os_failure(errno);
    }
    // Step past what went out; a partial write may stop inside either piece.
    auto left = static_cast<std::size_t>(w);
    // With a 10-byte body and w = 6, the 4-byte prefix is dropped and left = 2 moves the body on,
    // leaving 8 bytes.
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
  return Status();
}

}  // namespace brinewick::link
