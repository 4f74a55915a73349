// The real server against traffic meant to make it hold memory without end:
// records of a megabyte each, and collections by the hundred thousand (anyone
// can create records of any collection). The ring is bounded in bytes and the
// relay series in number, so the server's memory and its metrics page stay
// bounded while a well-behaved subscriber keeps getting its events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace testing_support::hostile;

constexpr const char* kLagged = "brinewick_server_subscriber_events_lagged_total";

// The metrics page, as the public listener also serves it.
std::string metrics_page(Server& server) { return http_request(server.ws_port(), "GET", "/metrics").body; }

// The server's resident memory, sampled while `busy` holds, at most for the
// time given; returns the highest figure seen.
template <class Busy>
long peak_rss_while(const Server& server, Busy busy, std::chrono::milliseconds timeout) {
  long peak = rss_kib(server.pid());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    peak = std::max(peak, rss_kib(server.pid()));
  }
  return std::max(peak, rss_kib(server.pid()));
}

// Waits until the reader has had n events, or none new for `quiet`; returns
// how many it had.
std::size_t settle(const ReferenceSubscriber& reader, std::size_t n, std::chrono::milliseconds quiet,
                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = reader.received();
  auto last_change = std::chrono::steady_clock::now();
  while (seen < n && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - last_change < quiet) {
    std::this_thread::sleep_for(10ms);
    if (const std::size_t now = reader.received(); now != seen) {
      seen = now;
      last_change = std::chrono::steady_clock::now();
    }
  }
  return seen;
}

// Reads a client's events until none comes for `quiet`; returns how many.
std::size_t drain_events(WsClient& c, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  std::size_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto f = c.read_frame(quiet);
    if (f.opcode != kText) break;
    if (time_us_of(f.payload) >= 0) ++n;
  }
  return n;
}

// Records of a megabyte at 200 events/s, read by a reference subscriber,
// while a second subscriber reads nothing. With the default byte bound
// (256 MiB) the ring holds some eighty of them rather than four thousand;
// the idle subscriber holds only what it was writing when it stopped, and
// once it reads again it is told of every event it missed, like any lapped
// subscriber: both subscribers' gaps add up to the lag counter exactly.
TEST(MemoryBound, MegabyteRecordsStayWithinTheRingBytes) {
  constexpr double kRate = 200;
  constexpr std::int64_t kEvents = 800;  // four seconds
  constexpr std::size_t kRecord = 1 << 20;
  Server server("", "info");
  ASSERT_TRUE(server.ready());
  ReferenceSubscriber reader(server.subscribe());
  // Its receive buffer is left as it is: a tiny one makes the kernel drop
  // what arrives and the sender back off for seconds once it reads again.
  auto idle = server.subscribe();
  ASSERT_TRUE(server.wait_metric(kConnected, 2));
  const long start_kib = rss_kib(server.pid());

  PacedFeed feed(server.translator(), kRate, kEvents, kRecord);
  const long peak_kib = peak_rss_while(server, [&] { return feed.sent() < kEvents; }, 30s);
  ASSERT_TRUE(feed.wait(10s));
  const auto sent = static_cast<std::size_t>(feed.sent());
  settle(reader, sent, 2s, 20s);
  const long settled_kib = rss_kib(server.pid());
  const bool idle_open = server.metric(kConnected) == 2;

  // The idle one reads again: what the kernel's buffers took, then the
  // gap, then what the ring still held.
  const std::size_t idle_read = drain_events(*idle, 3s, 30s);
  const std::size_t read = reader.received();  // long settled by now
  const std::int64_t lagged = server.metric(kLagged);

  std::printf(
      "1 MiB records at %.0f/s: %zu sent, reference subscriber got %zu (p50 %.1f ms, p99 %.1f ms), idle one "
      "%zu after it read again; server RSS %ld KiB at start, %ld KiB at peak, %ld KiB after; lagged %lld\n",
      kRate, sent, read, reader.latency_ms(0.5), reader.latency_ms(0.99), idle_read, start_kib, peak_kib,
      settled_kib, static_cast<long long>(lagged));
  RecordProperty("rss_start_kib", std::to_string(start_kib));
  RecordProperty("rss_peak_kib", std::to_string(peak_kib));
  RecordProperty("reference_received", std::to_string(read));

  EXPECT_EQ(sent, static_cast<std::size_t>(kEvents));
  // A loaded machine may make the reader fall behind the ring now and then
  // (a sanitized server may be slower than the feed altogether); what it
  // misses is a gap it is told of, not a stall.
  EXPECT_GE(read, kSanitized ? 1 : sent * 9 / 10);
  EXPECT_TRUE(idle_open) << "the idle subscriber is lagged, not closed, within this time";
  EXPECT_LT(idle_read, sent / 2) << "the idle subscriber cannot have been kept every event";
  EXPECT_EQ(static_cast<std::size_t>(lagged), (sent - read) + (sent - idle_read));
  EXPECT_TRUE(server.wait_log("subscriber lagged, event gap; continuing", 1, 1s));
  if (!kSanitized) {
    EXPECT_LT(peak_kib, 512 * 1024) << "the ring is bounded in bytes";
  }
  EXPECT_TRUE(server.running());
}

