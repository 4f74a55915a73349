// The connection group of an event loop: its mirror of the ring, and what a
// subscriber connection takes from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// A commit whose record is a string of `record_bytes` bytes.
EventPtr large_event(std::int64_t time_us, std::size_t record_bytes) {
  brinewick::Event e;
  e.did = "did:plc:group";
  e.time_us = time_us;
  e.commit.emplace();
  e.commit->collection = "app.bsky.feed.post";
  e.commit->record = brinewick::RecordJson::from_canonical("\"" + std::string(record_bytes, 'x') + "\"");
  return std::make_shared<const PublishedEvent>(std::move(e));
}

std::int64_t time_us_of(const std::string& json) {
  const auto at = json.find("\"time_us\":");
  return at == std::string::npos ? -1 : std::strtoll(json.c_str() + at + 10, nullptr, 10);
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

// Events the ring has let go are let go here too, and are not found again.
TEST(EventMirror, ReleasesWhatTheRingNoLongerHolds) {
  EventMirror m(8);
  m.start_at(20);
  std::vector<std::weak_ptr<const PublishedEvent>> pushed;
  for (int i = 0; i < 6; ++i) {  // 20..25
    auto e = event(i);
    pushed.push_back(e);
    m.push(std::move(e));
  }
  m.release_before(23);
  for (std::uint64_t seq = 20; seq < 23; ++seq) EXPECT_EQ(m.at(seq), nullptr) << seq;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pushed[i].expired()) << i;
  EXPECT_NE(m.at(23), nullptr);
  EXPECT_EQ(m.first_held_from(20), 23u);
  m.release_before(21);  // behind what was released: nothing changes
  EXPECT_EQ(m.first_held_from(20), 23u);
  m.release_before(1000);  // past the tail: everything goes, the tail stays
  EXPECT_EQ(m.first_held_from(20), 26u);
  EXPECT_EQ(m.tail(), 26u);
  for (const auto& p : pushed) EXPECT_TRUE(p.expired());
}

// A subscriber connection on a loopback socket, read from the client's end.
class Client {
 public:
  // small_buffers: both ends' socket buffers as small as the kernel allows,
  // so that a large event does not fit until the client reads.
  Client(asio::io_context& io, const Sender& tx, ConnectionGroup& group, bool small_buffers = false) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    if (small_buffers) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    asio::ip::tcp::socket server_end(io);
    acceptor.accept(server_end);
    if (small_buffers) server_end.set_option(asio::socket_base::send_buffer_size(small));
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
        std::size_t len = static_cast<std::uint8_t>(buf_[1]) & 0x7f;
        std::size_t head = 2;
        if (len >= 126) {
          head += len == 126 ? 2 : 8;
          if (buf_.size() < head) break;
          len = 0;
          for (std::size_t k = 2; k < head; ++k) len = len << 8 | static_cast<std::uint8_t>(buf_[k]);
        }
        if (buf_.size() < head + len) break;
        got.push_back(buf_.substr(head, len));
        buf_.erase(0, head + len);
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

// The loop itself falls behind the ring, lapped in events or past the
// ring's byte bound: the events it never took are a gap each of its
// connections is told of exactly, and the stream goes on.
TEST(ConnectionGroup, EventsTheLoopNeverTookAreReportedAsTheExactGap) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    int sent;
    std::size_t kept;  // the newest ones the ring still holds
  };
  const std::uint64_t each = event(0)->footprint();
  const Case cases[] = {
      {"lapped in events", 0, 1024 + 300, 1024},
      {"dropped for bytes", 10 * each, 25, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
    auto tx = Sender::create(1024, c.max_bytes);
    ConnectionGroup group(io.get_executor(), tx);
    group.start();
    Client client(io, tx, group);
    io.poll();
    const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();
    // The loop does not run while they are sent.
    for (int i = 0; i < c.sent; ++i) tx.send(event(i));
    const auto got = client.read(io, c.kept);
    ASSERT_EQ(got.size(), c.kept);
    EXPECT_EQ(time_us_of(got.front()), c.sent - static_cast<int>(c.kept)) << got.front();
    EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, c.sent - c.kept);
  }
}

// A connection stuck in a write while the ring drops, for its byte bound,
// events the connection has not taken: the loop lets them go at once (only
// what the connection was writing stays alive), and once the connection
// writes again it is told of exactly those it missed.
TEST(ConnectionGroup, EventsDroppedWhileAConnectionWaitsAreLetGoAndReportedAsTheGap) {
  constexpr std::size_t kRecord = 256 * 1024;  // far more than both small socket buffers take
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls only, never stopped for lack of work
  const std::uint64_t each = large_event(0, kRecord)->footprint();
  auto tx = Sender::create(1024, 3 * each);
  ConnectionGroup group(io.get_executor(), tx);
  group.start();
  Client client(io, tx, group, true);
  io.poll();
  const auto lagged_before = brinewick::metrics::subscriber_events_lagged_total().get();

  std::vector<std::weak_ptr<const PublishedEvent>> sent;
  auto send = [&](std::int64_t t) {
    auto e = large_event(t, kRecord);
    sent.push_back(e);
    tx.send(std::move(e));
  };
  send(0);
  io.poll();  // the connection writes a part of event 0 and waits
  for (int t = 1; t <= 3; ++t) send(t);
  io.poll();  // mirrored, not taken: the connection still waits
  EXPECT_NE(group.mirror().at(1), nullptr);
  for (int t = 4; t <= 6; ++t) send(t);
  io.poll();  // the ring holds 4, 5 and 6
  EXPECT_EQ(tx.head(), 4u);
  for (std::uint64_t seq = 1; seq < 4; ++seq) {
    EXPECT_EQ(group.mirror().at(seq), nullptr) << seq;
    EXPECT_TRUE(sent[seq].expired()) << seq;
  }
  EXPECT_FALSE(sent[0].expired()) << "the connection is still writing it";
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get(), lagged_before);

  const auto got = client.read(io, 4);
  std::vector<std::int64_t> times;
  for (const auto& m : got) times.push_back(time_us_of(m));
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 4, 5, 6}));
  EXPECT_EQ(brinewick::metrics::subscriber_events_lagged_total().get() - lagged_before, 3u);
}

}  // namespace
