// brinewick-bench against the real server: a short run with a few
// subscribers of each kind, every message checked.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using namespace testing_support;

const std::string kBench = std::string(BRINEWICK_TOOLS_DIR) + "/brinewick-bench";

// The number after "key": in a flat part of the JSON object.
double number_after(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = json.find(needle);
  if (at == std::string::npos) return -1;
  return std::stod(json.substr(at + needle.size()));
}

TEST(BenchTest, MeasuresTheServerWithEveryKindOfSubscriber) {
  struct stat st {};
  if (::stat(kBench.c_str(), &st) != 0) GTEST_SKIP() << kBench << " is not built";

  Process bench(kBench, {"--server", "brinewick", "--server-bin", BRINEWICK_SERVER_BIN, "--connections", "6", "--mix",
                         "1:1:1", "--collection", "app.bsky.feed.like", "--rate", "500", "--warmup", "0.3",
                         "--duration", "1", "--verify", "--verify-every", "1", "--json", "--quiet"});
  const auto status = bench.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "brinewick-bench did not finish";
  ASSERT_EQ(*status, 0) << bench.err();
  const std::string json = bench.out();
  ASSERT_FALSE(json.empty()) << bench.err();

  EXPECT_GT(number_after(json, "messages"), 0) << json;
  EXPECT_GT(number_after(json, "ingested_per_s"), 0) << json;
  EXPECT_GT(number_after(json, "samples"), 0) << json;  // latency samples
  EXPECT_EQ(number_after(json, "lost"), 0) << json;
  EXPECT_EQ(number_after(json, "verify_failed"), 0) << json;
  EXPECT_EQ(number_after(json, "unexpected"), 0) << json;  // filtered subscribers got only their collection
  EXPECT_EQ(number_after(json, "protocol_errors"), 0) << json;
  EXPECT_GT(number_after(json, "verified"), 0) << json;
  // Each kind received something.
  for (const char* kind : {"\"text\":{", "\"compressed\":{", "\"filtered\":{"}) {
    const std::size_t at = json.find(kind);
    ASSERT_NE(at, std::string::npos) << kind << " missing in " << json;
    EXPECT_GT(number_after(json.substr(at), "messages"), 0) << kind << " in " << json;
  }
}

// Sparse subscribers, each with a filter of its own, from three loopback
// addresses: every message due (an event of the window that its filter
// accepts) arrives, none comes that was not asked for, and each kind that
// can get anything gets some.
TEST(BenchTest, SparseSubscribersGetExactlyWhatTheirFiltersAccept) {
  struct stat st {};
  if (::stat(kBench.c_str(), &st) != 0) GTEST_SKIP() << kBench << " is not built";

  Process bench(kBench, {"--server", "brinewick", "--server-bin", BRINEWICK_SERVER_BIN, "--connections", "24",
                         "--population", "full:1,collection:2,dids:2,none:1", "--dids", "20-40", "--did-pool", "200",
                         "--source-addresses", "3", "--rate", "1000", "--warmup", "0.3", "--duration", "1", "--json",
                         "--quiet"});
  const auto status = bench.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "brinewick-bench did not finish";
  ASSERT_EQ(*status, 0) << bench.err();
  const std::string json = bench.out();
  ASSERT_FALSE(json.empty()) << bench.err();

  EXPECT_EQ(number_after(json, "source_addresses"), 3) << json;
  EXPECT_EQ(number_after(json, "lost"), 0) << json;
  EXPECT_EQ(number_after(json, "unexpected"), 0) << json;
  EXPECT_EQ(number_after(json, "out_of_order"), 0) << json;
  EXPECT_EQ(number_after(json, "untracked"), 0) << json;
  struct Kind {
    const char* key;
    std::size_t connections;
    bool gets_some;
  };
  for (const Kind k : {Kind{"\"text\":{", 4, true}, Kind{"\"collection\":{", 8, true}, Kind{"\"dids\":{", 8, true},
                       Kind{"\"none\":{", 4, false}}) {
    SCOPED_TRACE(k.key);
    const std::size_t at = json.find(k.key);
    ASSERT_NE(at, std::string::npos) << json;
    const std::string kind = json.substr(at);
    EXPECT_EQ(number_after(kind, "connections"), static_cast<double>(k.connections)) << kind;
    // {"due":N,"delivered":N,"missing":0,...}
    const std::string due = kind.substr(kind.find("\"due\":{") + 6);
    EXPECT_EQ(number_after(due, "missing"), 0) << due;
    EXPECT_EQ(number_after(due, "delivered"), number_after(due, "due")) << due;
    if (k.gets_some) EXPECT_GT(number_after(due, "delivered"), 0) << due;
    else EXPECT_EQ(number_after(kind, "messages"), 0) << kind;
  }
}

