#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "server/ws_server/stream/gather_write.h"

namespace {

namespace asio = boost::asio;
namespace ws = brinewick::ws;
using asio::ip::tcp;

struct Pair {
  asio::io_context io;
  tcp::socket writer{io};
  tcp::socket reader{io};

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    writer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    // A small send buffer makes the kernel take the ranges in many pieces,
    // cutting through them at arbitrary points.
    writer.set_option(asio::socket_base::send_buffer_size(4096));
  }
};

// More ranges than one system call may carry and more bytes than the socket
// buffer holds, read slowly on the other side: the bytes arrive complete and
// in order, whatever the points where the kernel cut the writes.
TEST(GatherWrite, LongSequencesArriveWholeAndInOrder) {
  std::vector<std::string> ranges;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    // Mostly message-sized (copied into the staging buffer), a few that take
    // several writes each (handed over in place), and some empty ones.
    const std::size_t size = i % 500 == 0 ? 200000 : i % 97 == 0 ? 0 : 1 + (i * 7919) % 1500;
    std::string r(size, '\0');
    for (std::size_t j = 0; j < size; ++j) r[j] = static_cast<char>((i * 31 + j) % 251);
    ranges.push_back(std::move(r));
    expected += ranges.back();
  }

  Pair p;
  std::string received;
  std::thread slow_reader([&] {
    std::vector<char> buf(9973);
    boost::system::error_code ec;
    // Reads to the end, or stops early once more bytes came than were sent.
    while (!ec && received.size() <= expected.size()) {
      const std::size_t n = p.reader.read_some(asio::buffer(buf), ec);
      received.append(buf.data(), n);
    }
    p.reader.set_option(asio::socket_base::linger(true, 0));
    p.reader.close();
  });

  ws::GatherWriteResult result;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        result = co_await ws::gather_write(p.writer, ranges.size(),
                                           [&](std::size_t i) { return std::string_view(ranges[i]); });
        p.writer.close();
      },
      asio::detached);
  p.io.run();
  slow_reader.join();

  EXPECT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.written, ranges.size());
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "bytes differ from the concatenated ranges";
}

// A peer that is gone ends the write with the error, counting only the
// ranges that were handed over whole.
TEST(GatherWrite, ResetPeerEndsWithTheError) {
  Pair p;
  p.reader.set_option(asio::socket_base::linger(true, 0));
  p.reader.close();  // sends a reset

  const std::string big(1 << 20, 'x');
  ws::GatherWriteResult result;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 64 && !result.error; ++i) {
          result = co_await ws::gather_write(p.writer, 4, [&](std::size_t) { return std::string_view(big); });
        }
      },
      asio::detached);
  p.io.run();
  EXPECT_TRUE(result.error == asio::error::connection_reset || result.error == asio::error::broken_pipe)
      << result.error.message();
  EXPECT_LT(result.written, 4u);
}

}  // namespace
