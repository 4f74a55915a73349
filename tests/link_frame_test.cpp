// The link frame: the frame buffer fed in every split of its input, and the
// buffered reader and its blocking adapter driven through real Unix socket
// pairs, with the peer writing on its own thread; all must agree on every
// outcome.
#include "core/link_frame.h"
#include "core/util/os_error.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/link_frame_buffer.h"

namespace {

namespace asio = boost::asio;
using brinewick::link::append_link_frame;
using brinewick::link::encode_prefix;
using brinewick::link::LinkFrameRead;
using brinewick::link::MAX_LINK_FRAME_BYTES;

// --- helpers -----------------------------------------------------------------

std::string prefix(std::uint32_t n) {
  const auto p = encode_prefix(n);
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

std::string frame(std::string_view body) {
  std::string out;
  append_link_frame(out, body);
  return out;
}

// Byte i depends on its position, and the i / 251 term shifts the sequence so that it does not
// repeat every 256 bytes: byte 0 is 0, while byte 256 is 7936 + 1 taken modulo 256, which is 1. A
// body put together from misplaced blocks therefore gets different contents.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return s;
}

// Xor followed by a multiply makes the result depend on byte order as well as byte values. The
// product wraps modulo 2^64, which is well defined for unsigned types, and reading through
// unsigned char keeps bytes above 0x7f from being sign-extended.
std::string fingerprint(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  // Sixteen hex digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Short bytes show as themselves, long ones as their size and a fingerprint,
// so that a failure stays readable.
std::string show(std::string_view bytes) {
  if (bytes.size() <= 32) return std::string(bytes);
  return "(" + std::to_string(bytes.size()) + " bytes) " + fingerprint(bytes);
}

// Expected texts for large bodies are built here and describe() uses the same function, so both
// sides shorten a body in the same way and stay comparable.
std::string describe_body(std::string_view body) { return "body:" + show(body); }

// Flattens a read result into one string, so that results from different readers can be compared
// with plain vector equality and a mismatch prints readably.
std::string describe(const LinkFrameRead& r) {
  switch (r.outcome) {
    case LinkFrameRead::Outcome::Body:
      return describe_body({reinterpret_cast<const char*>(r.body.data()), r.body.size()});
    case LinkFrameRead::Outcome::End:
      return "end";
    case LinkFrameRead::Outcome::Error:
      if (r.error.code() == brinewick::Status::Code::invalid_input) return "error invalid_data: " + r.error.message();
      // The status code cannot separate an OS failure from an early end, because both carry
      // `unavailable` (see ErrorTexts). The errno detail can, so it is tested before falling
      // through to the end-of-file label.
      if (const auto err = r.error.detail("errno"); !err.empty()) {
        return "error os(" + std::string(err) + "): " + r.error.message();
      }
      return "error unexpected_eof: " + r.error.message();
  }
  return "?";
}

// What the peer does with its end of the socket pair.
struct Script {
  // Raw bytes for the stream, or frame bodies without a prefix when `framed` is set.
  std::vector<std::string> writes;
  bool pause_between = false;  // give the reader a chance to see each write alone
  bool framed = false;         // each write is a body sent with write_link_frame_blocking
  bool reset = false;          // close with unread data, so the reader sees a reset
};

// Sends everything or returns false. send() may accept just part of a large piece, so the loop
// drops what was taken and goes on; a signal during the call is retried. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// Thread body for the peer. It owns fd and closes it even after a failed write, since that close
// is what the reader sees as the end of the stream and what lets drain() finish.
void run_writer(int fd, const Script& script) {
  for (const std::string& piece : script.writes) {
    const bool ok =
        script.framed ? brinewick::link::write_link_frame_blocking(fd, piece).ok() : send_all(fd, piece);
    if (!ok) break;
    if (script.pause_between) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
}

// Bounds the read loops should a reader keep returning bodies. It has to stay above the longest
// expected list, which is five bodies and an end.
constexpr std::size_t kMaxReads = 8;

// The coroutine holds references to the socket and the output vector, so both must outlive it;
// read_buffered() keeps them on its stack until the future is ready.
asio::awaitable<void> read_frames_buffered(asio::local::stream_protocol::socket& s, std::size_t capacity,
                                           std::vector<LinkFrameRead>& out) {
  // One reader serves the whole stream: it may already hold bytes of the following frames, and a
  // new reader for each frame would lose them.
  brinewick::link::BufferedLinkFrameReader reader(s, capacity);
  while (out.size() < kMaxReads) {
    out.push_back((co_await reader.next()).owned());
    if (out.back().outcome != LinkFrameRead::Outcome::Body) break;
  }
}

// Runs the buffered reader over the socket until it stops.
std::vector<LinkFrameRead> read_buffered(int fd, std::size_t capacity) {
  asio::io_context ioc;
  // The socket closes its descriptor when destroyed, so it gets a duplicate. The caller's fd must
  // stay open for drain() and the final close in run().
  asio::local::stream_protocol::socket s(ioc, asio::local::stream_protocol(), ::dup(fd));
  std::vector<LinkFrameRead> out;
  auto done = asio::co_spawn(ioc, read_frames_buffered(s, capacity, out), asio::use_future);
  ioc.run_for(std::chrono::seconds(20));
  // After a timeout, closing the socket cancels the pending read, and the second run lets the
  // coroutine see that and finish. Without it done.get() would block, as nothing else runs the
  // context.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "reader did not finish";
    s.close();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
  }
  // Also rethrows an exception that escaped the coroutine.
  done.get();
  return out;
}

std::vector<LinkFrameRead> read_blocking(int fd) {
  timeval tv{20, 0};  // a hung reader fails the test instead of blocking it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<LinkFrameRead> out;
  while (out.size() < kMaxReads) {
    out.push_back(brinewick::link::read_link_frame_blocking(fd));
    if (out.back().outcome != LinkFrameRead::Outcome::Body) break;
  }
  return out;
}

// Everything still unread once the peer has closed.
std::string drain(int fd) {
  std::string out;
  std::vector<char> buf(1 << 16);
  // The round limit keeps a peer that never stops sending from holding the test here for good.
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "peer never closed";
      break;
    }
    // poll() has done the waiting, so this call must not block. A spurious wakeup or a signal
    // leads to another round; end of stream or another error, such as a reset, ends the loop.
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r > 0) {
      out.append(buf.data(), static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return out;
}

struct Outcome {
  std::vector<std::string> reads;
  std::string leftover;
};

// The blocking adapter, and the buffered reader with a buffer so small that
// frames straddle reads and a big frame grows it, and with its default one.
enum class Reader { Blocking, SmallBuffer, DefaultBuffer };

// Plays one script against one reader over a fresh socket pair. The writer needs its own thread
// because a 4 MiB body can exceed what the socket buffers hold, so a send would block until
// somebody reads.
Outcome run(const Script& script, Reader reader) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  // This byte lands at the writer's end, where nothing reads it. On Linux, closing a Unix stream
  // socket with unread data gives the other end ECONNRESET. It must be sent before the writer
  // starts, or the writer could close first.
  if (script.reset) {
    EXPECT_TRUE(send_all(fds[0], "x"));
  }
  std::thread writer(run_writer, fds[1], std::cref(script));

  constexpr std::size_t kDefaultCapacity = brinewick::link::LinkFrameBuffer::kDefaultCapacity;
  // Sixteen bytes is less than many of the frames used here, whose prefix alone takes four.
  const auto frames = reader == Reader::Blocking      ? read_blocking(fds[0])
                      : reader == Reader::SmallBuffer ? read_buffered(fds[0], 16)
                                                      : read_buffered(fds[0], kDefaultCapacity);
  Outcome out;
  for (const LinkFrameRead& f : frames) {
    out.reads.push_back(describe(f));
    // One allocation of exactly the body size.
    if (f.outcome == LinkFrameRead::Outcome::Body) {
      EXPECT_EQ(f.body.capacity(), f.body.size());
    }
  }
  // Drain before joining: a reader that stopped early, for instance at an over-long length, can
  // leave the writer blocked in send. Emptying the socket lets it finish and close, whereas
  // joining first could deadlock.
  out.leftover = drain(fds[0]);
  writer.join();
  ::close(fds[0]);
  return out;
}

// Building each string from a count and a character keeps the zero bytes of a length prefix, which
// a C string would lose.
std::vector<std::string> one_byte_writes(std::string_view bytes) {
  std::vector<std::string> out;
  for (char c : bytes) out.emplace_back(1, c);
  return out;
}

// --- cases ---------------------------------------------------------------------

struct Case {
  std::string name;
  Script script;
  std::vector<std::string> reads;
  // Compared for the blocking reader alone.
  std::string leftover;
};

// Lengths are little-endian, so the bytes 00 00 00 05 are read as 5 * 2^24 = 83886080 and refused
// as too large. Literals containing zero bytes pass an explicit size, since std::string would
// otherwise stop at the first one.
std::vector<Case> cases() {
  const std::string big = pattern(MAX_LINK_FRAME_BYTES);
  const std::string mid = pattern(1 << 20);
  // Number and wording are those of ECONNRESET on Linux.
  const std::string reset_text = "error os(104): Connection reset by peer (os error 104)";
  std::vector<Case> c = {
      {"closed before anything", {}, {"end"}, ""},
      {"five-byte body", {{prefix(5) + "hello"}}, {"body:hello", "end"}, ""},
      {"two frames in one write",
       {{frame("ab") + frame("xyz")}},
       {"body:ab", "body:xyz", "end"},
       ""},
      {"two frames byte by byte",
       {one_byte_writes(frame("ab") + frame("xyz")), true},
       {"body:ab", "body:xyz", "end"},
       ""},
      {"empty body keeps the stream in step",
       {{frame("") + frame("ok")}},
       {"body:", "body:ok", "end"},
       ""},
      {"closed inside the body", {{prefix(10) + "abc"}}, {"error unexpected_eof: early eof"}, ""},
      {"closed right after the prefix", {{prefix(5)}}, {"error unexpected_eof: early eof"}, ""},
      {"body of exactly the limit",
       {{frame(big) + frame("tail")}},
       {describe_body(big), "body:tail", "end"},
       ""},
      {"length one above the limit",
       {{prefix(MAX_LINK_FRAME_BYTES + 1) + "abc"}},
       {"error invalid_data: frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
       "abc"},
      {"big-endian length",
       {{std::string("\0\0\0\x05", 4) + "hello"}},
       {"error invalid_data: frame 83886080 bytes exceeds MAX_FRAME_BYTES=4194304"},
       "hello"},
      {"largest length",
       {{"\xff\xff\xff\xff"}},
       {"error invalid_data: frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304"},
       ""},
      {"reset inside the prefix",
       {{std::string("\x05\0", 2)}, false, false, true},
       {reset_text},
       ""},
      {"reset inside the body", {{prefix(5) + "he"}, false, false, true}, {reset_text}, ""},
      {"written with write_link_frame_blocking",
       {{"", "a", mid, big, "last"}, false, true},
       {"body:", "body:a", describe_body(mid), describe_body(big), "body:last", "end"},
       ""},
  };
  // A clean end at every offset inside the length prefix of the next frame.
  for (std::size_t k = 0; k < 4; ++k) {
    // With k = 0 the stream stops on a frame boundary; with 1 to 3 it stops inside the prefix, and
    // that still counts as a clean end. Once all four prefix bytes have arrived, a missing body is
    // an early eof instead.
    c.push_back({"closed after " + std::to_string(k) + " prefix bytes",
                 {{frame("x") + prefix(7).substr(0, k)}},
                 {"body:x", "end"},
                 ""});
  }
  return c;
}

TEST(LinkFrameReader, EveryReaderGivesTheExpectedOutcomes) {
  for (const Case& c : cases()) {
    for (Reader reader : {Reader::Blocking, Reader::SmallBuffer, Reader::DefaultBuffer}) {
      SCOPED_TRACE(c.name + (reader == Reader::Blocking      ? " (blocking)"
                             : reader == Reader::SmallBuffer ? " (small buffer)"
                                                             : " (default buffer)"));
      const Outcome out = run(c.script, reader);
      EXPECT_EQ(out.reads, c.reads);
      // The buffered reader reads ahead by design; the blocking adapter takes
      // nothing beyond the frames it returns.
      if (reader == Reader::Blocking) {
        EXPECT_EQ(show(out.leftover), c.leftover);
      }
    }
  }
}

// --- the frame buffer alone, fed in pieces ------------------------------------

// Feeds input to a LinkFrameBuffer of the given capacity in pieces cut at the
// given offsets, taking out every frame as soon as it is whole, then ends the
// stream. Checks on the way that the buffer always offers room for what the
// next frame is missing.
std::vector<std::string> cut(std::string_view input, const std::vector<std::size_t>& splits,
                             std::size_t capacity) {
  brinewick::link::LinkFrameBuffer frames(capacity);
  std::vector<std::string> out;
  // Takes out frames until more input is needed and returns true, or returns false after recording
  // an outcome that is not a body. In that case cut() returns without calling end(), so the error
  // stays the last entry.
  auto take = [&] {
    while (auto v = frames.buffered()) {
      out.push_back(describe(v->owned()));
      if (v->outcome != LinkFrameRead::Outcome::Body) return false;
    }
    return true;
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i <= splits.size(); ++i) {
    // The round after the last split runs to the end of the input, so an empty split list feeds it
    // uncut. Offsets must ascend; one at or below `from` feeds nothing.
    const std::size_t to = i < splits.size() ? splits[i] : input.size();
    while (from < to) {
      // Whole frames were taken out after the previous commit, so at this point the next one must
      // still lack something.
      EXPECT_GT(frames.missing(), 0U);
      const auto room = frames.space();
      EXPECT_GE(room.size(), frames.missing());
      if (room.empty()) {  // a reader would spin here
        ADD_FAILURE() << "no room to read into with " << from << " bytes fed";
        return out;
      }
      // The room offered may be larger than the piece or smaller, so a piece can take several
      // rounds.
      const std::size_t n = std::min(room.size(), to - from);
      std::memcpy(room.data(), input.data() + from, n);
      frames.commit(n);
      from += n;
      if (!take()) return out;
    }
  }
  // What end() reports depends on the bytes left over: prefix(10) + "abc" gives an early eof,
  // while nothing, or part of a prefix, gives a plain end.
  out.push_back(describe(frames.end().owned()));
  return out;
}

// Every offset for a short input; for a long one the offsets near its ends and
// a spread in between.
std::vector<std::size_t> split_points(std::size_t size) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k <= size; ++k) {
    // The size test comes first, so the modulo runs only for sizes above 4096 and its divisor is
    // at least 64, never zero. For the 4194316 bytes of the limit case the step is 65536.
    if (size <= 4096 || k < 16 || size - k < 16 || k % (size / 64) == 0) out.push_back(k);
  }
  return out;
}