// With --socket-timestamps every timed message also gets the kernel's
// receive time, which comes before the bench's own: each message's latency
// at the socket is at most its latency at the read, and so is every
// quantile.
TEST(BenchTest, LatencyAtTheSocketIsNeverAboveTheLatencyAtTheRead) {
  struct stat st {};
  if (::stat(kBench.c_str(), &st) != 0) GTEST_SKIP() << kBench << " is not built";

  Process bench(kBench, {"--server", "brinewick", "--server-bin", BRINEWICK_SERVER_BIN, "--connections", "4", "--rate",
                         "500", "--warmup", "0.3", "--duration", "1", "--socket-timestamps", "--json", "--quiet"});
  const auto status = bench.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "brinewick-bench did not finish";
  ASSERT_EQ(*status, 0) << bench.err();
  const std::string json = bench.out();
  const std::size_t read = json.find("\"latency_ms\":{");
  const std::size_t socket = json.find("\"socket_latency_ms\":{");
  ASSERT_NE(read, std::string::npos) << json;
  ASSERT_NE(socket, std::string::npos) << json;
  const std::string r = json.substr(read, socket - read);
  const std::string s = json.substr(socket);

  ASSERT_GT(number_after(r, "samples"), 0) << json;
  EXPECT_EQ(number_after(json, "lost"), 0) << json;
  EXPECT_EQ(number_after(json, "gaps"), 0) << json;
  EXPECT_EQ(number_after(s, "samples"), number_after(r, "samples")) << json;
  for (const char* q : {"p50", "p99", "p999", "max"}) {
    // Above 0: a timestamp from another clock (or none) would not be.
    EXPECT_GT(number_after(s, q), 0) << q << " in " << json;
    EXPECT_LE(number_after(s, q), number_after(r, q)) << q << " in " << json;
  }
}

// The history filled in steps of half a small ring, then replayed by two
// subscribers while two live ones measure: every filled event stored, each
// replayer caught up with every event once and in order, and nothing of the
// replay in the live figures (its events, all still in the bench's log of
// sent events, would show there as out of order).
TEST(BenchTest, FillsTheHistoryAndReplaysItApartFromTheLiveFigures) {
  struct stat st {};
  if (::stat(kBench.c_str(), &st) != 0) GTEST_SKIP() << kBench << " is not built";

  TempDir history;
  Process bench(kBench, {"--server", "brinewick", "--server-bin", BRINEWICK_SERVER_BIN, "--server-history",
                         history.file("store"), "--server-buffer", "1024", "--fill", "5000", "--connections", "2",
                         "--rate", "500", "--warmup", "0.3", "--replayers", "2", "--measure-until-caught-up",
                         "--duration", "30", "--json", "--quiet"});
  const auto status = bench.wait(std::chrono::seconds(90));
  ASSERT_TRUE(status.has_value()) << "brinewick-bench did not finish";
  ASSERT_EQ(*status, 0) << bench.err();
  const std::string json = bench.out();
  const std::size_t fill = json.find("\"fill\":{");
  const std::size_t replay = json.find("\"replay\":{");
  ASSERT_NE(fill, std::string::npos) << json;
  ASSERT_NE(replay, std::string::npos) << json;
  const std::string f = json.substr(fill, replay - fill);
  const std::string r = json.substr(replay);

  EXPECT_NE(f.find("\"complete\":true"), std::string::npos) << f;
  EXPECT_EQ(number_after(f, "stored"), 5000) << f;
  EXPECT_EQ(number_after(f, "missed"), 0) << f;
  EXPECT_EQ(number_after(f, "step"), 512) << f;

  EXPECT_EQ(number_after(r, "caught_up"), 2) << r;
  EXPECT_EQ(number_after(r, "checked"), 2) << r;
  EXPECT_EQ(number_after(r, "missing"), 0) << r;
  EXPECT_EQ(number_after(r, "extra"), 0) << r;
  EXPECT_EQ(number_after(r, "out_of_order"), 0) << r;
  EXPECT_GE(number_after(r, "events"), 2 * 5000) << r;

  EXPECT_EQ(number_after(json, "connections"), 2) << json;
  EXPECT_GT(number_after(json, "samples"), 0) << json;
  EXPECT_EQ(number_after(json, "out_of_order"), 0) << json;
  EXPECT_EQ(number_after(json, "untracked"), 0) << json;
  EXPECT_EQ(number_after(json, "gaps"), 0) << json;
}

}  // namespace
