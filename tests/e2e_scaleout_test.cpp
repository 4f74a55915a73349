// Several hosts behind a load balancer, sharing one Redis stream: three
// servers on 127.0.0.2 to 127.0.0.4, each with a history of its own, HAProxy
// on 127.0.0.1 in front of them, a publisher writing numbered events (each
// one's time_us is its number) into Redis. Subscribers go through HAProxy and
// reconnect with cursor=<the last time_us they saw> whenever they are
// dropped. Whatever fails (a host, Redis), each of them ends with every
// event exactly once, apart from the one event at each reconnect's cursor,
// which the cursor's inclusive rule sends again; and every host's history
// holds the same events.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/redis/client.h"
#include "core/redis/stream_id.h"
#include "support/haproxy.h"
#include "support/hostile.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace testing_support::hostile;

constexpr const char* kStream = "events";
constexpr int kHosts = 3;

// Writes events whose time_us counts up from a start an hour ago (inside the
// history's retention), one entry each in the stream's format, at a steady
// pace on a thread of its own. A write that fails is tried again on a new
// connection after looking at the stream's newest entry, so that what Redis
// acknowledged before a failure is not written twice.
class Publisher {
 public:
  Publisher(const std::string& url, double per_second)
      : url_(url), per_second_(per_second), t0_(now_us() - 3'600'000'000) {}
  ~Publisher() { stop(); }

  void start(std::int64_t count) {
    thread_ = std::thread([this, count] { run(count); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done_;
  }
  std::int64_t t0() const { return t0_; }
  std::int64_t written() const { return written_; }
  std::int64_t retries() const { return retries_; }

 private:
  void run(std::int64_t count) {
    const auto url = *brinewick::redis::parse_url(url_);
    std::unique_ptr<brinewick::redis::Connection> c;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 60s;
    std::int64_t i = 0;
    while (i < count && !stop_ && std::chrono::steady_clock::now() < deadline) {
      if (!c) {
        auto opened = brinewick::redis::Connection::open(url, {200ms, 2000ms});
        if (!opened) {
          ++retries_;
          std::this_thread::sleep_for(50ms);
          continue;
        }
        c = std::move(*opened);
        // Where the stream is: what was written before a failure stays written.
        auto newest = c->command({"XREVRANGE", kStream, "+", "-", "COUNT", "1"});
        if (!newest) {
          c.reset();
          continue;
        }
        if (newest->size() == 1) {
          const auto id = brinewick::redis::parse_stream_id(newest->at(0).at(0).str());
          if (id) i = id->time_us - t0_ + 1;
        }
        written_ = i;
        continue;
      }
      std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(1e6 * static_cast<double>(i) / per_second_)));
      const std::int64_t t = t0_ + i;
      const std::string id = brinewick::redis::StreamId{t, 0}.text();
      const std::string body = event(t);
      const std::string seq = std::to_string(i);
      auto r = c->command({"XADD", kStream, id, brinewick::redis::kEventField, body, brinewick::redis::kSeqField, seq});
      if (!r || r->is_error()) {
        c.reset();
        ++retries_;
        continue;
      }
      written_ = ++i;
    }
    done_ = true;
  }

  const std::string url_;
  const double per_second_;
  const std::int64_t t0_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<std::int64_t> written_{0}, retries_{0};
};

// One host: a server reading the stream, its WebSocket listener on its own
// loopback address, its history in a directory that outlives restarts.
// (The directory is a base of its own, so that it exists before the server's
// settings name it.)
struct HistoryDir {
  TempDir history_;
};
class Host : private HistoryDir, public ServerProcess {
 public:
  Host(int n, const std::string& redis_url)
      : ServerProcess(ServerSettings{.extensions = "history = true\nhistory_path = \"" + history_.file("history") +
                                                   "\"\nredis_url = \"" + redis_url + "\"\nredis_stream = \"" +
                                                   kStream + "\"\n"},
                      ServerStartup{.translator = false,
                                    .ready = ServerStartup::Ready::kNoWait,
                                    .start_now = false,
                                    .ws_ip = "127.0.0." + std::to_string(n + 1)}) {}

