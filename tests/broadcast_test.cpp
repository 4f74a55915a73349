#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/broadcast/channel.h"
#include "server/event/published_event.h"

namespace {

using brinewick::broadcast::capacity_for;
using brinewick::broadcast::RecvStatus;
using Sender = brinewick::broadcast::Sender<int>;
using Ptr = Sender::Ptr;

Ptr item(int v) { return std::make_shared<const int>(v); }

TEST(BroadcastCapacity, RaisedToFloorAndRoundedToPowerOfTwo) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1024}, {100, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}, {5000, 8192}};
  for (auto [requested, expected] : cases) EXPECT_EQ(capacity_for(requested), expected) << requested;
}

TEST(BroadcastChannel, ReceiversSeeOnlyLaterItemsInOrder) {
  auto tx = Sender::create(1024);
  EXPECT_FALSE(tx.send(item(0)));  // nobody listens: dropped
  auto rx1 = tx.subscribe();
  EXPECT_TRUE(tx.send(item(1)));
  auto rx2 = tx.subscribe();
  tx.send(item(2));

  std::vector<Ptr> got;
  std::uint64_t missed = 0;
  ASSERT_EQ(rx1.try_recv(got, 100, missed), RecvStatus::Items);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0], 1);
  EXPECT_EQ(*got[1], 2);
  got.clear();
  ASSERT_EQ(rx2.try_recv(got, 100, missed), RecvStatus::Items);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], 2);
  got.clear();
  EXPECT_EQ(rx1.try_recv(got, 100, missed), RecvStatus::Empty);
}

TEST(BroadcastChannel, ItemsAreSharedNotCopied) {
  auto tx = Sender::create(1024);
  auto a = tx.subscribe(), b = tx.subscribe();
  tx.send(item(7));
  std::vector<Ptr> ga, gb;
  std::uint64_t missed = 0;
  a.try_recv(ga, 1, missed);
  b.try_recv(gb, 1, missed);
  EXPECT_EQ(ga[0].get(), gb[0].get());
}

TEST(BroadcastChannel, LaggedReceiverGetsExactGapThenOldestHeld) {
  auto tx = Sender::create(1024);
  auto rx = tx.subscribe();
  const int total = 1024 + 500;
  for (int i = 0; i < total; ++i) tx.send(item(i));
  std::vector<Ptr> got;
  std::uint64_t missed = 0;
  ASSERT_EQ(rx.try_recv(got, 10, missed), RecvStatus::Lagged);
  EXPECT_EQ(missed, 500u);
  ASSERT_EQ(rx.try_recv(got, 10, missed), RecvStatus::Items);
  EXPECT_EQ(*got.front(), 500);  // the oldest still held
  EXPECT_EQ(got.size(), 10u);    // the batch limit holds
}

// Sending a group at once is sending its values one by one: same order, same
// numbering, and a group longer than the ring laps it the same way.
TEST(BroadcastChannel, SendAllIsOneSendPerValue) {
  auto tx = Sender::create(1024);
  auto rx = tx.subscribe();
  tx.send(item(0));
  std::vector<Ptr> group;
  for (int i = 1; i <= 1024 + 300; ++i) group.push_back(item(i));
  EXPECT_TRUE(tx.send_all(group));
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(tx.sent(), 1325u);
  EXPECT_TRUE(tx.send_all(group));  // nothing to send
  EXPECT_EQ(tx.sent(), 1325u);

  std::vector<Ptr> got;
  std::uint64_t missed = 0;
  ASSERT_EQ(rx.try_recv(got, 2000, missed), RecvStatus::Lagged);
  EXPECT_EQ(missed, 301u);
  ASSERT_EQ(rx.try_recv(got, 2000, missed), RecvStatus::Items);
  ASSERT_EQ(got.size(), 1024u);
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(*got[k], static_cast<int>(301 + k));
}

