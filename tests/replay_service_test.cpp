// The replay service's scheduling: replays take turns in bounded slices, at
// most max_replays are under way and the others wait in order, and a dropped
// session's work stops at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"
#include "server/history/history_store.h"
#include "server/history/history_writer.h"
#include "server/metrics/metrics.h"
#include "support/test_support.h"
#include "server/history/replay.h"

namespace {

using namespace brinewick;
using namespace std::chrono_literals;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kWaiting = "brinewick_history_replay_waiting_subscribers";
constexpr const char* kWaits = "brinewick_history_replay_waits_total";

std::int64_t metric(const char* series) {
  return testing_support::metric_value(metrics::render_page(), series).value_or(0);
}

// Stored event i: a post by did:plc:a, timed 1000 + i.
std::string text_of(std::int64_t i) {
  return "{\"did\":\"did:plc:a\",\"time_us\":" + std::to_string(1000 + i) +
         ",\"kind\":\"commit\",\"commit\":{\"rev\":\"r\",\"operation\":\"create\","
         "\"collection\":\"app.bsky.feed.post\",\"rkey\":\"k\"}}";
}

std::shared_ptr<const delivery::LiveSettings> everything() { return std::make_shared<const delivery::LiveSettings>(); }

std::shared_ptr<const delivery::LiveSettings> nothing() {
  delivery::LiveSettings s;
  s.filter.dids.insert("did:plc:nobody");
  return std::make_shared<const delivery::LiveSettings>(std::move(s));
}

Result<std::string_view> json_payload(const PublishedEvent& e) { return e.json(); }

// The answers the service gave, in the order they came.
class Answers {
 public:
  struct Answer {
    int session;
    std::size_t messages;
    bool finished;
    std::string error;
  };

  history::ReplayService::Done done(int session) {
    return [this, session](delivery::ReplayBatch b) {
      std::lock_guard lock(mu_);
      got_.push_back({session, b.messages.size(), b.finished, b.error.message()});
      cv_.notify_all();
    };
  }

  // Waits until `session` has had `n` answers.
  bool wait(int session, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count(session) >= n; });
  }
  std::size_t answers(int session) const {
    std::lock_guard lock(mu_);
    return count(session);
  }
  std::vector<Answer> all() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::size_t count(int session) const {
    std::size_t n = 0;
    for (const auto& a : got_) n += a.session == session;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

class ReplayServiceTest : public ::testing::Test {
 protected:
  // A store of `stored` events (sequence numbers below the writer's first),
  // its writer, and the service.
  void start(std::int64_t stored, history::ReplayOptions options = {}) {
    history::StoreOptions kept;
    kept.retention = 0us;
    {
      auto fill = history::HistoryStore::open(dir_.file("db"), kept);
      ASSERT_TRUE(fill) << fill.error();
      std::vector<std::string> texts;
      std::vector<history::EventRecord> records;
      for (std::int64_t i = 0; i < stored; ++i) texts.push_back(text_of(i));
      for (std::int64_t i = 0; i < stored; ++i) {
        records.push_back({1000 + i, static_cast<std::uint64_t>(i), texts[static_cast<std::size_t>(i)]});
      }
      ASSERT_TRUE((*fill)->append(records).ok());
    }
    auto opened = history::HistoryStore::open(dir_.file("db"), kept);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(opened).value();
    tx_.emplace(broadcast::Sender<PublishedEvent>::create(1024));
    writer_.emplace(*store_, *tx_, json_payload);
    service_.emplace(*store_, *writer_, options);
  }

  // As the server does: the writer stops (replays waiting for it are told)
  // before the service goes.
  ~ReplayServiceTest() override {
    if (writer_) writer_->stop();
    service_.reset();
    pool_.join();
    writer_.reset();
    tx_.reset();
  }

  void ask(delivery::ReplaySession& s, int id, std::shared_ptr<const delivery::LiveSettings> settings,
           std::uint64_t until = 0) {
    s.next(until, std::move(settings), false, pool_.get_executor(), answers_.done(id));
  }

  TempDir dir_;
  std::unique_ptr<history::HistoryStore> store_;
  std::optional<broadcast::Sender<PublishedEvent>> tx_;
  std::optional<history::HistoryWriter> writer_;
  boost::asio::thread_pool pool_{1};
  Answers answers_;
  std::optional<history::ReplayService> service_;
};

// Replays whose filter matches nothing scan on in slices; a plain replay
// asked for after them gets its batch before any of them is through, and
// each of them still reaches the end and is told so.
TEST_F(ReplayServiceTest, ReplaysTakeTurnsInSlices) {
  constexpr std::int64_t kStored = 100'000;
  start(kStored, history::ReplayOptions{.max_replays = 32, .slice_events = 1000});
  constexpr int kScanners = 4;
  std::vector<std::shared_ptr<delivery::ReplaySession>> sessions;
  for (int i = 0; i < kScanners; ++i) {
    sessions.push_back(service_->open(0));
    ask(*sessions.back(), i, nothing());
  }
  sessions.push_back(service_->open(0));
  ask(*sessions.back(), kScanners, everything());

  for (int i = 0; i <= kScanners; ++i) ASSERT_TRUE(answers_.wait(i, 1, 30s)) << i;
  const auto got = answers_.all();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kScanners) + 1);
  EXPECT_EQ(got.front().session, kScanners) << "a scan that finds nothing held the thread to its end";
  EXPECT_GT(got.front().messages, 0u);
  EXPECT_FALSE(got.front().finished);
  for (const auto& a : got) {
    if (a.session == kScanners) continue;
    EXPECT_TRUE(a.finished) << a.session;
    EXPECT_EQ(a.messages, 0u) << a.session;
    EXPECT_EQ(a.error, "") << a.session;
  }
}