  const std::string& address() const { return ws_ip(); }
  std::string backend() const { return address() + ":" + std::to_string(ws_port()); }
  // An absent series reads as -1 here, so that 0 means the server said 0.
  std::int64_t metric(const std::string& series) const {
    return metric_value(metrics_page(), series).value_or(-1);
  }
  HttpResult health() const { return http_request_at(address(), ws_port(), "GET", "/health"); }
  bool wait_health(const std::string& body, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (health().body == body) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Everything the host's history holds from t on, read by a subscriber
  // that connects to it directly; stops at the first quiet second.
  std::vector<std::int64_t> history_from(std::int64_t t) const {
    std::vector<std::int64_t> out;
    WsClient c(address());
    if (c.connect(ws_port(), "/subscribe?cursor=" + std::to_string(t)).status != 101) return out;
    for (int quiet = 0; quiet < 1 && out.size() < 1'000'000;) {
      auto f = c.read_frame(1s);
      if (f.opcode == -1) {
        ++quiet;
        continue;
      }
      if (f.opcode != kText) break;
      out.push_back(time_us_of(f.payload));
    }
    return out;
  }
};

// A subscriber through the load balancer that reconnects with the cursor of
// the last event it saw, as a client of such a service would. Keeps what it
// received, in order, and the cursor of each reconnect.
class ReconnectingSubscriber {
 public:
  explicit ReconnectingSubscriber(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~ReconnectingSubscriber() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool wait_for(std::int64_t last, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (!got_.empty() && got_.back() >= last) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool wait_connected(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!connected_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return connected_;
  }
  std::vector<std::int64_t> received() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::int64_t> cursors() const {
    std::lock_guard lock(mu_);
    return cursors_;
  }
  int connections() const { return connections_; }

 private:
  void run() {
    // Bounded: every attempt and every read has a timeout, and stop() ends it.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      WsClient c;
      std::string target = "/subscribe";
      std::optional<std::int64_t> cursor;
      {
        std::lock_guard lock(mu_);
        if (!got_.empty()) cursor = got_.back();
      }
      if (cursor) target += "?cursor=" + std::to_string(*cursor);
      if (c.connect(port_, target).status != 101) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      ++connections_;
      connected_ = true;
      if (cursor) {
        std::lock_guard lock(mu_);
        cursors_.push_back(*cursor);
      }
      while (!stop_) {
        auto f = c.read_frame(200ms);
        if (f.opcode == -1) continue;
        if (f.opcode != kText) break;  // closed, or the connection ended
        std::lock_guard lock(mu_);
        got_.push_back(time_us_of(f.payload));
      }
      connected_ = false;
    }
  }

  const std::uint16_t port_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> got_;
  std::vector<std::int64_t> cursors_;
  std::atomic<bool> stop_{false}, connected_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// What a reconnecting subscriber must have seen: each event from its first
// one through `last` exactly once and in order, except that the event at a
// reconnect's cursor comes a second time right after the reconnect.
void expect_every_event_once(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& cursors,
                             std::int64_t last) {
  ASSERT_FALSE(got.empty());
  std::vector<std::int64_t> deduped;
  std::size_t repeats = 0;
  for (std::int64_t t : got) {
    if (!deduped.empty() && t == deduped.back()) {
      ++repeats;
      continue;
    }
    deduped.push_back(t);
  }
  EXPECT_LE(repeats, cursors.size()) << "more events came twice than there were reconnects";
  std::int64_t expected = deduped.front();
  std::size_t wrong = 0;
  for (std::int64_t t : deduped) {
    if (t != expected && wrong++ < 5) ADD_FAILURE() << "expected event " << expected << ", got " << t;
    expected = t + 1;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(deduped.back(), last);
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_.emplace(RedisServer::Options{.append_only = true});
    for (int i = 0; i < kHosts; ++i) hosts_.push_back(std::make_unique<Host>(i + 1, redis_->url()));
  }

  void start_hosts() {
    for (auto& h : hosts_) h->start();
    for (auto& h : hosts_) ASSERT_TRUE(h->wait_health("ok", 15s)) << h->log();
  }

  void start_balancer() {
    std::vector<std::string> backends;
    for (auto& h : hosts_) backends.push_back(h->backend());
    balancer_.emplace(Haproxy::Options{.backends = backends});
    ASSERT_TRUE(balancer_->started()) << balancer_->err();
    ASSERT_TRUE(balancer_->wait_backends_up(kHosts));
  }

  std::optional<RedisServer> redis_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::optional<Haproxy> balancer_;
};

TEST_F(ScaleOut, AKilledHostsSubscribersReconnectElsewhereAndMissNothingAndItsHistoryCatchesUp) {
  start_hosts();
  start_balancer();
  constexpr std::int64_t kEvents = 6000;
  Publisher publisher(redis_->url(), 1000);
  publisher.start(kEvents);
  std::vector<std::unique_ptr<ReconnectingSubscriber>> subs;
  for (int i = 0; i < 6; ++i) subs.push_back(std::make_unique<ReconnectingSubscriber>(balancer_->port()));
  for (auto& s : subs) ASSERT_TRUE(s->wait_connected(10s));

  // Mid-stream, one host dies at once.
  std::this_thread::sleep_for(2s);
  hosts_[0]->kill();
  std::this_thread::sleep_for(1s);
  // It comes back while the stream goes on, and catches up from the stream.
  hosts_[0]->start();
  ASSERT_TRUE(publisher.wait(30s));
  const std::int64_t last = publisher.t0() + kEvents - 1;

  int reconnected = 0;
  for (auto& s : subs) {
    ASSERT_TRUE(s->wait_for(last, 20s)) << "a subscriber did not reach the last event";
    s->stop();
    SCOPED_TRACE("subscriber with " + std::to_string(s->connections()) + " connections");
    expect_every_event_once(s->received(), s->cursors(), last);
    reconnected += s->connections() > 1 ? 1 : 0;
  }
  EXPECT_GE(reconnected, 1) << "no subscriber was on the killed host";

  // Every host holds every event, the restarted one included: the same
  // events, in the same order.
  ASSERT_TRUE(hosts_[0]->wait_health("ok", 15s));
  const auto first = hosts_[1]->history_from(publisher.t0());
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(first[i], publisher.t0() + i);
  for (int h : {0, 2}) EXPECT_EQ(hosts_[h]->history_from(publisher.t0()), first) << "host " << h;
}

TEST_F(ScaleOut, ARedisRestartLosesNothing) {
  start_hosts();
  start_balancer();
  constexpr std::int64_t kEvents = 4000;
  Publisher publisher(redis_->url(), 1000);
  publisher.start(kEvents);
  std::vector<std::unique_ptr<ReconnectingSubscriber>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(std::make_unique<ReconnectingSubscriber>(balancer_->port()));
  for (auto& s : subs) ASSERT_TRUE(s->wait_connected(10s));

  std::this_thread::sleep_for(1500ms);
  redis_->stop(/*kill=*/true);  // every write was synced to the append-only file
  std::this_thread::sleep_for(1s);
  redis_->start();
  ASSERT_TRUE(publisher.wait(40s));
  EXPECT_GT(publisher.retries(), 0);
  const std::int64_t last = publisher.t0() + kEvents - 1;
  for (auto& s : subs) {
    ASSERT_TRUE(s->wait_for(last, 20s));
    s->stop();
    expect_every_event_once(s->received(), s->cursors(), last);
    EXPECT_EQ(s->connections(), 1) << "a Redis restart should not drop subscribers";
  }
  const auto first = hosts_[0]->history_from(publisher.t0());
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kEvents));
  for (int h : {1, 2}) EXPECT_EQ(hosts_[h]->history_from(publisher.t0()), first) << "host " << h;
}

TEST_F(ScaleOut, ServersWaitForAnUnreachableRedisAndKeepTheirSubscribers) {
  redis_->stop(/*kill=*/true);
  for (auto& h : hosts_) h->start();
  // Up, taking subscribers, but not attached to their source: the balancer
  // would send no one new to them.
  std::vector<std::unique_ptr<ReferenceSubscriber>> subs;
  for (auto& h : hosts_) {
    ASSERT_TRUE(h->wait_health("translator disconnected", 15s)) << h->log();
    EXPECT_EQ(h->health().status, 503);
    EXPECT_EQ(h->metric("brinewick_server_translator_connected"), 0);
    subs.push_back(std::make_unique<ReferenceSubscriber>(h->subscribe("/subscribe")));
  }
  // Several retries while Redis stays away; the subscribers stay.
  std::this_thread::sleep_for(3s);
  for (auto& h : hosts_) EXPECT_TRUE(h->running()) << h->log();
  for (auto& s : subs) EXPECT_FALSE(s->ended());

  redis_->start();
  for (auto& h : hosts_) ASSERT_TRUE(h->wait_health("ok", 20s)) << h->log();
  constexpr std::int64_t kEvents = 500;
  Publisher publisher(redis_->url(), 1000);
  publisher.start(kEvents);
  ASSERT_TRUE(publisher.wait(20s));
  for (auto& s : subs) EXPECT_TRUE(s->wait_for(kEvents, 10s)) << s->received();
}

}  // namespace
