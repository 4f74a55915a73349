// The whole pipeline as a user runs it: brinewick-replay as the translator,
// the server, and brinewick-tail as the subscriber.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

// Runs the real command-line tools as child processes and judges them by exit status, standard
// output and error text. One server and one synthetic replay feed are shared by the PipelineTest
// cases, and each tail run ends by itself after its --count events. The refusal test stands apart,
// with a server of its own that has no feed.
const std::string kReplay = std::string(BRINEWICK_TOOLS_DIR) + "/brinewick-replay";
const std::string kTail = std::string(BRINEWICK_TOOLS_DIR) + "/brinewick-tail";

// Only text ended by a newline counts as a line, so "a\nb" gives just "a": an event cut off in
// mid-line makes the count come up short.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built first but not started, because the replay needs the server's socket path on its
    // command line.
    server_ = new ServerProcess(ServerSettings{}, ServerStartup{.translator = false, .start_now = false});
    // The translator stand-in listens first; the server connects on its own.
    replay_ = new Process(kReplay, {"--socket", server_->socket_path(), "--synthetic", "--rate", "3000", "--stamp"});
    // Both listeners answer and /health says "ok".
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete replay_;
    delete server_;
  }

  // Runs brinewick-tail for `count` events with the extra arguments.
  static std::pair<int, Process*> tail(std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", "ws://127.0.0.1:" + std::to_string(server_->ws_port())});
    auto* p = new Process(kTail, args);
    auto status = p->wait(std::chrono::seconds(20));
    return {status.value_or(-1), p};
  }

  static ServerProcess* server_;
  static Process* replay_;
};

ServerProcess* PipelineTest::server_ = nullptr;
Process* PipelineTest::replay_ = nullptr;

TEST_F(PipelineTest, EventsArriveAsTextCompressedAndFiltered) {
  struct Case {
    std::vector<std::string> args;
    std::string every_line_contains;
  };
  const Case cases[] = {
      {{"--count", "25"}, "{\"did\":\""},
      {{"--count", "25", "--compress"}, "{\"did\":\""},
      {{"--count", "10", "--collection", "app.bsky.feed.post"}, "\"collection\":\"app.bsky.feed.post\""},
      {{"--count", "10", "--compress", "--collection", "app.bsky.graph.follow"},
       "\"collection\":\"app.bsky.graph.follow\""},
  };
  for (const auto& c : cases) {
    auto [status, p] = tail(c.args);
    std::unique_ptr<Process> guard(p);
    ASSERT_EQ(status, 0) << p->err();
    const auto got = lines(p->out());
    // The cases keep the count second in their own args; tail() puts --url in front of a copy
    // only, so index 1 still holds "25" or "10" here.
    const auto want = static_cast<std::size_t>(std::stoul(c.args[1]));
    ASSERT_EQ(got.size(), want) << p->err();
    for (const auto& line : got) {
      EXPECT_NE(line.find(c.every_line_contains), std::string::npos) << line;
      EXPECT_EQ(line.back(), '}') << line;
    }
  }
}

TEST(PipelineRefusal, TailReportsStatusAndBody) {
  // A limit of zero turns away even the first subscriber. With no translator, the wait is only for
  // the listeners.
  ServerProcess server(ServerSettings{.server = "max_subscribers = 0"},
                       ServerStartup{.translator = false, .ready = ServerStartup::Ready::kListening});
  ASSERT_TRUE(server.ready());
  Process p(kTail, {"--url", "ws://127.0.0.1:" + std::to_string(server.ws_port()), "--count", "1"});
  ASSERT_EQ(p.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(p.err().find("refused: HTTP 503: at subscriber capacity"), std::string::npos) << p.err();
  EXPECT_EQ(p.out(), "");
}

}  // namespace
