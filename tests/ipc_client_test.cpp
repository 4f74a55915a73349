#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/broadcast/channel.h"
#include "server/ipc_client/ipc_client.h"
#include "server/metrics/metrics.h"
#include "support/test_support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brinewick::PublishedEvent;
using Ms = std::chrono::milliseconds;

// Runs the client against a socket path in a temporary directory with the
// delays scaled down (10 ms first wait, 200 ms cap) and records every wait
// together with the translator gauge at that moment.
class IpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_.emplace(brinewick::broadcast::Sender<PublishedEvent>::create(1024));
    rx_.emplace(sender_->subscribe());
    brinewick::ipc_client::Options opts;
    opts.socket_path = dir_.file("t.sock");
    opts.initial_backoff = 10ms;
    opts.max_backoff = 200ms;
    opts.on_wait = [this](Ms w) {
      std::lock_guard lock(mu_);
      waits_.push_back({w, brinewick::metrics::translator_connected().get()});
    };
    asio::co_spawn(io_, brinewick::ipc_client::run(opts, *sender_), asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    runner_.join();
  }

  std::vector<std::pair<Ms, std::int64_t>> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  bool wait_for_waits(std::size_t n) {
    for (int i = 0; i < 500 && waits().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return waits().size() >= n;
  }

  testing_support::TempDir dir_;
  asio::io_context io_;
  std::thread runner_;
  std::optional<brinewick::broadcast::Sender<PublishedEvent>> sender_;
  std::optional<brinewick::broadcast::Receiver<PublishedEvent>> rx_;
  std::mutex mu_;
  std::vector<std::pair<Ms, std::int64_t>> waits_;
};

TEST_F(IpcClientTest, BackoffGaugeAndCounter) {
  // Nobody listens: the waits double up to the cap and the gauge stays 0.
  ASSERT_TRUE(wait_for_waits(7));
  auto w = waits();
  const Ms expected[] = {10ms, 20ms, 40ms, 80ms, 160ms, 200ms, 200ms};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(w[i].first, expected[i]) << i;
    EXPECT_EQ(w[i].second, 0) << i;
  }

  // The translator appears: one good frame, an empty body and a bad one.
  testing_support::FakeTranslator translator(dir_.file("t.sock"));
  ASSERT_TRUE(translator.accept(2s));
  const auto errors_before = brinewick::metrics::ipc_deserialize_errors_total().get();
  ASSERT_TRUE(translator.send_frame(""));
  ASSERT_TRUE(translator.send_frame("{\"did\":1}"));
  ASSERT_TRUE(translator.send_frame(R"({"did":"did:plc:a","time_us":5,"kind":"identity"})"));

  std::vector<brinewick::broadcast::Sender<PublishedEvent>::Ptr> got;
  for (int i = 0; i < 300 && got.empty(); ++i) {
    std::uint64_t missed = 0;
    rx_->try_recv(got, 10, missed);
    if (got.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->event().did, "did:plc:a");
  EXPECT_EQ(brinewick::metrics::ipc_deserialize_errors_total().get() - errors_before, 2u);
  EXPECT_EQ(brinewick::metrics::translator_connected().get(), 1);

  // A clean end resets the delay: the gauge still reads 1 during the wait.
  const std::size_t before = waits().size();
  translator.close_client();
  ASSERT_TRUE(wait_for_waits(before + 1));
  EXPECT_EQ(waits()[before].first, 10ms);
  EXPECT_EQ(waits()[before].second, 1);
}

TEST_F(IpcClientTest, BrokenBodyCountsAsFailure) {
  testing_support::FakeTranslator translator(dir_.file("t.sock"));
  ASSERT_TRUE(translator.accept(2s));
  // A prefix announcing ten bytes, then only three, then the end.
  ASSERT_TRUE(translator.send_raw(std::string("\x0a\x00\x00\x00", 4) + "abc"));
  translator.close_client();
  ASSERT_TRUE(wait_for_waits(1));
  // Counted as a failure: the first failure waits the initial delay.
  EXPECT_EQ(waits()[0].first, 10ms);
  // The next attempt connects again (the listener is still there) and the
  // failure count is not reset by connecting.
  ASSERT_TRUE(translator.accept(2s));
  translator.send_raw(std::string("\xff\xff\xff\x7f", 4));  // far above the frame limit
  ASSERT_TRUE(wait_for_waits(2));
  EXPECT_EQ(waits()[1].first, 20ms);
}

}  // namespace