// Item v is sent as the v-th: the newest read with the count must always be
// count - 1, however the sends race the reads, groups and a byte bound
// included.
TEST(BroadcastChannel, SentWithNewestPairsTheCountWithTheNewestItem) {
  // A ring of two that holds one item: every send overwrites or drops the
  // item before it.
  auto tx = Sender::create(2, sizeof(int));
  EXPECT_EQ(tx.sent_with_newest(), (std::pair<std::uint64_t, Ptr>{0, nullptr}));
  constexpr int kItems = 500'000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<Ptr> group;
    for (int v = 0; v < kItems;) {
      for (int k = 0; k < 1 + v % 7 && v < kItems; ++k) group.push_back(item(v++));
      tx.send_all(group);
    }
    done = true;
  });
  std::uint64_t mismatches = 0, looks = 0;
  while (!done) {
    const auto [sent, newest] = tx.sent_with_newest();
    ++looks;
    if (sent > 0 && (!newest || static_cast<std::uint64_t>(*newest) != sent - 1)) ++mismatches;
  }
  sender.join();
  EXPECT_EQ(mismatches, 0u) << "of " << looks << " looks";
  const auto [sent, newest] = tx.sent_with_newest();
  EXPECT_EQ(sent, static_cast<std::uint64_t>(kItems));
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, kItems - 1);
}

TEST(BroadcastChannel, ClosesWhenLastSenderGoesAfterDrain) {
  auto tx = Sender::create(1024);
  auto rx = tx.subscribe();
  auto tx2 = tx;
  tx.send(item(1));
  tx.reset();
  std::vector<Ptr> got;
  std::uint64_t missed = 0;
  EXPECT_EQ(rx.try_recv(got, 10, missed), RecvStatus::Items);
  EXPECT_EQ(rx.try_recv(got, 10, missed), RecvStatus::Empty);  // a sender remains
  tx2.reset();
  EXPECT_EQ(rx.try_recv(got, 10, missed), RecvStatus::Closed);
}

TEST(BroadcastChannel, WaitWakesOnSendCloseAndCancel) {
  boost::asio::io_context io;
  auto tx = std::make_optional(Sender::create(1024));
  auto rx = tx->subscribe();
  std::vector<boost::system::error_code> results;
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto [ec] = co_await rx.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      results.push_back(ec);
      std::vector<Ptr> got;
      std::uint64_t missed = 0;
      rx.try_recv(got, 100, missed);
    }
  };
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  io.poll();
  tx->send(item(1));
  io.poll();
  rx.cancel();
  io.poll();
  tx.reset();
  io.poll();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1], boost::asio::error::operation_aborted);
  EXPECT_FALSE(results[2]);
}

// Several receivers on their own threads against a fast producer: every
// receiver accounts for every item exactly once, as received or as missed,
// and what it receives is in order.
TEST(BroadcastChannel, ConcurrentReceiversAccountForEveryItem) {
  constexpr int kItems = 200000;
  constexpr int kReceivers = 4;
  auto tx = std::make_optional(Sender::create(1024));
  std::vector<Sender::Ptr> unused;
  std::vector<brinewick::broadcast::Receiver<int>> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx->subscribe());

  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> seen(kReceivers), lost(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      std::vector<Ptr> got;
      int last = -1;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        got.clear();
        std::uint64_t missed = 0;
        auto st = rxs[r].try_recv(got, 64, missed);
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Lagged) {
          lost[r] += missed;
          last += static_cast<int>(missed);
        }
        for (auto& p : got) {
          if (*p != last + 1) failed = true;
          last = *p;
          ++seen[r];
        }
        if (st == RecvStatus::Empty) std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kItems; ++i) tx->send(item(i));
  tx.reset();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(seen[r] + lost[r], std::uint64_t(kItems)) << r;
}

// A receiver lapped again and again by a sender on another thread, in
// events or in bytes: every lag report is at least one element (a lapped
// receiver may look while a sender has filled its slot but not yet published
// the new tail, and must count that element too), and reports and items
// together account for every element, in order.
class BroadcastLag : public ::testing::TestWithParam<std::pair<std::size_t, std::uint64_t>> {};

