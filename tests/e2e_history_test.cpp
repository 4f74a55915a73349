// The server with a history: replay by cursor, its hand-over to the live
// stream, filters and compression on stored events, and a restart.
#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "core/dictionary.h"
#include "support/server_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

constexpr int kText = 1, kBinary = 2, kPing = 9, kPong = 10, kClose = 8;
constexpr const char* kConnected = "brinewick_server_subscribers_connected";
constexpr const char* kWritten = "brinewick_history_events_written_total";
// An hour ago: well inside the default retention, which the store enforces
// as soon as it opens.
const std::int64_t kT0 = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                             .count();

// Event i: time_us kT0 + i, a post when i is even, a like when odd; a record
// of `pad` bytes when asked for.
std::string event(int i, std::size_t pad = 0) {
  return "{\"did\":\"did:plc:h\",\"time_us\":" + std::to_string(kT0 + i) +
         ",\"kind\":\"commit\",\"commit\":{\"rev\":\"3k\",\"operation\":\"create\",\"collection\":\"" +
         (i % 2 == 0 ? "app.bsky.feed.post" : "app.bsky.feed.like") + "\",\"rkey\":\"3k2a\"" +
         (pad > 0 ? ",\"record\":{\"pad\":\"" + std::string(pad, 'x') + "\"}" : std::string()) + "}}";
}

// The event number of a received payload, or -1.
int number_of(const std::string& payload) {
  static const std::regex time_us("\"time_us\":(\\d+)");
  std::smatch m;
  if (!std::regex_search(payload, m, time_us)) return -1;
  return static_cast<int>(std::stoll(m[1]) - kT0);
}

// A server keeping its history in `store`, with its translator stand-in.
class HistoryServer : public ServerProcess {
 public:
  explicit HistoryServer(const std::string& store, const std::string& extra = "")
      : ServerProcess(ServerSettings{
            .server = extra, .extensions = "history = true\nlive_options = true\nhistory_path = \"" + store + "\"\n"}) {}
};

// Event numbers of the text messages read until event `last` arrives.
std::vector<int> read_through(WsClient& c, int last, std::chrono::milliseconds timeout = 20s) {
  std::vector<int> got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = c.read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (f.opcode != kText) break;
    got.push_back(number_of(f.payload));
    if (got.back() == last) break;
  }
  return got;
}

std::vector<int> range(int from, int to) {  // [from, to]
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class HistoryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string store() const { return dir_.file("history"); }
};

TEST_F(HistoryTest, CursorReplaysThenGoesLiveWithoutGapOrRepeat) {
  HistoryServer live(store());
  ASSERT_TRUE(live.ready());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(live.publish(event(i)));
  ASSERT_TRUE(live.wait_metric(kWritten, 200));

  int next = 200;  // the next live event
  struct Case {
    const char* name;
    std::int64_t cursor;
    int first;  // first event replayed; -1: none
  };
  const Case cases[] = {
      {"cursor inside the history, inclusive", kT0 + 50, 50},
      {"cursor older than the history", 0, 0},
      {"cursor in the future", kT0 + 1'000'000'000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int stored_last = next - 1;
    auto sub = live.subscribe("?cursor=" + std::to_string(c.cursor));
    ASSERT_TRUE(live.wait_metric(kConnected, 1));
    ASSERT_TRUE(live.publish(event(next)));
    std::vector<int> expected = c.first < 0 ? std::vector<int>{} : range(c.first, stored_last);
    expected.push_back(next);
    EXPECT_EQ(read_through(*sub, next), expected);
    ++next;
    ASSERT_TRUE(live.wait_metric(kWritten, next));
    sub->send_frame(kClose, "");
    EXPECT_EQ(sub->read_frame().opcode, kClose);
    ASSERT_TRUE(live.wait_metric(kConnected, 0));
  }
  EXPECT_TRUE(live.wait_metric("brinewick_history_replaying_subscribers", 0));
  EXPECT_EQ(live.metric("brinewick_history_replay_events_total"), 150 + 201);
  EXPECT_EQ(live.metric("brinewick_history_oldest_time_us"), kT0);
}

// Events keep coming while the subscriber replays from the start and, for a
// while, reads nothing: the ring laps the place where its live stream was to
// begin, and the history has to cover what the ring dropped. The subscriber
// still sees every event once, in order. (The stream is paced so that the
// history's own writer, which syncs every batch, stays inside the ring.)
TEST_F(HistoryTest, HandOverHoldsWhenTheRingLapsTheReplay) {
  // The replay (2000 events of 4 KiB) is more than the socket buffers hold,
  // so it stalls while the client does not read.
  constexpr int kBefore = 2000, kTotal = 6000;
  constexpr std::size_t kPad = 4096;
  HistoryServer live(store(), "per_subscriber_buffer = 1000");
  ASSERT_TRUE(live.ready());
  auto publish_paced = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (!live.publish(event(i, kPad))) return;
      if (i % 5 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  publish_paced(0, kBefore);
  ASSERT_TRUE(live.wait_metric(kWritten, kBefore));

  auto sub = live.subscribe("?cursor=" + std::to_string(kT0));
  sub->limit_receive_buffer(16 * 1024);
  std::thread publisher([&] { publish_paced(kBefore, kTotal); });
  // More than a ring's worth goes by before the subscriber reads on.
  std::this_thread::sleep_for(800ms);
  const auto got = read_through(*sub, kTotal - 1, 60s);
  publisher.join();
  ASSERT_EQ(live.metric("brinewick_history_events_missed_total"), 0) << "the writer fell behind; the pace is too fast";
  EXPECT_EQ(got.size(), std::size_t(kTotal));
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != static_cast<int>(i)) {
      ADD_FAILURE() << "at message " << i << " came event " << got[i];
      break;
    }
  }
  EXPECT_EQ(live.metric("brinewick_server_subscriber_events_lagged_total"), 0);
  EXPECT_NE(live.log().find("replay overtaken by the ring"), std::string::npos) << "the ring never lapped the replay";
  sub->send_frame(kClose, "");
}