// A commit of its own collection, `i` in the collection name.
std::string event_in_collection(std::int64_t i) {
  return "{\"did\":\"did:plc:hostile\",\"time_us\":" + std::to_string(now_us()) +
         ",\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"create\",\"collection\":"
         "\"com.example.hostile.c" +
         std::to_string(i) + "\",\"rkey\":\"k\",\"record\":{\"n\":" + std::to_string(i) + "}}}";
}

// 200,000 distinct collections delivered to a subscriber: the first 1000
// (the default limit) get series of their own, the rest count under
// "<other>", the sixteen created in advance stay, and the page and the
// server's memory stay small.
TEST(MemoryBound, DistinctCollectionsKeepTheMetricsPageBounded) {
  constexpr std::int64_t kCollections = 200000;
  constexpr std::int64_t kPerSecond = 50000;
  Server server("", "info");
  ASSERT_TRUE(server.ready());
  ReferenceSubscriber reader(server.subscribe());
  ASSERT_TRUE(server.wait_metric(kConnected, 1));
  const std::size_t page_before = metrics_page(server).size();
  const long start_kib = rss_kib(server.pid());

  std::atomic<bool> done{false};
  std::thread feed([&] {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kCollections; ++i) {
      if (i % 1000 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / kPerSecond));
      if (!server.translator().send_frame(event_in_collection(i))) break;
    }
    done = true;
  });
  long peak_kib = peak_rss_while(server, [&] { return !done; }, 60s);
  feed.join();
  settle(reader, kCollections, 2s, 20s);
  std::this_thread::sleep_for(200ms);  // the last deliveries' counts reach the metrics
  const std::size_t read = reader.received();
  const std::string page = metrics_page(server);
  peak_kib = std::max(peak_kib, rss_kib(server.pid()));

  const std::size_t series = count_of(page, "brinewick_relay_events_total{");
  const std::int64_t other = metric_value(page, "brinewick_relay_events_total{collection=\"<other>\"}").value_or(-1);
  std::printf(
      "%lld distinct collections: subscriber got %zu; metrics page %zu bytes before, %zu after, %zu relay event "
      "series, <other> = %lld; server RSS %ld KiB at start, %ld KiB at peak\n",
      static_cast<long long>(kCollections), read, page_before, page.size(), series, static_cast<long long>(other),
      start_kib, peak_kib);
  RecordProperty("page_bytes", std::to_string(page.size()));
  RecordProperty("rss_start_kib", std::to_string(start_kib));
  RecordProperty("rss_peak_kib", std::to_string(peak_kib));

  ASSERT_GT(read, 1000u) << "too few deliveries to pass the limit";
  EXPECT_EQ(series, 16u + 1000u + 1u);
  EXPECT_EQ(other, static_cast<std::int64_t>(read) - 1000);
  for (const char* label : {"app.bsky.feed.post", "app.bsky.graph.follow", "<kind:identity>", "<kind:account>"}) {
    EXPECT_NE(page.find("brinewick_relay_events_total{collection=\"" + std::string(label) + "\"} "), std::string::npos)
        << label;
  }
  EXPECT_LT(page.size(), 1u << 20);
  if (!kSanitized) {
    EXPECT_LT(peak_kib - start_kib, 48 * 1024) << "memory grew with the number of collections";
  }
  EXPECT_TRUE(server.running());
}

}  // namespace
