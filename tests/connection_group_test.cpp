// The connection group of an event loop: its mirror of the ring, and what a
// subscriber connection takes from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "broadcast/channel.h"
#include "event/published_event.h"
#include "metrics/metrics.h"
#include "ws_server/connection_group.h"
#include "ws_server/subscriber.h"

namespace {

namespace asio = boost::asio;
using brinewick::EventPtr;
using brinewick::PublishedEvent;
using brinewick::ws::ConnectionGroup;
using brinewick::ws::EventMirror;
using Sender = brinewick::broadcast::Sender<PublishedEvent>;

EventPtr event(std::int64_t time_us) {
  brinewick::Event e;
  e.did = "did:plc:group";
  e.time_us = time_us;
  e.kind = brinewick::EventKind::Identity;
  e.identity.emplace();
  return std::make_shared<const PublishedEvent>(std::move(e));
}

TEST(EventMirror, FindsTheOldestHeldEventPastLapsAndHoles) {
  EventMirror m(4);
  m.start_at(10);
  for (int i = 0; i < 3; ++i) m.push(event(i));  // 10, 11, 12
  m.skip(2);                                     // 13, 14 never taken
  m.push(event(15));                             // 15 overwrites 11's slot
  struct Case {
    std::uint64_t from, first_held;
  };
  const Case cases[] = {{10, 12}, {11, 12}, {12, 12}, {13, 15}, {14, 15}, {15, 15}, {16, 16}};
  for (const auto& c : cases) EXPECT_EQ(m.first_held_from(c.from), c.first_held) << c.from;
  EXPECT_EQ(m.at(11), nullptr) << "overwritten";
  EXPECT_EQ(m.at(13), nullptr) << "never taken";
  EXPECT_NE(m.at(15), nullptr);
}

// A subscriber connection on a loopback socket, read from the client's end.
class Client {
 public:
  Client(asio::io_context& io, const Sender& tx, ConnectionGroup& group) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    asio::ip::tcp::socket server_end(io);
    acceptor.accept(server_end);
    auto state = std::make_shared<brinewick::ws::ServerState>(brinewick::ws::ServerState{tx, 10, {}});
    brinewick::ws::start_subscriber(std::move(server_end), "", {}, state, std::move(*state->slots->try_take(1)),
                                    group);
  }
  ~Client() { ::close(fd_); }

  // Text frames that arrived within the time, as their payloads.
  std::vector<std::string> read(asio::io_context& io, std::size_t n) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      io.poll();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      char tmp[65536];
      const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) break;
      buf_.append(tmp, static_cast<std::size_t>(r));
      while (buf_.size() >= 2) {
        const std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7f;  // events here are short
        if (buf_.size() < 2 + len) break;
        got.push_back(buf_.substr(2, len));
        buf_.erase(0, 2 + len);
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// A connection starting after its loop's group has mirrored events sent
// before it takes none of them, and takes the next one at once.
TEST(ConnectionGroup, ConnectionTakesEventsSentFromItsStartOn) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  auto tx = Sender::create(1024);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  tx.send(event(1));
  io.poll();  // mirrored, with no connection to take it
  Client c(io, tx, group);
  tx.send(event(2));
  const auto got = c.read(io, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"time_us\":2"), std::string::npos) << got[0];
}

// The loop itself falls behind the ring: the events it never took are a gap
// each of its connections is told of exactly, and the stream goes on.
TEST(ConnectionGroup, EventsTheLoopNeverTookAreReportedAsTheExactGap) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  auto tx = Sender::create(1024);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  Client c(io, tx, group);
  io.poll();
  const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();
  // The loop does not run while 1024 + 300 events are sent: the ring keeps
  // the newest 1024.
  for (int i = 0; i < 1024 + 300; ++i) tx.send(event(i));
  const auto got = c.read(io, 1024);
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_NE(got.front().find("\"time_us\":300,"), std::string::npos) << got.front();
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, 300u);
}

}  // namespace
