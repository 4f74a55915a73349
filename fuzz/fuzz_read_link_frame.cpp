// The link-frame reader the translator client uses (BufferedLinkFrameReader)
// over an arbitrary byte stream. The input is served by an in-memory stream in
// pieces whose sizes are taken from the input itself, to readers whose buffer
// size is taken from it too, and read the way the client reads: next(), then
// every frame already buffered. Whatever the pieces and the buffer, the reader
// must report exactly what a plain model of the format says when cutting the
// whole input at once: the same bodies, then the same clean end or error. It
// must never use a byte the stream did not give it (the stream fills the rest
// of each read's buffer with junk), never ask for an empty read and never read
// again after the end. The blocking adapter, over a socket pair, must report
// the same and leave unread exactly what follows the last frame or prefix it
// needed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/link_frame.h"
#include "core/link_frame_buffer.h"

namespace {

namespace asio = boost::asio;
using brinewick::link::LinkFrameRead;
using brinewick::link::LinkFrameView;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "link-frame reader property broken: %s\n", what);
  std::abort();
}

// What reading the stream to its end reports: the bodies, then how it ended;
// and how many bytes a reader that takes only what it needs has taken.
struct Outcome {
  std::vector<std::string> bodies;
  LinkFrameRead::Outcome end = LinkFrameRead::Outcome::End;
  std::string error;
  std::size_t taken = 0;

  bool same_frames(const Outcome& o) const { return bodies == o.bodies && end == o.end && error == o.error; }
};

Outcome model(const std::uint8_t* data, std::size_t size) {
  Outcome o;
  std::size_t pos = 0;
  for (;;) {
    o.taken = pos;
    if (size - pos < 4) {  // a partial prefix is a clean end
      o.taken = size;
      return o;
    }
    const std::uint32_t n = brinewick::link::decode_prefix({data[pos], data[pos + 1], data[pos + 2], data[pos + 3]});
    pos += 4;
    if (n > brinewick::link::MAX_LINK_FRAME_BYTES) {
      o.end = LinkFrameRead::Outcome::Error;
      o.error = "frame " + std::to_string(n) + " bytes exceeds MAX_FRAME_BYTES=4194304";
      o.taken = pos;
      return o;
    }
    if (size - pos < n) {
      o.end = LinkFrameRead::Outcome::Error;
      o.error = "early eof";
      o.taken = size;
      return o;
    }
    o.bodies.emplace_back(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
}

// Adds one outcome of a reader; returns false once it ended.
bool record(Outcome& o, const LinkFrameView& v) {
  if (v.outcome == LinkFrameRead::Outcome::Body) {
    o.bodies.emplace_back(v.body);
    return true;
  }
  o.end = v.outcome;
  o.error = v.error.message();
  return false;
}

// An in-memory stream that serves the input in pieces of the given sizes
// (cycled; a piece larger than the reader's buffer comes in several reads),
// then the end.
class PiecesStream {
 public:
  using executor_type = asio::io_context::executor_type;

  PiecesStream(asio::io_context& io, std::string_view input, std::vector<std::size_t> pieces)
      : ex_(io.get_executor()), input_(input), pieces_(std::move(pieces)) {}

  executor_type get_executor() const { return ex_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          asio::post(ex_, [h = std::move(handler), r = serve(b)]() mutable { std::move(h)(r.first, r.second); });
        },
        token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }

 private:
  std::pair<boost::system::error_code, std::size_t> serve(asio::mutable_buffer b) {
    if (ended_) fail("read again after the end");
    if (b.size() == 0) fail("read into an empty buffer");
    if (pos_ == input_.size()) {
      ended_ = true;
      return {asio::error::eof, 0};
    }
    if (left_in_piece_ == 0) left_in_piece_ = std::max<std::size_t>(1, pieces_[next_piece_++ % pieces_.size()]);
    const std::size_t n = std::min({b.size(), left_in_piece_, input_.size() - pos_});
    std::memcpy(b.data(), input_.data() + pos_, n);
    // Junk behind what was read: a reader that uses it gets bodies or lengths
    // the model does not.
    std::memset(static_cast<char*>(b.data()) + n, 0xa5, b.size() - n);
    pos_ += n;
    left_in_piece_ -= n;
    return {{}, n};
  }

  executor_type ex_;
  std::string_view input_;
  std::vector<std::size_t> pieces_;
  std::size_t next_piece_ = 0, left_in_piece_ = 0, pos_ = 0;
  bool ended_ = false;
};

Outcome read_buffered(std::string_view input, std::vector<std::size_t> pieces, std::size_t capacity) {
  asio::io_context io;
  PiecesStream stream(io, input, std::move(pieces));
  Outcome o;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        brinewick::link::BufferedLinkFrameReader reader(stream, capacity);
        // As the translator client reads: one frame with next(), then those
        // already whole in the buffer.
        for (bool more = true; more;) {
          more = record(o, co_await reader.next());
          while (more) {
            auto v = reader.buffered();
            if (!v) break;
            more = record(o, *v);
          }
        }
        // After the end the reader keeps reporting it.
        Outcome again;
        record(again, co_await reader.next());
        if (again.end != o.end || again.error != o.error) fail("a different outcome after the end");
        finished = true;
      },
      asio::detached);
  io.run();
  if (!finished) fail("the reader did not finish");
  return o;
}

