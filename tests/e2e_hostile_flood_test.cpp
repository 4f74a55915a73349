// Clients that send too much, too fast, or hold their place without taking
// part, against the real server: what a well-behaved subscriber beside them
// still gets (every event, and how late), what the server holds meanwhile,
// and how the offenders are sent away.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using namespace testing_support::hostile;

std::string limited(const std::string& reason) {
  return "brinewick_server_subscribers_limited_total{reason=\"" + reason + "\"}";
}

// An options message of about `bytes` bytes that sets a DID filter.
std::string options_of_size(std::size_t bytes) {
  std::string dids;
  for (int i = 0; dids.size() + 40 < bytes; ++i) {
    if (i > 0) dids += ",";
    dids += "\"did:plc:flood" + std::to_string(i) + "\"";
  }
  return R"({"type":"options_update","payload":{"wantedDids":[)" + dids + "]}}";
}

// The CPUs this process (and so the server it starts) may run on: the
// server runs one subscriber loop per CPU.
int cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A connection that, once upgraded, sends `first` and then `unit` over and
// over as fast as the socket takes it, on a thread of its own, until the
// server closes it or the time is up. It wants no events. Records the Close
// the server sent, when one arrived before the connection ended.
class Flooder {
 public:
  Flooder(std::uint16_t port, std::string first, std::string unit, std::chrono::milliseconds for_how_long)
      : client_(std::make_unique<WsClient>()) {
    upgraded_ = client_->connect(port, "/subscribe?wantedCollections=flood.none").status == 101;
    if (upgraded_ && !first.empty()) client_->send_raw(first);
    thread_ = std::thread([this, unit = std::move(unit), for_how_long] {
      const auto deadline = std::chrono::steady_clock::now() + for_how_long;
      // Blocks at most this long per send, so the deadline holds.
      timeval tv{0, 100'000};
      ::setsockopt(client_->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string batch;
      while (batch.size() < 64 * 1024) batch += unit;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(client_->fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (n > 0) sent_ += static_cast<std::size_t>(n);
      }
      // What the server said last: its Close, when it sent one.
      for (int i = 0; i < 100; ++i) {
        auto f = client_->read_frame(2000ms);
        if (f.opcode == kClose) {
          close_ = f.payload;
          break;
        }
        if (f.opcode < 0) break;
      }
    });
  }
  ~Flooder() { join(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool upgraded() const { return upgraded_; }
  // REQUIRES: joined.
  const std::string& close() const { return close_; }
  std::size_t sent() const { return sent_; }

 private:
  std::unique_ptr<WsClient> client_;
  bool upgraded_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::string close_;
  std::thread thread_;
};

// The server with options by message on, as most of these attacks need.
class HostileFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(ServerSettings{"max_subscribers = 1000", "", "live_options = true", "info", {}});
    ASSERT_TRUE(server_->ready());
  }
  Server& server() { return *server_; }
  std::unique_ptr<Server> server_;
};

std::uint16_t close_code(const std::string& payload) {
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                    static_cast<unsigned char>(payload[1]));
}

// One flooding connection on every loop, of each kind: the reference
// subscriber, which shares a loop with one of them, still gets every event
// in good time, and each flooder is closed for the limit it crossed (1008).
TEST(HostileFloods, FloodersOnEveryLoopDoNotHoldUpTheOthers) {
  struct Case {
    const char* name;
    bool live_options;  // text messages are options messages then
    std::string first;  // sent once
    std::string unit;   // then sent over and over
    const char* limit;  // the limit they cross first, when only one can be
  };
  const std::vector<Case> cases = {
      {"pings", false, "", client_frame(kPing, "p"), "frame_rate"},
      {"pongs nobody asked for", false, "", client_frame(kPong, "u"), "frame_rate"},
      // A thousand of these cross the frame and the byte limit together.
      {"64 KiB text messages", false, "", client_frame(kText, std::string(64 * 1024, 't')), nullptr},
      {"1 MiB binary messages", false, "", client_frame(kBinary, std::string(1024 * 1024, 'b')), "data_rate"},
      {"endless empty continuations", false, client_frame(kText, "", false), client_frame(kContinuation, "", false),
       "frame_rate"},
      {"85 KB options messages", true, "", client_frame(kText, options_of_size(85'000)), "options_rate"},
  };
  // A sanitized server validates text many times slower: with a flooder on
  // each of many loops, reaching the byte limit alone takes it minutes on a
  // busy machine. There two flooders stand for the rest.
  const int loops = kSanitized ? std::min(cpus(), 2) : cpus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(ServerSettings{"", "", c.live_options ? "live_options = true" : "", "info", {}});
    ASSERT_TRUE(server.ready());
    // The flooders first, one per loop (each goes to the least loaded one),
    // then the reference subscriber, on a loop with one of them.
    std::vector<std::unique_ptr<Flooder>> flooders;
    for (int i = 0; i < loops; ++i) {
      // Long enough for a slow (sanitized) server to reach the limit; a
      // flooder stops as soon as it is closed.
      flooders.push_back(std::make_unique<Flooder>(server.ws_port(), c.first, c.unit, 30s));
      ASSERT_TRUE(flooders.back()->upgraded());
    }
    ReferenceSubscriber reference(server.subscribe());
    // Its place in the stream is taken when its loop starts it.
    ASSERT_TRUE(server.wait_metric(kOpened, loops + 1));

    constexpr std::int64_t kEvents = 3000;
    PacedFeed feed(server.translator(), 2000, kEvents);
    ASSERT_TRUE(feed.wait(20s));
    EXPECT_TRUE(reference.wait_for(kEvents, 10s)) << reference.received() << " of " << kEvents << "\n"
                                                  << " sent " << feed.sent();
    const double p99 = reference.latency_ms(0.99);
    const long rss = rss_kib(server.pid());
    std::printf("[ figures ] %d x %s: %zu of %lld events, p99 %.1f ms, RSS %ld KiB\n", loops, c.name,
                reference.received(), static_cast<long long>(kEvents), p99, rss);
    // The target is 50 ms; the bound leaves room for a loaded test machine.
    EXPECT_LT(p99, 500.0);
    if (!kSanitized) {
      EXPECT_LT(rss, 512 * 1024);
    }

    // Closed for the limit of their kind; a flood of large frames may cross
    // the frame and the byte limit at about the same time.
    auto limited_all = [&] {
      return server.metric(limited("frame_rate")) + server.metric(limited("data_rate")) +
             server.metric(limited("options_rate"));
    };
    for (int i = 0; i < 600 && limited_all() < loops; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(limited_all(), loops);
    if (c.limit != nullptr) {
      EXPECT_EQ(server.metric(limited(c.limit)), loops);
    }
    for (auto& f : flooders) f->join();
    // A Close can be lost to the reset that closing on unread bytes sends;
    // each one that arrived says why.
    for (auto& f : flooders) {
      if (!f->close().empty()) {
        EXPECT_EQ(close_code(f->close()), 1008);
      }
    }
    EXPECT_TRUE(server.wait_metric(kConnected, 1, 10s));
    EXPECT_TRUE(server.running());
  }
}

// Many large options messages at once: what their buffers hold together is
// bounded (the ones the shared budget has no room for are closed with 1013),
// and it is given back to the system once they are handled.
TEST_F(HostileFlood, LargeOptionsMessagesAreBoundedAndGivenBack) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitized server say little";
  const long baseline = rss_kib(server().pid());
  // Just under the 1 MiB limit, valid, and changing nothing.
  const std::string padded = R"({"type":"options_update","payload":{},"pad":")" + std::string(1024 * 1024 - 60, 'x') + "\"}";
  const std::string message = client_frame(kText, padded);
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<WsClient>> clients;
  long peak = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(server().subscribe());
    // All but the last byte: the message stays in the server's hands.
    clients.back()->send_raw(message.substr(0, message.size() - 1));
    if (i % 20 == 19) peak = std::max(peak, rss_kib(server().pid()));
  }
  std::this_thread::sleep_for(300ms);
  peak = std::max(peak, rss_kib(server().pid()));
  for (auto& c : clients) c->send_raw(message.substr(message.size() - 1));
  std::this_thread::sleep_for(300ms);
  peak = std::max(peak, rss_kib(server().pid()));
  const std::int64_t busy = server().metric(limited("options_budget"));
  clients.clear();
  ASSERT_TRUE(server().wait_metric(kConnected, 0, 15s));
  std::this_thread::sleep_for(200ms);
  const long after = rss_kib(server().pid());
  std::printf("[ figures ] %d options messages of 1 MiB: RSS %ld -> peak %ld -> %ld KiB after; %lld refused\n",
              kClients, baseline, peak, after, static_cast<long long>(busy));
  EXPECT_GT(busy, 0);
  EXPECT_LT(peak, baseline + 160 * 1024);
  EXPECT_LT(after, baseline + 32 * 1024);
}

// Filters with more entries than allowed are refused, by query (400) and by
// options message (1008); at the limit, a hundred subscribers fit in a
// bounded memory.
TEST_F(HostileFlood, FilterEntriesAreCapped) {
  auto dids = [](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += (i ? "," : "") + std::string("did:plc:") + std::to_string(1000000 + i);
    return q;
  };
  {
    WsClient c;
    const auto answer = c.connect(server().ws_port(), "/subscribe?wantedDids=" + dids(10'001));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Failed to deserialize query string: wantedDids: more than 10000 entries");
  }
  {
    std::string many;
    for (int i = 0; i < 1001; ++i) many += "&wantedCollections=app.c" + std::to_string(i);
    WsClient c;
    const auto answer = c.connect(server().ws_port(), "/subscribe?" + many.substr(1));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Failed to deserialize query string: wantedCollections: more than 1000 entries");
  }
  {
    auto c = server().subscribe();
    std::string list;
    for (int i = 0; i < 10'001; ++i) list += (i ? ",\"" : "\"") + std::string("did:plc:") + std::to_string(i) + "\"";
    c->send_frame(kText, R"({"type":"options_update","payload":{"wantedDids":[)" + list + "]}}");
    const auto f = c->read_frame(10s);
    EXPECT_EQ(f.opcode, kClose);
    EXPECT_EQ(f.payload, close_payload(1008, "wantedDids: more than 10000 entries"));
  }
  if (kSanitized) return;
  const long baseline = rss_kib(server().pid());
  std::vector<std::unique_ptr<WsClient>> at_limit;
  const std::string query = "/subscribe?wantedDids=" + dids(10'000);
  for (int i = 0; i < 100; ++i) at_limit.push_back(server().subscribe(query));
  ASSERT_TRUE(server().wait_metric(kConnected, 100));
  const long held = rss_kib(server().pid());
  std::printf("[ figures ] 100 subscribers of 10,000 DIDs: RSS %ld -> %ld KiB\n", baseline, held);
  EXPECT_LT(held, 512 * 1024);
}

// Places held by connections that take part in nothing: some never read,
// some never say hello. Each is closed after its timeout, counted, and a
// new subscriber gets in.
TEST(HostileSquatters, HeldPlacesAreFreedByTheirTimeouts) {
  Server server(ServerSettings{"max_subscribers = 16\nsubscriber_write_timeout_secs = 2", "",
                               "live_options = true\nhello_timeout_secs = 2", "info", {}});
  ASSERT_TRUE(server.ready());
  std::vector<std::unique_ptr<WsClient>> squatters;
  for (int i = 0; i < 8; ++i) {
    squatters.push_back(server.subscribe());
    squatters.back()->limit_receive_buffer(4096);
  }
  for (int i = 0; i < 8; ++i) squatters.push_back(server.subscribe("/subscribe?requireHello=true"));
  ASSERT_TRUE(server.wait_metric(kConnected, 16));
  {
    WsClient late;
    EXPECT_EQ(late.connect(server.ws_port(), "/subscribe").status, 503);
  }
  // Enough to fill the non-readers' sockets many times over.
  PacedFeed feed(server.translator(), 2000, 8000, 2000);
  EXPECT_TRUE(server.wait_metric(limited("hello_timeout"), 8, 10s)) << server.metric(limited("hello_timeout"));
  EXPECT_TRUE(server.wait_metric(limited("write_timeout"), 8, 15s)) << server.metric(limited("write_timeout"));
  EXPECT_TRUE(server.wait_metric(kConnected, 0, 10s));
  EXPECT_EQ(server.metric(dropouts("send_error")), 8);
  EXPECT_EQ(server.metric(dropouts("recv_error")), 8);
  // The silent ones were told why.
  const auto f = squatters[8]->read_frame(5s);
  EXPECT_EQ(f.opcode, kClose);
  EXPECT_EQ(f.payload, close_payload(1008, "no options message in time"));
  auto newcomer = server.subscribe();
  EXPECT_TRUE(server.wait_metric(kConnected, 1));
  feed.stop();
}

}  // namespace