struct BufferCase {
  std::string name;
  std::string input;
  std::vector<std::string> reads;
};

std::vector<BufferCase> buffer_cases() {
  const std::string big = pattern(MAX_LINK_FRAME_BYTES);
  std::vector<BufferCase> c = {
      {"nothing", "", {"end"}},
      {"whole frames", frame("ab") + frame("xyz"), {"body:ab", "body:xyz", "end"}},
      {"zero length", frame("") + frame("") + frame("ok"), {"body:", "body:", "body:ok", "end"}},
      {"body of exactly the limit", frame(big) + frame("tail"), {describe_body(big), "body:tail", "end"}},
      {"length one above the limit",
       prefix(MAX_LINK_FRAME_BYTES + 1) + "abc",
       {"error invalid_data: frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"}},
      {"largest length",
       frame("a") + "\xff\xff\xff\xff",
       {"body:a", "error invalid_data: frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304"}},
      {"end right after the prefix", frame("a") + prefix(5), {"body:a", "error unexpected_eof: early eof"}},
      {"end inside the body", prefix(10) + "abc", {"error unexpected_eof: early eof"}},
  };
  // Starts at 1, as a stream ending between frames is already covered by "whole frames".
  for (std::size_t k = 1; k < 4; ++k) {
    c.push_back({"end after " + std::to_string(k) + " prefix bytes", frame("x") + prefix(7).substr(0, k),
                 {"body:x", "end"}});
  }
  return c;
}