// With two places, two replays under way (idle between batches, as with a
// client that does not read) make the next ones wait, in order and counted;
// a waiting replay that is dropped gives up its turn.
TEST_F(ReplayServiceTest, OverTheCapReplaysWaitInOrder) {
  start(10'000, history::ReplayOptions{.max_replays = 2});
  const std::int64_t waits_before = metric(kWaits);
  auto a = service_->open(0);
  auto b = service_->open(0);
  ask(*a, 0, everything());
  ask(*b, 1, everything());
  ASSERT_TRUE(answers_.wait(0, 1));
  ASSERT_TRUE(answers_.wait(1, 1));

  auto c = service_->open(0);
  auto d = service_->open(0);
  auto e = service_->open(0);
  ask(*c, 2, everything());
  ask(*d, 3, everything());
  ask(*e, 4, everything());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answers_.answers(2) + answers_.answers(3) + answers_.answers(4), 0u) << "a replay went past the cap";
  EXPECT_EQ(metric(kWaiting), 3);
  EXPECT_EQ(metric(kWaits) - waits_before, 3);

  d.reset();  // gives up while waiting
  a.reset();  // c's turn
  ASSERT_TRUE(answers_.wait(2, 1));
  b.reset();  // e's turn, d being gone
  ASSERT_TRUE(answers_.wait(4, 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers_.answers(3), 0u);
  EXPECT_EQ(metric(kWaiting), 0);

  // A place is free again once one of them is dropped: no waiting.
  c.reset();
  auto f = service_->open(0);
  ask(*f, 5, everything());
  ASSERT_TRUE(answers_.wait(5, 1));
  EXPECT_EQ(metric(kWaits) - waits_before, 3);
  for (const auto& got : answers_.all()) EXPECT_GT(got.messages, 0u) << got.session;
}

// A dropped session's request goes unanswered and is let go of at once,
// whether it was scanning or waiting for the writer to store more.
TEST_F(ReplayServiceTest, DroppingASessionCancelsItsWork) {
  constexpr std::int64_t kStored = 200'000;
  start(kStored);
  struct Case {
    const char* name;
    std::int64_t cursor;
    std::shared_ptr<const delivery::LiveSettings> settings;
    std::uint64_t until;
  };
  const Case cases[] = {
      {"scanning with a filter that matches nothing", 0, nothing(), 0},
      {"waiting for the writer", 1'000'000'000, everything(), 100},
  };
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto s = service_->open(c.cursor);
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> alive = token;
    s->next(c.until, c.settings, false, pool_.get_executor(),
            [done = answers_.done(i), token = std::move(token)](delivery::ReplayBatch b) { done(std::move(b)); });
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(answers_.answers(i), 0u) << "answered before it was dropped; the case shows nothing";
    const auto dropped = Clock::now();
    s.reset();
    while (!alive.expired() && Clock::now() - dropped < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(alive.expired()) << "the request is still held";
    std::printf("%s: request let go of %.1f ms after the drop\n", c.name,
                std::chrono::duration<double, std::milli>(Clock::now() - dropped).count());
  }
  // The writer gets past the waiting one's bound: nobody is told.
  for (std::uint64_t p = 0; p < 100; ++p) {
    Event ev;
    ev.kind = EventKind::Identity;
    ev.time_us = 5'000'000 + static_cast<std::int64_t>(p);
    ev.did = "did:plc:b";
    ev.identity.emplace();
    tx_->send(std::make_shared<const PublishedEvent>(std::move(ev)));
  }
  ASSERT_TRUE(writer_->wait_written_through(100, 10s));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(answers_.all().empty());
}

}  // namespace