TEST_P(BroadcastLag, ReportsUnderRacingSendsAreExactAndNeverZero) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kItems = 1000000;  // the sanitizers slow both threads alike
#else
  constexpr int kItems = 8000000;
#endif
  const auto [capacity, max_bytes] = GetParam();
  auto tx = std::make_optional(Sender::create(capacity, max_bytes));
  auto rx = tx->subscribe();
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) tx->send(item(i));
    tx.reset();
  });
  std::uint64_t seen = 0, lost = 0, zero_reports = 0, reports = 0;
  int last = -1;
  bool in_order = true;
  std::vector<Ptr> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    std::uint64_t missed = 0;
    const auto st = rx.try_recv(got, 2, missed);
    if (st == RecvStatus::Closed) break;
    if (st == RecvStatus::Lagged) {
      ++reports;
      if (missed == 0) ++zero_reports;
      lost += missed;
      last += static_cast<int>(missed);
    }
    for (const auto& p : got) {
      in_order = in_order && *p == last + 1;
      last = *p;
      ++seen;
    }
  }
  producer.join();
  EXPECT_GT(reports, 0u);
  EXPECT_EQ(zero_reports, 0u) << "of " << reports << " lag reports";
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen + lost, std::uint64_t(kItems));
}

INSTANTIATE_TEST_SUITE_P(EventsOrBytes, BroadcastLag,
                         ::testing::Values(std::pair<std::size_t, std::uint64_t>{4, 0},  // lapped in events
                                           // three ints in a ring of 1024: dropped for bytes
                                           std::pair<std::size_t, std::uint64_t>{1024, 3 * sizeof(int)}));

// ---------------------------------------------------------------------------
// The byte bound

// An element that states its footprint.
struct Sized {
  int v;
  std::uint64_t bytes;
  std::uint64_t footprint() const { return bytes; }
};
using SizedSender = brinewick::broadcast::Sender<Sized>;

// Sizes sent into a ring of 8 with a byte bound, read by a receiver that was
// there from the start: what it misses, where it goes on, what is held.
TEST(BroadcastBytes, OldestAreDroppedPastTheBoundAndTheGapIsExact) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::vector<std::uint64_t> sizes;
    std::uint64_t missed;  // 0: no lag report
    std::uint64_t held_bytes;
  };
  const Case cases[] = {
      {"no bound", 0, {900, 900, 900, 900}, 0, 3600},
      {"exactly at the bound", 1000, {250, 250, 250, 250}, 0, 1000},
      {"one byte over", 1000, {250, 250, 250, 250, 1}, 1, 751},
      {"several dropped by one large", 1000, {100, 100, 100, 100, 900}, 3, 1000},
      {"larger than the bound alone is still held", 1000, {10, 5000}, 1, 5000},
      {"the large one leaves for the next", 1000, {5000, 10}, 1, 10},
      {"lapped in events and dropped in bytes", 1000, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 999}, 9, 1000},
      {"lapped in events only", 1000, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = SizedSender::create(8, c.max_bytes);
    auto rx = tx.subscribe();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) tx.send(std::make_shared<const Sized>(Sized{int(i), c.sizes[i]}));
    EXPECT_EQ(tx.held_bytes(), c.held_bytes);
    EXPECT_EQ(tx.head(), c.missed);
    std::vector<SizedSender::Ptr> got;
    std::uint64_t missed = 0;
    auto st = rx.try_recv(got, 100, missed);
    if (c.missed > 0) {
      ASSERT_EQ(st, RecvStatus::Lagged);
      EXPECT_EQ(missed, c.missed);
      st = rx.try_recv(got, 100, missed);
    }
    ASSERT_EQ(st, RecvStatus::Items);
    ASSERT_EQ(got.size(), c.sizes.size() - c.missed);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k]->v, static_cast<int>(c.missed + k));
  }
}