TEST(LinkFrameBuffer, SameFramesAndEndWhereverTheInputIsSplit) {
  for (const BufferCase& c : buffer_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut(c.input, {}, brinewick::link::LinkFrameBuffer::kDefaultCapacity), c.reads);
    // Starting capacities of nothing, exactly one "xyz" frame (4 + 3 bytes), and more than the
    // short frames need, so that growing and reusing the buffer both meet each split point.
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{7}, std::size_t{64}}) {
      for (const std::size_t k : split_points(c.input.size())) {
        SCOPED_TRACE("capacity " + std::to_string(capacity) + ", split at " + std::to_string(k));
        const auto got = cut(c.input, {k}, capacity);
        EXPECT_EQ(got, c.reads);
        if (got != c.reads) break;  // one report per case and capacity is enough
      }
    }
    // Feeding the 4 MiB case bytewise would take millions of rounds, so it is left to the single
    // splits above.
    if (c.input.size() <= 4096) {
      std::vector<std::size_t> every_byte(c.input.size());
      for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
      EXPECT_EQ(cut(c.input, every_byte, 0), c.reads) << "one byte at a time";
    }
  }
}

TEST(LinkFrameBuffer, AsksOnlyForWhatTheNextFrameLacks) {
  brinewick::link::LinkFrameBuffer frames(64);
  // Nine bytes of a whole frame, then at offset 9 a prefix whose length is one over the limit.
  const std::string input = frame("hello") + prefix(MAX_LINK_FRAME_BYTES + 1);
  // Copies n input bytes starting at offset `at`. There is no bounds check, so n must fit in
  // space(); the calls below pass no more than missing() has just reported.
  auto feed = [&](std::size_t n, std::size_t at) {
    std::memcpy(frames.space().data(), input.data() + at, n);
    frames.commit(n);
  };
  EXPECT_EQ(frames.missing(), 4U);
  feed(3, 0);
  EXPECT_EQ(frames.missing(), 1U);
  feed(1, 3);
  // The prefix is now complete and decodes to 5, so the count switches from prefix bytes to body
  // bytes.
  EXPECT_EQ(frames.missing(), 5U);
  feed(5, 4);
  // Zero means a result is ready to be taken, not that the stream is over.
  EXPECT_EQ(frames.missing(), 0U);
  EXPECT_EQ(describe(frames.buffered()->owned()), "body:hello");
  EXPECT_FALSE(frames.buffered());
  feed(4, 9);
  // An over-long length is reported on every call and never asked to be read.
  EXPECT_EQ(frames.missing(), 0U);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(describe(frames.buffered()->owned()),
              "error invalid_data: frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304");
  }
}

