// The real server with a history under replays that take without giving:
// filtered replays whose clients leave at once, subscribers that replay and
// never read, more replays than the server lets read at once. The history is
// filled before the server starts, straight into its store, so that a replay
// from the start has a few hundred thousand events ahead of it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/history/history_store.h"
#include "support/hostile.h"

namespace {

using namespace testing_support;
using namespace testing_support::hostile;
using Clock = std::chrono::steady_clock;

constexpr const char* kReplaying = "brinewick_history_replaying_subscribers";
constexpr const char* kWaiting = "brinewick_history_replay_waiting_subscribers";
constexpr const char* kWaits = "brinewick_history_replay_waits_total";
constexpr const char* kWritten = "brinewick_history_events_written_total";

// Half an hour ago, one microsecond apart: inside the default retention.
const std::int64_t kT0 = now_us() - std::int64_t{1800} * 1'000'000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A store at `path` holding `n` events (hostile::event, times kT0 + i).
void fill_history(const std::string& path, int n) {
  auto store = brinewick::history::HistoryStore::open(path, {});
  ASSERT_TRUE(store) << store.error();
  constexpr int kBatch = 10'000;
  std::vector<std::string> texts;
  std::vector<brinewick::history::EventRecord> records;
  for (int from = 0; from < n; from += kBatch) {
    texts.clear();
    records.clear();
    for (int i = from; i < std::min(n, from + kBatch); ++i) texts.push_back(event(kT0 + i));
    for (int i = from; i < std::min(n, from + kBatch); ++i) {
      records.push_back({kT0 + i, static_cast<std::uint64_t>(i), texts[static_cast<std::size_t>(i - from)]});
    }
    ASSERT_TRUE((*store)->append(records).ok());
  }
}

class HostileReplayTest : public ::testing::Test {
 protected:
  // The server on a store filled with `n` events.
  std::unique_ptr<Server> start(int n, const std::string& extensions = "") {
    fill_history(store_dir_.file("history"), n);
    if (HasFatalFailure()) return nullptr;
    ServerSettings s;
    s.level = "info";
    s.extensions = "history = true\nhistory_path = \"" + store_dir_.file("history") + "\"\n" + extensions;
    auto server = std::make_unique<Server>(s);
    EXPECT_TRUE(server->ready()) << server->log() << server->err();
    return server;
  }

  // A subscriber replaying from the start that reads nothing after its
  // upgrade answer; its socket takes little.
  static std::unique_ptr<WsClient> never_reading(Server& server) {
    auto c = std::make_unique<WsClient>();
    const auto answer = c->connect(server.ws_port(), "/subscribe?cursor=0");
    EXPECT_EQ(answer.status, 101) << answer.body;
    c->limit_receive_buffer(4096);
    return c;
  }