// Receivers at different places: each misses what was dropped past its own
// place, no more; one that already took them misses nothing. What is dropped
// is freed at once, not when the slot is next written.
TEST(BroadcastBytes, EachReceiverMissesWhatWasDroppedPastItsPlace) {
  auto tx = SizedSender::create(1024, 1000);
  auto behind = tx.subscribe(), middle = tx.subscribe(), ahead = tx.subscribe();
  std::vector<SizedSender::Ptr> got;
  std::uint64_t missed = 0;
  std::vector<std::weak_ptr<const Sized>> sent;
  auto send = [&](int v, std::uint64_t bytes) {
    auto p = std::make_shared<const Sized>(Sized{v, bytes});
    sent.push_back(p);
    tx.send(std::move(p));
  };
  for (int i = 0; i < 5; ++i) send(i, 100);
  ASSERT_EQ(middle.try_recv(got, 2, missed), RecvStatus::Items);  // takes 0, 1
  ASSERT_EQ(ahead.try_recv(got, 5, missed), RecvStatus::Items);   // takes 0..4
  got.clear();
  send(5, 800);  // 1300 bytes: 0, 1 and 2 go
  EXPECT_EQ(tx.head(), 3u);
  EXPECT_EQ(tx.held_bytes(), 1000u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent[i].expired()) << i;
  EXPECT_FALSE(sent[3].expired());

  ASSERT_EQ(behind.try_recv(got, 100, missed), RecvStatus::Lagged);
  EXPECT_EQ(missed, 3u);
  ASSERT_EQ(middle.try_recv(got, 100, missed), RecvStatus::Lagged);
  EXPECT_EQ(missed, 1u);
  ASSERT_EQ(ahead.try_recv(got, 100, missed), RecvStatus::Items);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->v, 5);
  got.clear();
  ASSERT_EQ(behind.try_recv(got, 100, missed), RecvStatus::Items);
  EXPECT_EQ(got.front()->v, 3);
  EXPECT_EQ(got.size(), 3u);
}

// With the default bound and ordinary events the ring laps in events exactly
// as without a bound; an event's footprint counts its record and the wire
// forms made of it.
TEST(BroadcastBytes, DefaultBoundLeavesOrdinaryEventsToTheEventBound) {
  using EventSender = brinewick::broadcast::Sender<brinewick::PublishedEvent>;
  auto make = [](std::int64_t t, std::size_t record_bytes) {
    brinewick::Event e;
    e.did = "did:plc:abcdefghijklmnopqrstuvwx";
    e.time_us = t;
    e.commit.emplace();
    e.commit->rev = "3kabcdefghijk";
    e.commit->collection = "app.bsky.feed.post";
    e.commit->rkey = "3kabcdefghijk";
    e.commit->record = brinewick::RecordJson::from_canonical("\"" + std::string(record_bytes, 'x') + "\"");
    return std::make_shared<const brinewick::PublishedEvent>(std::move(e));
  };
  const std::uint64_t kDefault = 256ull << 20;
  auto tx = EventSender::create(capacity_for(4096), kDefault);
  auto rx = tx.subscribe();
  for (int i = 0; i < 4096 + 100; ++i) tx.send(make(i, 2000));
  EXPECT_LT(tx.held_bytes(), kDefault / 8);
  std::vector<EventSender::Ptr> got;
  std::uint64_t missed = 0;
  ASSERT_EQ(rx.try_recv(got, 5000, missed), RecvStatus::Lagged);
  EXPECT_EQ(missed, 100u);
  ASSERT_EQ(rx.try_recv(got, 5000, missed), RecvStatus::Items);
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got.front()->event().time_us, 100);

  const auto big = make(0, 1 << 20);
  EXPECT_GE(big->footprint(), 3u << 20) << "the record, its text form and its zstd form";
  EXPECT_LT(big->footprint(), 4u << 20);
}

}  // namespace