TEST(LinkFrameFormat, AppendLinkFrameWritesLittleEndianLengthThenBody) {
  std::string out = "pre";
  append_link_frame(out, "hello");
  // Three bytes already present, four of prefix and five of body make 12, which shows that the
  // function appends rather than overwrites.
  EXPECT_EQ(out, std::string("pre\x05\0\0\0hello", 12));
  append_link_frame(out, "");
  EXPECT_EQ(out.substr(12), std::string(4, '\0'));

  // Four different bytes reveal any reordering. The round trip alone would pass if both functions
  // used the same wrong order, so the first byte is checked too: it must be the lowest, 0x04.
  const auto p = encode_prefix(0x01020304);
  EXPECT_EQ(brinewick::link::decode_prefix(p), 0x01020304U);
  EXPECT_EQ(p[0], 0x04);
}

TEST(LinkFrameFormat, ErrorTexts) {
  EXPECT_EQ(brinewick::util::os_error_text(ENOENT), "No such file or directory (os error 2)");

  const brinewick::Status large = brinewick::link::frame_too_large(5000000);
  EXPECT_EQ(large.code(), brinewick::Status::Code::invalid_input);
  EXPECT_EQ(large.message(), "frame 5000000 bytes exceeds MAX_FRAME_BYTES=4194304");

  const brinewick::Status eof = brinewick::link::early_eof();
  EXPECT_EQ(eof.code(), brinewick::Status::Code::unavailable);
  EXPECT_EQ(eof.message(), "early eof");

  // Same code as early_eof(), but with an errno detail, the difference describe() relies on. The
  // 111 in the message is Linux's number for ECONNREFUSED.
  const brinewick::Status os = brinewick::link::os_failure(ECONNREFUSED);
  EXPECT_EQ(os.code(), brinewick::Status::Code::unavailable);
  EXPECT_EQ(os.detail("errno"), std::to_string(ECONNREFUSED));
  EXPECT_EQ(os.message(), "Connection refused (os error 111)");
}

// Descriptor -1 is never valid, so both calls fail with EBADF without needing a socket. The read
// reports it inside its outcome, the write through the returned status.
TEST(LinkFrameFormat, BlockingCallsReportOsErrors) {
  const LinkFrameRead r = brinewick::link::read_link_frame_blocking(-1);
  EXPECT_EQ(describe(r), "error os(9): Bad file descriptor (os error 9)");
  EXPECT_EQ(brinewick::link::write_link_frame_blocking(-1, "x").detail("errno"), std::to_string(EBADF));
}

}  // namespace