  TempDir store_dir_;
};

// Twenty replays with a filter that matches nothing, from the oldest event
// on: a plain replay asked for after them gets its first event at once, not
// after twenty full scans of the store; whether their clients left after
// 50 ms (their work goes with them) or are still there (they take turns).
TEST_F(HostileReplayTest, FilteredReplaysDoNotHoldUpThePlainOne) {
  constexpr int kStored = 300'000;
  auto server = start(kStored);
  ASSERT_TRUE(server && server->ready());

  struct Case {
    const char* name;
    bool leave_first;
  };
  for (const Case c : {Case{"their clients left after 50 ms", true}, Case{"their clients are still there", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<WsClient>> filtered;
    for (int i = 0; i < 20; ++i) filtered.push_back(server->subscribe("/subscribe?cursor=0&wantedDids=did:plc:nobody"));
    ASSERT_TRUE(server->wait_metric(kConnected, 20));
    std::this_thread::sleep_for(50ms);
    if (c.leave_first) {
      filtered.clear();
      ASSERT_TRUE(server->wait_metric(kConnected, 0));
    }

    const auto asked = Clock::now();
    auto plain = server->subscribe("/subscribe?cursor=0");
    const auto first = plain->read_frame(15s);
    const double first_ms = ms_since(asked);
    std::printf("first replayed event after %.1f ms (20 filtered replays before it; %s)\n", first_ms, c.name);
    ASSERT_EQ(first.opcode, kText) << "nothing within 15 s";
    EXPECT_EQ(time_us_of(first.payload), kT0) << first.payload;
    EXPECT_LT(first_ms, 1000.0);
    EXPECT_TRUE(server->wait_metric(kReplaying, c.leave_first ? 1 : 21));

    filtered.clear();
    plain.reset();
    ASSERT_TRUE(server->wait_metric(kConnected, 0));
    ASSERT_TRUE(server->wait_metric(kReplaying, 0));
  }
}

// Thirty subscribers replay and never read while the stream goes on fast
// enough to turn the history's memtable over twice a second: a reader that
// waits for its client keeps no view of the store, so the server's memory
// stays near what the stream alone makes it use, and returns there once
// they leave.
TEST_F(HostileReplayTest, ReplayersThatNeverReadPinNoMemory) {
  if (kSanitized) GTEST_SKIP() << "memory figures of a sanitized build";
  constexpr int kStored = 100'000;
  constexpr int kReplayers = 30;
  auto server = start(kStored);
  ASSERT_TRUE(server && server->ready());

  // About 64 MB a second. (Small enough events that the ring, and the loops'
  // mirrors that keep up to a ring's worth of events alive, are full within
  // the warm-up.)
  constexpr double kRate = 16000;
  constexpr std::size_t kPad = 4000;
  constexpr auto kWarmUp = 2s, kSpread = 4s, kAfter = 2s;
  constexpr auto kFeed = kWarmUp + kSpread + kAfter;
  PacedFeed feed(server->translator(), kRate, static_cast<std::int64_t>(kRate) * kFeed.count(), kPad);
  const auto feed_start = Clock::now();
  // The server under the stream alone: its ring full, memtables coming and
  // going.
  long baseline = 0;
  while (Clock::now() - feed_start < kWarmUp) {
    baseline = std::max(baseline, rss_kib(server->pid()));
    std::this_thread::sleep_for(50ms);
  }
  const std::int64_t written_before = server->metric(kWritten);
  std::vector<std::unique_ptr<WsClient>> replayers;
  long peak = baseline;
  for (int i = 0; i < kReplayers; ++i) {
    // Spread out, so that they begin on different memtables.
    replayers.push_back(never_reading(*server));
    std::this_thread::sleep_for(std::chrono::milliseconds(kSpread) / kReplayers);
    peak = std::max(peak, rss_kib(server->pid()));
  }
  EXPECT_TRUE(server->wait_metric(kReplaying, kReplayers, 1s));
  while (Clock::now() - feed_start < kFeed) {
    peak = std::max(peak, rss_kib(server->pid()));
    std::this_thread::sleep_for(50ms);
  }
  const std::int64_t written_meanwhile = server->metric(kWritten) - written_before;

  replayers.clear();
  ASSERT_TRUE(server->wait_metric(kConnected, 0));
  ASSERT_TRUE(server->wait_metric(kReplaying, 0));
  feed.stop();
  std::this_thread::sleep_for(500ms);
  const long after = rss_kib(server->pid());
  std::printf("RSS: %ld MiB under the stream alone, peak %ld MiB with %d never-reading replayers (%lld events of "
              "%zu bytes stored meanwhile), %ld MiB after they left\n",
              baseline / 1024, peak / 1024, kReplayers, static_cast<long long>(written_meanwhile), kPad,
              after / 1024);
  EXPECT_GT(static_cast<std::uint64_t>(written_meanwhile) * kPad, std::uint64_t{4} * (32 << 20))
      << "too little was stored to turn the memtable over";
  // A pinned memtable costs up to 32 MiB; what a stalled replay holds is
  // two batches and a read of a few hundred small events.
  EXPECT_LT(peak - baseline, 128 * 1024) << "grew from " << baseline / 1024 << " to " << peak / 1024 << " MiB";
  EXPECT_LT(after, baseline + 64 * 1024) << "after they left: " << after / 1024 << " MiB";
}

// With max_replays = 2, two stalled replays hold both places: a third waits,
// counted, and gets every stored event, then the live stream, once they go.
TEST_F(HostileReplayTest, AReplayOverTheCapWaitsThenGetsItsEvents) {
  constexpr int kStored = 50'000;
  auto server = start(kStored, "max_replays = 2\n");
  ASSERT_TRUE(server && server->ready());
  EXPECT_EQ(server->metric(kWaits), 0);

  auto first = never_reading(*server);
  auto second = never_reading(*server);
  ASSERT_TRUE(server->wait_metric(kReplaying, 2));
  auto third = server->subscribe("/subscribe?cursor=0");
  ASSERT_TRUE(server->wait_metric(kWaiting, 1));
  EXPECT_EQ(server->metric(kWaits), 1);
  EXPECT_EQ(third->read_frame(300ms).opcode, -1) << "a replay over the cap went ahead";

  first->close_socket();
  second->close_socket();
  ASSERT_TRUE(server->wait_metric(kWaiting, 0));
  const std::string live = event(now_us(), 7);
  ASSERT_TRUE(server->translator().send_frame(live));
  std::vector<std::string> got;
  for (int i = 0; i <= kStored; ++i) {
    auto f = third->read_frame(10s);
    if (f.opcode != kText) break;
    got.push_back(std::move(f.payload));
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kStored) + 1);
  for (int i = 0; i < kStored; ++i) {
    if (time_us_of(got[static_cast<std::size_t>(i)]) != kT0 + i) {
      ADD_FAILURE() << "stored event " << i << " came as " << got[static_cast<std::size_t>(i)];
      break;
    }
  }
  EXPECT_EQ(got.back(), live);
  EXPECT_TRUE(server->wait_metric(kReplaying, 0));
  EXPECT_EQ(server->metric(kWaits), 1);
}

}  // namespace