// Stored events pass through the subscriber's own filter and compression,
// and with requireHello the replay waits for the first options message.
TEST_F(HistoryTest, ReplayedEventsAreFilteredAndCompressedAndWaitForHello) {
  const auto dict = brinewick::dict::builtin();
  if (!dict) GTEST_SKIP() << "no built-in dictionary";
  HistoryServer live(store());
  ASSERT_TRUE(live.ready());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(live.publish(event(i)));
  ASSERT_TRUE(live.wait_metric(kWritten, 20));

  auto sub = live.subscribe("?cursor=" + std::to_string(kT0 + 10) + "&compress=true&requireHello=true");
  ASSERT_TRUE(live.wait_metric(kConnected, 1));
  sub->send_frame(kPing, "p");
  ASSERT_EQ(sub->read_frame().opcode, kPong);
  EXPECT_EQ(sub->read_frame(300ms).opcode, -1) << "nothing before the hello";

  sub->send_frame(kText, R"({"type":"options_update","payload":{"wantedCollections":["app.bsky.feed.*"],"wantedDids":[],"maxMessageSizeBytes":0}})");
  sub->send_frame(kText, R"({"type":"options_update","payload":{"wantedCollections":["app.bsky.feed.post"]}})");
  ASSERT_TRUE(live.publish(event(20)));
  std::vector<int> got;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (;;) {
    auto f = sub->read_frame();
    if (f.opcode != kBinary) break;
    std::string out(1 << 16, '\0');
    const size_t n = ZSTD_decompress_usingDict(dctx, out.data(), out.size(), f.payload.data(), f.payload.size(),
                                               dict->data(), dict->size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(n);
    got.push_back(number_of(out));
    if (got.back() == 20) break;
  }
  ZSTD_freeDCtx(dctx);
  // The second message may come in before or after the first batch was made;
  // either way only posts and likes of the feed, from event 10 on, in order.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 20);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i], 10);
    if (i > 0) {
      EXPECT_GT(got[i], got[i - 1]);
    }
  }
  for (int i = 10; i <= 20; i += 2) EXPECT_NE(std::find(got.begin(), got.end(), i), got.end()) << i;
  sub->send_frame(kClose, "");
}

TEST_F(HistoryTest, HistoryOutlivesARestart) {
  {
    HistoryServer first(store());
    ASSERT_TRUE(first.ready());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(first.publish(event(i)));
    ASSERT_TRUE(first.wait_metric(kWritten, 100));
    EXPECT_EQ(first.stop(), 0);
  }
  HistoryServer second(store());
  ASSERT_TRUE(second.ready());
  auto sub = second.subscribe("?cursor=0");
  ASSERT_TRUE(second.wait_metric(kConnected, 1));
  ASSERT_TRUE(second.publish(event(100)));
  EXPECT_EQ(read_through(*sub, 100), range(0, 100));
  sub->send_frame(kClose, "");
}

// A store that cannot be opened costs the history, not the live stream.
TEST_F(HistoryTest, UnusableStoreLeavesTheLiveStream) {
  dir_.write("history", "a file where the store's directory should be");
  HistoryServer live(store());
  ASSERT_TRUE(live.ready());
  EXPECT_NE(live.log().find("history unavailable; serving the live stream only"), std::string::npos);
  EXPECT_EQ(live.metric("brinewick_history_errors_total"), 1);
  auto sub = live.subscribe("?cursor=0");
  ASSERT_TRUE(live.wait_metric(kConnected, 1));
  ASSERT_TRUE(live.publish(event(1)));
  EXPECT_EQ(read_through(*sub, 1), std::vector<int>{1});
  sub->send_frame(kClose, "");
}

}  // namespace
