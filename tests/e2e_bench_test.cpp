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

}  // namespace