// A socket pair holding the input, its writing end closed.
bool loaded_pair(const std::uint8_t* data, std::size_t size, int& reader) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  std::size_t off = 0;
  while (off < size) {
    const ssize_t w = ::write(fds[1], data + off, size - off);
    if (w <= 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  ::close(fds[1]);
  reader = fds[0];
  return true;
}

Outcome read_blocking(int fd, std::size_t size) {
  Outcome o;
  for (;;) {
    const LinkFrameRead r = brinewick::link::read_link_frame_blocking(fd);
    const LinkFrameView v{r.outcome, {reinterpret_cast<const char*>(r.body.data()), r.body.size()}, r.error};
    if (!record(o, v)) break;
  }
  std::vector<char> rest(size + 1);
  const ssize_t left = ::recv(fd, rest.data(), rest.size(), MSG_DONTWAIT);
  o.taken = size - static_cast<std::size_t>(std::max<ssize_t>(left, 0));
  return o;
}

void check(const Outcome& want, const Outcome& got, const char* reader) {
  if (got.same_frames(want)) return;
  std::fprintf(stderr, "%s: %zu bodies, end %d \"%s\"; model: %zu bodies, end %d \"%s\"\n", reader,
               got.bodies.size(), static_cast<int>(got.end), got.error.c_str(), want.bodies.size(),
               static_cast<int>(want.end), want.error.c_str());
  fail("reader and model disagree");
}

}  // namespace

// The blocking adapter's socket has to hold the whole input: fuzz/run passes
// -max_len=1024, and inputs over 64 KiB are skipped here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome want = model(data, size);

  // At once, byte by byte, and in pieces of 1 to 32 bytes given by the
  // input's bytes from the last one back, into a buffer of 4 to 67 bytes
  // given by its first byte.
  check(want, read_buffered(input, {size + 1}, brinewick::link::LinkFrameBuffer::kDefaultCapacity), "at once");
  check(want, read_buffered(input, {1}, 1), "byte by byte");
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 64); ++i) pieces.push_back(1 + data[size - 1 - i] % 32);
  if (pieces.empty()) pieces.push_back(1);
  check(want, read_buffered(input, pieces, size > 0 ? 4 + data[0] % 64 : 4), "in pieces");

  int fd = -1;
  if (!loaded_pair(data, size, fd)) return 0;
  const Outcome blocking = read_blocking(fd, size);
  ::close(fd);
  check(want, blocking, "blocking adapter");
  if (blocking.taken != want.taken) fail("the blocking adapter read past what it needed");
  return 0;
}
