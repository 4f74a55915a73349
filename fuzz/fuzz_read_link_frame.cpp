// The link-frame reader over an arbitrary byte stream. The input is
// written into a socket pair whose writing end is then closed, and read frame
// by frame twice: with the blocking reader and with the asynchronous reader
// the translator client uses. Both must report exactly what a plain model of
// the format says: the same bodies, then the same clean end or error.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/link_frame.h"
#include "core/link_frame_reader.h"

namespace {

namespace asio = boost::asio;
using brinewick::ipc::LinkFrameRead;

// What a sequence of read_link_frame calls reports: the bodies, then how it ended.
struct Outcome {
  std::vector<std::string> bodies;
  LinkFrameRead::Status end = LinkFrameRead::Status::End;
  std::string error;

  bool operator==(const Outcome&) const = default;
};

Outcome model(const std::uint8_t* data, std::size_t size) {
  Outcome o;
  std::size_t pos = 0;
  for (;;) {
    if (size - pos < 4) return o;  // a partial prefix is a clean end
    const std::uint32_t n = brinewick::ipc::decode_prefix({data[pos], data[pos + 1], data[pos + 2], data[pos + 3]});
    pos += 4;
    if (n > brinewick::ipc::MAX_LINK_FRAME_BYTES) {
      o.end = LinkFrameRead::Status::Error;
      o.error = "frame " + std::to_string(n) + " bytes exceeds MAX_FRAME_BYTES=4194304";
      return o;
    }
    if (size - pos < n) {
      o.end = LinkFrameRead::Status::Error;
      o.error = "early eof";
      return o;
    }
    o.bodies.emplace_back(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
}

// Feeds one outcome from a reader's results; returns false once it ended.
bool record(Outcome& o, LinkFrameRead r) {
  if (r.status == LinkFrameRead::Status::Body) {
    if (r.body.size() > brinewick::ipc::MAX_LINK_FRAME_BYTES) std::abort();
    o.bodies.emplace_back(r.body.begin(), r.body.end());
    return true;
  }
  o.end = r.status;
  o.error = r.error.text;
  return false;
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

Outcome read_blocking(int fd) {
  Outcome o;
  while (record(o, brinewick::ipc::read_link_frame_blocking(fd))) {
  }
  return o;
}

Outcome read_async(int fd) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), fd);
  Outcome o;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (record(o, co_await brinewick::ipc::read_link_frame(socket))) {
        }
      },
      asio::detached);
  io.run();
  return o;
}

void check(const Outcome& want, const Outcome& got, const char* reader) {
  if (got == want) return;
  std::fprintf(stderr, "%s reader: %zu bodies, end %d \"%s\"; model: %zu bodies, end %d \"%s\"\n", reader,
               got.bodies.size(), static_cast<int>(got.end), got.error.c_str(), want.bodies.size(),
               static_cast<int>(want.end), want.error.c_str());
  std::abort();
}

}  // namespace

// The whole input has to fit in the socket buffer: fuzz/run passes
// -max_len=1024, and inputs over 64 KiB are skipped here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const Outcome want = model(data, size);

  int fd = -1;
  if (!loaded_pair(data, size, fd)) return 0;
  check(want, read_blocking(fd), "blocking");
  ::close(fd);

  if (!loaded_pair(data, size, fd)) return 0;
  check(want, read_async(fd), "asynchronous");  // the socket closes fd
  return 0;
}
